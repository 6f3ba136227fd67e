/*
 * Builds and reads a note as a version byte followed by items of a code, a length byte and that
 * many bytes. makeNote() writes a host-site text carrying the attachment and user, the database
 * path, and the transaction id as little-endian bytes. parseNote() accepts that layout or an older
 * space-separated text, and gives nothing for anything malformed or missing the site or id item.
 */
#include "db/PartNote_p.h"

#include <QList>
#include <QSysInfo>

namespace db {

namespace {

// The engine's transaction description (what gfix -list shows): a version byte, then items of
// a code, a length byte and that many bytes.
constexpr char kTdrVersion = 1;
constexpr char kTdrHostSite = 1;
constexpr char kTdrDatabasePath = 2;
constexpr char kTdrTransactionId = 3;
constexpr char kSitePrefix[] = "blobinserts on ";
constexpr char kSiteAttachment[] = ", attachment ";
constexpr char kSiteUser[] = " of ";

void appendItem(QByteArray& note, char code, const QByteArray& value) {
    // The length is a single byte, so a value longer than 255 bytes is cut.
    const QByteArray cut = value.left(255);
    note += code;
    note += char(cut.size());
    note += cut;
}

} // namespace

QByteArray makeNote(const Decider& d, const QByteArray& path) {
    QByteArray note(1, kTdrVersion);
    const QByteArray tail = kSiteAttachment + QByteArray::number(d.attachment) + kSiteUser + d.user;
    appendItem(note, kTdrHostSite,
               kSitePrefix +
                   QSysInfo::machineHostName().toUtf8().left(
                       qsizetype(255 - sizeof kSitePrefix - tail.size())) +
                   tail);
    appendItem(note, kTdrDatabasePath, path);
    QByteArray id;
    // Least significant byte first, and at least one byte: 0x1234 gives 0x34, 0x12, and 0 gives a
    // single zero byte.
    for (quint64 v = quint64(d.transaction); v || id.isEmpty(); v >>= 8)
        id += char(v & 0xff);
    appendItem(note, kTdrTransactionId, id);
    return note;
}

std::optional<Decider> parseNote(const QByteArray& note) {
    Decider d;
    // Earlier versions wrote "blobinserts <attachment> <decider> <user>".
    constexpr char kOldPrefix[] = "blobinserts ";
    if (note.startsWith(kOldPrefix)) {
        const QList<QByteArray> words = note.mid(qsizetype(sizeof kOldPrefix) - 1).split(' ');
        if (words.size() < 3) return std::nullopt;
        bool ok1 = false, ok2 = false;
        d.attachment = words[0].toLongLong(&ok1);
        d.transaction = words[1].toLongLong(&ok2);
        // The user is everything after the two numbers and their spaces, so it may hold spaces:
        // "blobinserts 7 9 a b" gives 7, 9 and "a b".
        d.user = note.mid(qsizetype(sizeof kOldPrefix) - 1 + words[0].size() + words[1].size() + 2);
        if (!ok1 || !ok2) return std::nullopt;
        return d;
    }
    if (note.isEmpty() || note[0] != kTdrVersion) return std::nullopt;
    bool site = false, id = false;
    // A lone trailing byte that cannot hold an item header is ignored.
    for (qsizetype i = 1; i + 2 <= note.size();) {
        const char code = note[i];
        const qsizetype length = quint8(note[i + 1]);
        const QByteArray value = note.mid(i + 2, length);
        if (value.size() != length) return std::nullopt;
        i += 2 + length;
        if (code == kTdrHostSite) {
            if (!value.startsWith(kSitePrefix)) return std::nullopt;
            // The last occurrence is taken because the host name comes before it and may contain
            // the same text.
            const qsizetype at = value.lastIndexOf(kSiteAttachment);
            const qsizetype of = at < 0 ? -1 : value.indexOf(kSiteUser, at);
            if (of < 0) return std::nullopt;
            const qsizetype from = at + qsizetype(sizeof kSiteAttachment) - 1;
            bool ok = false;
            d.attachment = value.mid(from, of - from).toLongLong(&ok);
            if (!ok) return std::nullopt;
            d.user = value.mid(of + qsizetype(sizeof kSiteUser) - 1);
            site = true;
        } else if (code == kTdrTransactionId) {
            if (length < 1 || length > 8) return std::nullopt;
            quint64 v = 0;
            // Read back from the last byte, undoing makeNote's order: 0x34, 0x12 gives 0x1234.
            for (qsizetype k = length - 1; k >= 0; --k)
                v = (v << 8) | quint8(value[k]);
            d.transaction = qint64(v);
            id = true;
        }
    }
    // Items with other codes, such as the path, are skipped; a repeated item overwrites the
    // earlier one.
    if (!site || !id) return std::nullopt;
    return d;
}

} // namespace db
