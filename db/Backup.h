#pragma once

#include "db/TransferTypes.h"

#include <QString>
#include <QStringList>
#include <stop_token>

namespace db {

// Backups through the engine's own backup and restore services, for the database that a
// session's connection parameters name (db::Connection's NAME=value list): the embedded
// engine's service manager for a local file, the server's for one on a server. A server's
// backup is streamed to this computer and a restore onto a server is streamed from it: no
// backup file is ever left on the server.

// Writes a backup of the database to targetPath: a consistent picture of what was committed
// when it began, whatever runs meanwhile. It is written to a fresh temporary beside the target
// and, once complete and synced, renamed over it; failing or cancelled, the target stays as it
// was and no temporary is left. With verify, the written backup is first read back by a
// restore into a scratch database (beside the target for a local database, beside the
// database on a server), which is removed again; a backup that does not restore is not kept.
// Progress: bytes received against the database's size (a backup of stored files comes close
// to it). Throws db::Error: NoSpace, NoBackupRight, BadBackup, CannotCreate, CannotWrite or
// the engine's.
Outcome backup(const QStringList& params, const QString& targetPath, Progress* progress = nullptr,
               std::stop_token stop = {}, bool verify = true);

// Makes the new database newDatabase from the backup at backupPath (a local file): a local
// path when params name a local database, else a path on their server. An existing file is
// never replaced (DatabaseExists). Progress: the backup's bytes sent. Cancelled or failing, no
// new database is left. Throws db::Error: DatabaseExists, CannotOpen, CannotRead, NoSpace,
// BadBackup or the engine's.
Outcome restore(const QString& backupPath, const QString& newDatabase, const QStringList& params,
                Progress* progress = nullptr, std::stop_token stop = {});

} // namespace db
