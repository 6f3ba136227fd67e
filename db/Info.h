#pragma once

#include <QString>
#include <QStringList>

namespace db {

class Connection;

// What the program knows of each stored file, in a table of its own beside TEST (one row per
// ID), so that TEST stays as the creation script makes it for older versions and other readers.
// There is no foreign key to TEST: making one would need TEST to itself, with every other
// attachment gone; the program keeps the two in step in the transaction that changes TEST.
namespace info {
inline constexpr char table[] = "TEST_INFO";
inline constexpr char id[] = "ID";
// 0: only what the store or the first pass of the backfill knew (size, titles) is there; 1: the
// file was read to its end, checksum and tags are what it holds (null where it had none).
inline constexpr char state[] = "STATE";
inline constexpr char size[] = "FILE_SIZE";     // bytes
inline constexpr char storedAt[] = "STORED_AT"; // UTC; null when not known (stored elsewhere)
inline constexpr char sha256[] = "SHA256";      // 64 lower-case hex digits
inline constexpr char format[] = "FORMAT";      // "MP3", "WAV", ...; null: no audio TagLib knows
inline constexpr char lengthMs[] = "LENGTH_MS";
inline constexpr char channels[] = "CHANNELS";
inline constexpr char sampleRate[] = "SAMPLE_RATE";
inline constexpr char tagTitle[] = "TAG_TITLE";
inline constexpr char artist[] = "ARTIST";
inline constexpr char album[] = "ALBUM";
inline constexpr char track[] = "TRACK";
inline constexpr char year[] = "TAG_YEAR";
inline constexpr char sortTitle[] = "SORT_TITLE"; // folded(MP3TITLE), kept in step by a rename
inline constexpr char foldedText[] = "FOLDED";    // folded title, artist and album, '\n' between

// Each distinct 3-byte piece (GRAM) of a row's FOLDED, as UTF-8 bytes, with its ID; triggers
// on the info table keep it in step.
inline constexpr char gramTable[] = "TEST_GRAMS";

inline constexpr int stateStored = 0;
inline constexpr int stateRead = 1;

// The statements that make the table and its indexes, in order.
QStringList creationStatements();

// Whether the table is there for this login to read and change; when it is not there, makes it
// in a transaction of its own, unless the login may not (then false, and nothing failed). Other
// failures throw db::Error. Needs an attached connection; any thread that owns it.
bool ensure(Connection& connection);

// Whether the gram table is there (a login that could not add it reads without it).
bool hasGrams(Connection& connection);

// Text as the filter and the title sort compare it: case folded, accents dropped ("Über" and
// "uber" alike, "Café" and "cafe"), compatibility forms decomposed ("ﬁ" as "fi").
QString folded(const QString& text);
// The FOLDED column's value for these texts, cut to fit the column.
QString foldedColumn(const QString& titleText, const QString& artistText, const QString& albumText);
} // namespace info

} // namespace db
