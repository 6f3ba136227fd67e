#pragma once

#include <QStringList>

// The command line's backup verbs, on the database that BLOBINSERTS_DATABASE (and ISC_USER,
// ISC_PASSWORD) name, as the window would open it. args: what follows the verb. Each returns
// the exit status: 0 done, 1 failed (the reason on stderr), 2 a usage error, 128 plus the
// signal's number when SIGINT, SIGTERM or SIGHUP cancelled it (nothing is then left behind).
// Call with a QCoreApplication and after ui::catchExitSignals().

// backup FILE [--no-verify]: a backup of the database to FILE on this computer, read back
// before it is kept unless --no-verify.
int backupCommand(const QStringList& args);

// restore FILE NEWDB: a new database NEWDB made from the backup FILE; NEWDB is a path on the
// server when the database is on one. Never replaces a file.
int restoreCommand(const QStringList& args);
