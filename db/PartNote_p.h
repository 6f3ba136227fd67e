#pragma once

// The note a writer's prepared part carries. Nothing outside db/ includes this.

#include <QByteArray>
#include <optional>

namespace db {

// Who is deciding a prepared part: the attachment that was to commit the deciding transaction,
// and its login.
struct Decider {
    qint64 attachment = 0;
    qint64 transaction = 0;
    QByteArray user;
};

// A part's note, in the engine's own format so that an administrator's tools name it: the
// host site says which program, attachment and login left it, the path and the transaction are
// the deciding one's.
QByteArray makeNote(const Decider& d, const QByteArray& path);

// The decider a note names; nothing for a note this program did not write.
std::optional<Decider> parseNote(const QByteArray& note);

} // namespace db
