#pragma once

#include <QString>
#include <QtGlobal>

namespace db {

// A client handle (attachment, transaction, statement, BLOB): the client library's own
// integer, owned by exactly one object of this layer.
using Handle = unsigned int;

// The client library, loaded once with dlopen. A failed load is silent; the first use throws.
class Client {
public:
    static constexpr const char* defaultLibrary = "libfbclient.so.2";

    // Loads (or, after a failure, retries) the named library; returns whether it is usable.
    static bool load(const char* library = defaultLibrary);
    static bool isLoaded();
    // Points the embedded engine's lock files at lockFolderFor(databasePath), made private
    // (0700), unless FIREBIRD_LOCK is set: the default, /tmp/firebird, is root's alone, and a
    // folder per database keeps a process that died inside the engine, holding a lock of its
    // shared memory, from hanging the user's other databases. Call before load().
    // Then useSharedEngine(), so that the programs using that folder share the database.
    static void useUserLockFolder(const QString& databasePath = QStringLiteral("test.gdb"));
    // Points the embedded engine at sharedEngineRoot(), made or brought up to date, unless
    // FIREBIRD is set: the installed files linked in and a firebird.conf that includes the
    // installed one but runs the engine as SuperClassic, whose processes share a database
    // through the lock folder, where the default (Super) keeps it to one process. Without a
    // root that is the user's alone nothing changes, and a second program is refused as
    // before. Returns whether FIREBIRD names our root. Call before load().
    static bool useSharedEngine();
    // <the user's runtime folder, else cache>/blobinserts/engine; empty without either.
    static QString sharedEngineRoot();
    // The lock folder the loaded engine uses: FIREBIRD_LOCK at load(), else the engine's own
    // default. Empty before load().
    static QString lockFolder();
    // The lock folder for the database file at databasePath: <the user's runtime folder, else
    // cache>/firebird/<key>, the key a short hash of the file's parent folder (device, inode)
    // and name, after following a link at its end. Every path to the file gets the same folder,
    // whether the file exists yet or not. Empty without either folder. Creates nothing.
    static QString lockFolderFor(const QString& databasePath);
};

} // namespace db
