#pragma once

#include "db/Client.h"

#include <QMetaType>
#include <optional>

namespace db {

class Transaction;

// The engine's id of a stored BLOB, as a query reads it from a BLOB column. It names the BLOB
// only within the transaction that read it.
struct BlobId {
    quint32 high = 0;
    quint32 low = 0;
    friend bool operator==(const BlobId&, const BlobId&) = default;
};

// Writes a new BLOB, up to a segment's bytes a call to the engine. The BLOB is created on the
// first byte, so an empty value writes nothing and stores null. Destroyed before close(), it
// cancels the BLOB. It is a stream BLOB, so that a reader may seek in it; readers that read
// segments read it as before.
class BlobWriter {
public:
    static constexpr qint64 maxSegment = 65535;
    // Segmented: the kind this program's older versions stored, which cannot seek.
    enum class Type { Stream, Segmented };

    explicit BlobWriter(Transaction& transaction, Type type = Type::Stream);
    ~BlobWriter();
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;

    void write(const char* data, qint64 length);
    qint64 written() const { return m_written; }
    // Finishes the BLOB; its id, or nothing when no byte was written.
    std::optional<BlobId> close();
    void cancel() noexcept;

    // The most bytes one BLOB holds in a database of this page size.
    static qint64 maxLength(int pageSize);

private:
    Transaction& m_transaction;
    Type m_type;
    Handle m_handle = 0;
    BlobId m_id;
    qint64 m_written = 0;
};

// Reads a stored BLOB segment by segment.
class BlobReader {
public:
    BlobReader(Transaction& transaction, BlobId id);
    ~BlobReader();
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;

    // From the BLOB's info, in one call: no byte is read for it. Only a stream BLOB can seek;
    // one stored in segments (by older versions) is read from the start.
    struct Info {
        qint64 length = 0;
        bool stream = false;
    };
    Info info() const;
    qint64 totalLength() const { return info().length; }
    // The farthest offset seek() reaches: the client's offset is a signed 32-bit number.
    static constexpr qint64 maxSeek = 0x7FFFFFFF;
    // Moves a stream BLOB's next read to offset (at most maxSeek).
    void seek(qint64 offset);
    // Fills up to capacity bytes; returns how many, 0 at the end.
    qint64 read(char* buffer, qint64 capacity);
    bool atEnd() const { return m_atEnd; }

private:
    Transaction& m_transaction;
    Handle m_handle = 0;
    bool m_atEnd = false;
};

} // namespace db

Q_DECLARE_METATYPE(db::BlobId)
