#pragma once

// What the writer pool and the two-phase commit share. Nothing outside db/ includes this.

#include "db/Connection.h"

#include <QString>
#include <exception>
#include <functional>
#include <vector>

namespace db {

class Transaction;

// Runs task(i) for each i of which at once, each on a thread of its own that borrows
// connection(i): one round trip's wait for all instead of one each. Each one's exception, or
// null.
std::vector<std::exception_ptr> onEach(const std::vector<int>& which,
                                       const std::function<Connection&(int)>& connection,
                                       const std::function<void(int)>& task);

void rethrowFirst(const std::vector<std::exception_ptr>& failures);

// The one value sql selects, in transaction.
qint64 scalar(Transaction& transaction, const QString& sql);

} // namespace db
