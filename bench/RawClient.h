#pragma once

#include <QString>
#include <QStringList>

// The yardstick: the shortest loop on the client API that stores or saves a file, with the
// program's segment size and the same database. Plain ISC calls, no layer of the program's.
namespace bench::raw {

struct Timing {
    double seconds = -1; // the timed part only
    qint64 bytes = 0;    // the stored or written length, read back outside the clock
    int pageSize = 0;    // the database's, as the engine reports it
    int forcedWrites = -1;
    bool stream = false; // a store's: whether the engine holds the new BLOB as a stream one
    double cpu = -1;     // a store's: the process's CPU seconds over the timed part
};

// The attachment: a local path or "host/port:path" of a server, and the login.
struct Login {
    QString database;
    QString user = QStringLiteral("SYSDBA");
    QString password = QStringLiteral("bluegrove");
};

// Attaches, stores file as a new row of TEST and commits. Timed: from the file's open to the
// commit, the INSERT's prepare included.
Timing store(const Login& login, const QString& file);
// The files one after another on the one BLOB handle, in one transaction, then the commit;
// bytes: all the rows' lengths together, so the database should hold no others.
Timing storeAll(const Login& login, const QStringList& files);

// Writes the BLOB of row id to output: a temporary beside it, fdatasync, rename, as QSaveFile.
// Timed: from the BLOB's open to the rename.
Timing save(const Login& login, int id, const QString& output);

// Every row's BLOB of TEST in ID order, each to a file of folder named by its title, on the one
// handle in one transaction: the BLOB opened, its segments got and written, the BLOB and the
// file closed, as a plain client does it; synced: each through a temporary, fdatasync and
// rename instead, as QSaveFile. Timed: from the first BLOB's open to the last file's close,
// the rows listed before. bytes: all the files' lengths together.
Timing exportAll(const Login& login, const QString& folder, bool synced = false);

} // namespace bench::raw
