#pragma once

#include "db/Save.h"

#include <QString>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace db {

class Transaction;

// One row of a run of saves: its ID, its BLOB (nothing: an empty file) and the file to write.
struct ExportItem {
    qint64 id = 0;
    std::optional<BlobId> file;
    QString path;
    QByteArray sha256 = {}; // recorded for the stored file (hex), checked against what is written
};

// What a run of saves does with a target that exists already.
enum class ExistingPolicy { Replace, Skip };

// Saves the items one after another as saveBlob does (Synced), each read side by side on
// lanes when given and in transactionOf(item) when given (the transaction that holds its row),
// progress over the whole run:
// the bytes of all items, and the index of the one under way in file. Each is written in its
// folder and nowhere else: a link at its path, dangling or not, counts as a file that exists
// and is itself replaced, never followed. A target that exists is left alone when Skip. A
// file that cannot be saved is listed in failures, named by its file name, and the run goes
// on; a lost connection ends it (thrown). A stop request ends the run, keeping the files saved
// before and leaving nothing of the one under way.
Outcome exportBlobs(Transaction& transaction, const std::vector<ExportItem>& items,
                    std::stop_token stop, Progress* progress, ExistingPolicy existing,
                    std::vector<StoreFailure>& failures, const SideReads& side = {},
                    const std::function<Transaction&(const ExportItem&)>& transactionOf = {});

} // namespace db
