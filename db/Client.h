#pragma once

#include <QtGlobal>
#include <ibase.h>

namespace db {

// The ISC functions the layer calls, resolved from the client library at start-up.
struct Api {
    decltype(&::isc_attach_database) attach_database;
    decltype(&::isc_detach_database) detach_database;
    decltype(&::isc_database_info) database_info;
    decltype(&::isc_start_multiple) start_multiple;
    decltype(&::isc_commit_transaction) commit_transaction;
    decltype(&::isc_rollback_transaction) rollback_transaction;
    decltype(&::isc_dsql_execute_immediate) dsql_execute_immediate;
    decltype(&::isc_dsql_allocate_statement) dsql_allocate_statement;
    decltype(&::isc_dsql_prepare) dsql_prepare;
    decltype(&::isc_dsql_describe) dsql_describe;
    decltype(&::isc_dsql_describe_bind) dsql_describe_bind;
    decltype(&::isc_dsql_execute) dsql_execute;
    decltype(&::isc_dsql_fetch) dsql_fetch;
    decltype(&::isc_dsql_free_statement) dsql_free_statement;
    decltype(&::isc_create_blob2) create_blob2;
    decltype(&::isc_open_blob2) open_blob2;
    decltype(&::isc_put_segment) put_segment;
    decltype(&::isc_get_segment) get_segment;
    decltype(&::isc_close_blob) close_blob;
    decltype(&::isc_cancel_blob) cancel_blob;
    decltype(&::isc_blob_info) blob_info;
    decltype(&::isc_vax_integer) vax_integer;
    decltype(&::isc_portable_integer) portable_integer;
    decltype(&::fb_interpret) interpret;
};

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
    // The function table; throws db::Error when the library is not loaded.
    static const Api& api();
    // The integer an info call returned for item first in its buffer (up to 8 bytes: a BLOB of
    // 2 GiB or more reports its length in 8); throws when the buffer holds something else.
    static qint64 infoValue(const char* buffer, char item);
};

} // namespace db
