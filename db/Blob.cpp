#include "db/Blob.h"

#include "db/Connection.h"
#include "db/Isc_p.h"
#include "db/Transaction.h"

#include <algorithm>

namespace db {

BlobWriter::BlobWriter(Transaction& transaction, Type type)
    : m_transaction(transaction), m_type(type) {}

BlobWriter::~BlobWriter() {
    cancel();
}

void BlobWriter::write(const char* data, qint64 length) {
    const Api& isc = api();
    ISC_STATUS_ARRAY status;
    m_transaction.connection().checkThread();
    if (!m_handle && length > 0) {
        ISC_QUAD quad{};
        static const char bpb[] = {isc_bpb_version1, isc_bpb_type, 1, isc_bpb_type_stream};
        const bool stream = m_type == Type::Stream;
        isc.create_blob2(status, m_transaction.database(), m_transaction.handle(), &m_handle, &quad,
                         stream ? short(sizeof bpb) : short(0), stream ? bpb : nullptr);
        check(status);
        m_id = fromQuad(quad);
    }
    while (length > 0) {
        const auto segment = static_cast<unsigned short>(std::min(length, maxSegment));
        isc.put_segment(status, &m_handle, segment, data);
        check(status);
        data += segment;
        length -= segment;
        m_written += segment;
    }
}

std::optional<BlobId> BlobWriter::close() {
    if (!m_handle) return std::nullopt;
    m_transaction.connection().checkThread();
    ISC_STATUS_ARRAY status;
    api().close_blob(status, &m_handle);
    check(status);
    m_handle = 0;
    return m_id;
}

void BlobWriter::cancel() noexcept {
    if (!m_handle) return;
    ISC_STATUS_ARRAY status;
    if (Client::isLoaded()) api().cancel_blob(status, &m_handle);
    m_handle = 0;
}

qint64 BlobWriter::maxLength(int pageSize) {
    // The engine's layout: a BLOB's header record, on one data page, points to pointer pages,
    // each pointing to data pages, each holding a page less its 28-byte header. Every segment
    // of a segmented BLOB also stores its 2-byte length. At page size 4096 that allows
    // 4,178,400,020 bytes in 65,535-byte segments, measured to the byte by bench/blob_limit;
    // one byte more ends in the engine's consistency check. A stream BLOB stores no lengths
    // and holds a little more, so the same limit keeps clear of its end too; the margin keeps
    // well clear of both.
    const qint64 perPage = pageSize - 28;
    const qint64 pointerPages = (pageSize - 24 - 4 - 28) / 4;
    const qint64 capacity = pointerPages * (perPage / 4) * perPage;
    const qint64 data = capacity / (maxSegment + 2) * maxSegment;
    constexpr qint64 margin = 8 << 20;
    return std::min<qint64>(data, 0xFFFFFFFFLL) - margin;
}

BlobReader::BlobReader(Transaction& transaction, BlobId id) : m_transaction(transaction) {
    ISC_QUAD quad = toQuad(id);
    ISC_STATUS_ARRAY status;
    api().open_blob2(status, transaction.database(), transaction.handle(), &m_handle, &quad, 0,
                     nullptr);
    check(status);
}

BlobReader::~BlobReader() {
    if (!m_handle || !Client::isLoaded()) return;
    ISC_STATUS_ARRAY status;
    api().close_blob(status, &m_handle);
}

BlobReader::Info BlobReader::info() const {
    m_transaction.connection().checkThread();
    const Api& isc = api();
    const char items[] = {isc_info_blob_total_length, isc_info_blob_type};
    char buffer[32];
    ISC_STATUS_ARRAY status;
    Handle handle = m_handle;
    isc.blob_info(status, &handle, sizeof items, items, sizeof buffer, buffer);
    check(status);
    Info info;
    info.length = infoValue(buffer, isc_info_blob_total_length);
    // The items come back in the order asked: the type follows the length's value.
    const char* type = buffer + 3 + isc.vax_integer(buffer + 1, 2);
    info.stream = infoValue(type, isc_info_blob_type) == isc_bpb_type_stream;
    return info;
}

void BlobReader::seek(qint64 offset) {
    m_transaction.connection().checkThread();
    ISC_STATUS_ARRAY status;
    ISC_LONG reached = 0;
    api().seek_blob(status, &m_handle, 0, ISC_LONG(std::min(offset, maxSeek)), &reached);
    check(status);
    if (reached != offset) throw Error(QStringLiteral("The BLOB cannot seek to %1").arg(offset));
    m_atEnd = false;
}

qint64 BlobReader::read(char* buffer, qint64 capacity) {
    m_transaction.connection().checkThread();
    const Api& isc = api();
    qint64 done = 0;
    ISC_STATUS_ARRAY status;
    while (!m_atEnd && done < capacity) {
        const auto want = static_cast<unsigned short>(std::min(capacity - done, qint64(65535)));
        unsigned short got = 0;
        const ISC_STATUS rc = isc.get_segment(status, &m_handle, &got, want, buffer + done);
        if (rc == isc_segstr_eof) {
            m_atEnd = true;
            break;
        }
        if (rc != 0 && rc != isc_segment) check(status);
        done += got;
    }
    return done;
}

} // namespace db
