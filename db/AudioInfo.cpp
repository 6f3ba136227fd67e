/*
 * Reads what a player shows of one audio file: its format, length, channels, sample rate and main
 * tags. A cheap check of the first bytes turns away non-audio files before TagLib opens them.
 * TagLib then reads the properties in its fast mode. The format comes from the concrete type of
 * TagLib's file. Tags are trimmed, and numbers of zero or below are left absent.
 */
#include "db/AudioInfo.h"

#include <QFile>
#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tag.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

namespace db {

namespace {

// Tests the concrete TagLib file class in turn; native and Ogg FLAC both give "FLAC", and any
// other class gives "AUDIO".
QString formatOf(TagLib::File* file) {
    if (dynamic_cast<TagLib::MPEG::File*>(file)) return QStringLiteral("MP3");
    if (dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return QStringLiteral("WAV");
    if (dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return QStringLiteral("AIFF");
    if (dynamic_cast<TagLib::FLAC::File*>(file) || dynamic_cast<TagLib::Ogg::FLAC::File*>(file))
        return QStringLiteral("FLAC");
    if (dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) return QStringLiteral("OGG");
    if (dynamic_cast<TagLib::Ogg::Opus::File*>(file)) return QStringLiteral("OPUS");
    if (dynamic_cast<TagLib::MP4::File*>(file)) return QStringLiteral("M4A");
    return QStringLiteral("AUDIO");
}

QString text(const TagLib::String& value) {
    // to8Bit(true) yields UTF-8, so non-Latin tags survive; trimming turns a tag of only spaces
    // into an empty one.
    return QString::fromStdString(value.to8Bit(true)).trimmed();
}

// Zero and below become absent, so a track or year of 0 shows nothing.
std::optional<int> positive(int value) {
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

// Whether the file's first bytes are how the audio files TagLib reads begin. Asked first: on a
// file that is none, named as one, TagLib's MPEG reader looks for a frame through all of it.
bool beginsAsAudio(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(12);
    // Fewer than four bytes can hold none of the signatures tested below.
    if (head.size() < 4) return false;
    // Gives 0 past the bytes read, so indexing a short head stays within it.
    const auto u = [&](int i) { return i < head.size() ? quint8(head[i]) : 0; };
    const QByteArray four = head.left(4);
    // An MPEG frame sync is 0xFF followed by a byte whose top three bits are set, e.g. FF FB.
    if (head.startsWith("ID3") || (u(0) == 0xFF && (u(1) & 0xE0) == 0xE0)) return true;
    for (const char* magic : {"RIFF", "FORM", "fLaC", "OggS", "MAC ", "wvpk", "MPCK", "TTA1"})
        if (four == magic) return true;
    // MP4-family files carry "ftyp" at offset 4, after the box's 4-byte size.
    if (head.startsWith("MP+") || head.mid(4, 4) == "ftyp") return true;
    return u(0) == 0x30 && u(1) == 0x26 && u(2) == 0xB2 && u(3) == 0x75; // ASF
}

} // namespace

AudioInfo readAudioInfo(const QString& path) {
    AudioInfo info;
    if (!beginsAsAudio(path)) return info;
    const QByteArray encoded = QFile::encodeName(path);
    const TagLib::FileRef ref(encoded.constData(), true, TagLib::AudioProperties::Fast);
    // An MPEG reader finds no frame in a file that is no MP3: it is not valid then.
    if (ref.isNull() || !ref.file()->isValid() || !ref.audioProperties()) return info;
    const TagLib::AudioProperties* audio = ref.audioProperties();
    // Only when both are unknown is no stream taken to be found; either one positive is enough.
    if (audio->sampleRate() <= 0 && audio->channels() <= 0) return info;
    info.format = formatOf(ref.file());
    // A length of 0 is kept; only a negative one is absent.
    info.lengthMs = audio->lengthInMilliseconds() >= 0
                        ? std::optional<int>(audio->lengthInMilliseconds())
                        : std::nullopt;
    info.channels = positive(audio->channels());
    info.sampleRate = positive(audio->sampleRate());
    if (const TagLib::Tag* tag = ref.tag()) {
        info.title = text(tag->title());
        info.artist = text(tag->artist());
        info.album = text(tag->album());
        info.track = positive(int(tag->track()));
        info.year = positive(int(tag->year()));
    }
    return info;
}

} // namespace db
