#pragma once

// The client API as the layer's own .cpp files see it: nothing outside db/ includes this.

#include "db/Blob.h"
#include "db/Client.h"
#include "db/Error.h"

#include <bit>
#include <ibase.h>
#include <type_traits>

namespace db {

static_assert(std::is_same_v<Handle, FB_API_HANDLE>, "handles are the client's own type");
static_assert(sizeof(BlobId) == sizeof(ISC_QUAD));
static_assert(std::is_same_v<ISC_STATUS, std::intptr_t>);

// The ISC functions the layer calls, resolved from the client library at start-up.
struct Api {
    decltype(&::isc_attach_database) attach_database;
    decltype(&::isc_detach_database) detach_database;
    decltype(&::isc_database_info) database_info;
    decltype(&::isc_start_multiple) start_multiple;
    decltype(&::isc_commit_transaction) commit_transaction;
    decltype(&::isc_rollback_transaction) rollback_transaction;
    decltype(&::isc_prepare_transaction2) prepare_transaction2;
    decltype(&::isc_reconnect_transaction) reconnect_transaction;
    decltype(&::isc_dsql_execute_immediate) dsql_execute_immediate;
    decltype(&::isc_dsql_allocate_statement) dsql_allocate_statement;
    decltype(&::isc_dsql_prepare) dsql_prepare;
    decltype(&::isc_dsql_describe) dsql_describe;
    decltype(&::isc_dsql_describe_bind) dsql_describe_bind;
    decltype(&::isc_dsql_execute) dsql_execute;
    decltype(&::isc_dsql_execute2) dsql_execute2;
    decltype(&::isc_dsql_fetch) dsql_fetch;
    decltype(&::isc_dsql_free_statement) dsql_free_statement;
    decltype(&::isc_dsql_sql_info) dsql_sql_info;
    decltype(&::isc_create_blob2) create_blob2;
    decltype(&::isc_open_blob2) open_blob2;
    decltype(&::isc_put_segment) put_segment;
    decltype(&::isc_get_segment) get_segment;
    decltype(&::isc_close_blob) close_blob;
    decltype(&::isc_cancel_blob) cancel_blob;
    decltype(&::isc_blob_info) blob_info;
    decltype(&::isc_seek_blob) seek_blob;
    decltype(&::isc_vax_integer) vax_integer;
    decltype(&::isc_portable_integer) portable_integer;
    decltype(&::fb_interpret) interpret;
    decltype(&::isc_drop_database) drop_database;
    decltype(&::isc_service_attach) service_attach;
    decltype(&::isc_service_detach) service_detach;
    decltype(&::isc_service_start) service_start;
    decltype(&::isc_service_query) service_query;
};

// The function table; throws db::Error when the library is not loaded.
const Api& api();

// The integer an info call returned for item first in its buffer (up to 8 bytes: a BLOB of
// 2 GiB or more reports its length in 8); throws when the buffer holds something else.
qint64 infoValue(const char* buffer, char item);

// The error of a failed status vector; a secret (a password) is masked in the engine's lines,
// also in its quoted form.
Error statusError(const ISC_STATUS* status, const QString& secret = {});

// Throws the status vector's error if the call it came from failed.
inline void check(const ISC_STATUS* status) {
    if (status[0] == 1 && status[1] != 0) throw statusError(status);
}

inline ISC_QUAD toQuad(BlobId id) {
    return std::bit_cast<ISC_QUAD>(id);
}

inline BlobId fromQuad(const ISC_QUAD& quad) {
    return std::bit_cast<BlobId>(quad);
}

} // namespace db
