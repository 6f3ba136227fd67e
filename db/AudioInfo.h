#pragma once

#include <QString>
#include <optional>

namespace db {

// What a player shows of an audio file: its format and properties, and the tags it carries.
// Empty for a file that holds no audio TagLib knows.
struct AudioInfo {
    QString format; // "MP3", "WAV", ...; empty: no audio
    std::optional<int> lengthMs, channels, sampleRate;
    QString title, artist, album;
    std::optional<int> track, year;
};

// Reads the headers and tags of the file at path (TagLib's fast read: the audio itself is not
// decoded, nor read to its end). The path's ending tells TagLib which kind of file to expect; a
// file that does not begin as an audio file does is taken for none without asking TagLib.
AudioInfo readAudioInfo(const QString& path);

} // namespace db
