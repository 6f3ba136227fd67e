#pragma once

#include <QByteArray>
#include <functional>
#include <vector>

namespace db {

class Connection;
class Transaction;
class Writers;

// What a commit was sent as: the attachment and the deciding transaction, and whether the
// deciding commit went out. When its answer is lost the server may have committed or not;
// commitStateOf asks it once connected again.
struct CommitTicket {
    qint64 attachment = 0;
    qint64 transaction = 0;
    bool sent = false;
};

// Commits main and the writers' transactions as one, in two phases: each writer's is prepared
// with a note (in the engine's own description format) naming main's attachment, transaction and
// login, then main is committed in one phase, which decides, then the writers. A failure before
// main's commit rolls every one back, so nothing is committed anywhere; a writer that cannot
// commit after it is settled through main's attachment, or else by settleLimbo on the next
// connect: those still waiting are returned, their rows committed but not yet seen. Without
// writers holding rows it is main.commit(). ticket, when given, says what was sent.
std::vector<int> commitTogether(Transaction& main, Writers* writers,
                                CommitTicket* ticket = nullptr);
// commitTogether's two phases on their own: prepareTogether prepares the writers (rolling all
// back when one fails) and returns the note; commitPrepared commits main, then the writers.
QByteArray prepareTogether(Transaction& main, Writers& writers, CommitTicket* ticket = nullptr);
std::vector<int> commitPrepared(Transaction& main, Writers& writers, const QByteArray& note,
                                CommitTicket* ticket = nullptr);

// For tests: called on the committing thread just before the deciding commit is sent (false)
// and once it was answered (true).
extern std::function<void(bool answered)> onDecidingCommit;

// What became of a commit whose answer was lost, asked over a new connection of the same
// login: the old attachment is ended first if the server still holds it.
enum class CommitState { Committed, NotCommitted, Unknown };
CommitState commitStateOf(Connection& connection, const CommitTicket& ticket);

// Settles the transactions that this program left prepared and never ended, because it ended
// between the two phases: committed where the deciding one was committed, rolled back where it
// was not, and left alone while the attachment that prepared them still lives; only the
// login's own, as it sees only its own attachments. Such a
// transaction holds back garbage collection, and readers other than this program's fail on its
// rows. Returns how many it settled.
int settleLimbo(Connection& connection);

} // namespace db
