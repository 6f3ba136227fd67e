#pragma once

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
    // Points the embedded engine's lock files at a private folder of the user's unless
    // FIREBIRD_LOCK is set: its default, /tmp/firebird, is root's alone. Call before load().
    static void useUserLockFolder();
};

} // namespace db
