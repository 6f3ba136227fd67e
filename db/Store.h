#pragma once

#include "db/TransferTypes.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace db {

class Query;
class Writers;

// Asks a store to keep TEST_INFO in step (the database has it): each file's info row goes in
// with its row, and the files whose SHA-256 some other row has already are noted here, with
// the title of the lowest such row. Any thread: a side by side store notes from each writer.
struct StoreNotes {
    std::mutex mutex;
    std::vector<std::pair<QString, QString>> alreadyStored;
};

// Stores the regular file at path as a new row of query: the title column gets the file's
// name, the file column its bytes, streamed in segments (null for an empty file); the row is
// posted in the query's transaction, not committed. The query must be open. A stop request is
// honoured between segments. Failing or cancelled, it leaves nothing: no pending row, no BLOB.
// Throws db::Error (CannotOpen with its reason, StoreDatabase, TooLarge, CannotRead, Changed, or
// the engine's). between runs after each segment (the session lets a list read go first there).
Outcome storeFile(Query& query, const QString& path, std::stop_token stop = {},
                  Progress* progress = nullptr, const std::function<void()>& between = {},
                  StoreNotes* notes = nullptr);

// Stores the files one after another as storeFile does, progress over the whole run. A file
// that cannot be stored is listed in failures and the run goes on; a lost attachment ends the
// run and is thrown, progress->file naming the file under way; a stop request ends the run,
// keeping the files stored before and leaving nothing of the one under way.
Outcome storeFiles(Query& query, const QStringList& files, std::stop_token stop, Progress* progress,
                   std::vector<StoreFailure>& failures, const std::function<void()>& between = {},
                   StoreNotes* notes = nullptr);

// Stores the files as storeFiles does, up to writers.count() (and most) at once, each on the next
// free writer (see Writers), which keeps the row. stored[i] tells whether files[i] was stored. A
// file that cannot be stored is listed in failures and the run goes on; a lost attachment ends the
// run once the files under way on the others have stopped, and is thrown, stored and failures
// filled as far as the run got; so is the failure of every writer to attach. A stop request ends
// each file under way, keeping those finished. Progress: the bytes of all the files; file, the one
// started last.
Outcome storeFilesSideBySide(Writers& writers, const QStringList& files, std::stop_token stop,
                             Progress* progress, std::vector<StoreFailure>& failures,
                             std::vector<bool>& stored, int most = 1 << 30,
                             StoreNotes* notes = nullptr);

// For tests: called on the storing thread after each segment a store writes, with the bytes of
// the file written so far.
extern std::function<void(qint64 written)> onStoreWritten;

} // namespace db
