#pragma once

#include "db/Blob.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

namespace db {

// Stored-file rows as the title list keeps them: ID, title and BLOB id, the titles' UTF-8
// bytes one after another in blocks of text. Compact, since a collection may hold a million,
// and grown without ever moving what it holds: copying tens of megabytes to a bigger array
// would hold the list's thread.
class TitleRows {
public:
    struct Row {
        qint32 id = 0;
        quint32 offset = 0; // of the title: its block, and where in the block
        quint16 length = 0; // the title's bytes; a title holds at most 200 characters
        bool hasFile = false;
        BlobId file;
    };

    int size() const { return int(m_rows.size()); }
    bool isEmpty() const { return m_rows.empty(); }
    qint64 id(int row) const { return m_rows[size_t(row)].id; }
    QString title(int row) const {
        const Row& r = m_rows[size_t(row)];
        return QString::fromUtf8(textOf(r), r.length);
    }
    std::optional<BlobId> file(int row) const {
        const Row& r = m_rows[size_t(row)];
        return r.hasFile ? std::optional<BlobId>(r.file) : std::nullopt;
    }
    // The row holding id, from row from on, or -1.
    int rowOf(qint64 id, int from = 0) const {
        for (size_t i = size_t(std::max(from, 0)); i < m_rows.size(); ++i)
            if (m_rows[i].id == id) return int(i);
        return -1;
    }

    void add(qint32 id, const char* title, int length, std::optional<BlobId> file) {
        if (m_blocks.empty() || m_blocks.back().size() + length > kBlock) m_blocks.emplace_back();
        QByteArray& block = m_blocks.back();
        Row r;
        r.id = id;
        r.offset = quint32(m_blocks.size() - 1) << kBlockBits | quint32(block.size());
        r.length = quint16(length);
        r.hasFile = file.has_value();
        if (file) r.file = *file;
        block.append(title, length);
        m_rows.push_back(r);
    }
    void append(const TitleRows& more) {
        for (const Row& r : more.m_rows)
            add(r.id, more.textOf(r), r.length, r.hasFile ? std::optional(r.file) : std::nullopt);
    }
    // Gives back what growing left unused, once no more rows come.
    void squeeze() {
        m_rows.shrink_to_fit();
        for (QByteArray& block : m_blocks)
            block.squeeze();
    }
    void clear() {
        m_rows.clear();
        m_blocks.clear();
    }
    // Bytes held, for measurements.
    qint64 footprint() const {
        qint64 bytes = qint64(m_rows.size() * sizeof(Row));
        for (const QByteArray& block : m_blocks)
            bytes += block.capacity();
        return bytes;
    }

private:
    static constexpr int kBlockBits = 20;
    static constexpr int kBlock = 1 << kBlockBits; // far more than a title's 800 bytes
    const char* textOf(const Row& r) const {
        return m_blocks[r.offset >> kBlockBits].constData() + (r.offset & (kBlock - 1));
    }
    std::deque<Row> m_rows;
    std::vector<QByteArray> m_blocks;
};

} // namespace db

Q_DECLARE_METATYPE(db::TitleRows)
