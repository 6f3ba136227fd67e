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
    // What the info table knows of a row, for the columns shown beside the title; unknowns are
    // -1 (numbers) and empty (texts). Kept only while such columns are read.
    struct Extra {
        qint64 size = -1;
        qint64 storedAtMs = -1; // UTC, since 1970
        qint32 lengthMs = -1;
        quint32 offset = 0; // of format, artist and album, one after another
        quint16 formatLength = 0, artistLength = 0, albumLength = 0;
    };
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
    bool hasExtras() const { return !m_extras.empty(); }
    // Unknown for all when no extras were read.
    qint64 size(int row) const { return extra(row).size; }
    qint64 storedAtMs(int row) const { return extra(row).storedAtMs; }
    qint32 lengthMs(int row) const { return extra(row).lengthMs; }
    QString format(int row) const { return extraText(row, 0); }
    QString artist(int row) const { return extraText(row, 1); }
    QString album(int row) const { return extraText(row, 2); }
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
        // Once any row has extras, every row has them (unknown for the rows added without).
        if (!m_extras.empty()) m_extras.emplace_back();
    }
    // The extras of the row added last; texts are UTF-8.
    void setExtra(qint64 size, qint32 lengthMs, qint64 storedAtMs, const char* format,
                  int formatLength, const char* artist, int artistLength, const char* album,
                  int albumLength) {
        if (m_rows.empty()) return;
        if (m_extras.size() < m_rows.size()) m_extras.resize(m_rows.size());
        Extra& e = m_extras.back();
        e.size = size;
        e.lengthMs = lengthMs;
        e.storedAtMs = storedAtMs;
        const int length = formatLength + artistLength + albumLength;
        if (m_blocks.back().size() + length > kBlock) m_blocks.emplace_back();
        QByteArray& block = m_blocks.back();
        e.offset = quint32(m_blocks.size() - 1) << kBlockBits | quint32(block.size());
        e.formatLength = quint16(formatLength);
        e.artistLength = quint16(artistLength);
        e.albumLength = quint16(albumLength);
        block.append(format, formatLength);
        block.append(artist, artistLength);
        block.append(album, albumLength);
    }
    void append(const TitleRows& more) {
        for (size_t i = 0; i < more.m_rows.size(); ++i) {
            const Row& r = more.m_rows[i];
            add(r.id, more.textOf(r), r.length, r.hasFile ? std::optional(r.file) : std::nullopt);
            if (i >= more.m_extras.size()) continue;
            const Extra& e = more.m_extras[i];
            const char* text = more.textAt(e.offset);
            setExtra(e.size, e.lengthMs, e.storedAtMs, text, e.formatLength, text + e.formatLength,
                     e.artistLength, text + e.formatLength + e.artistLength, e.albumLength);
        }
    }
    // Gives back what growing left unused, once no more rows come.
    void squeeze() {
        m_rows.shrink_to_fit();
        m_extras.shrink_to_fit();
        for (QByteArray& block : m_blocks)
            block.squeeze();
    }
    void clear() {
        m_rows.clear();
        m_extras.clear();
        m_blocks.clear();
    }
    // Bytes held, for measurements.
    qint64 footprint() const {
        qint64 bytes = qint64(m_rows.size() * sizeof(Row) + m_extras.size() * sizeof(Extra));
        for (const QByteArray& block : m_blocks)
            bytes += block.capacity();
        return bytes;
    }

private:
    static constexpr int kBlockBits = 20;
    static constexpr int kBlock = 1 << kBlockBits; // far more than a title's 800 bytes
    const char* textAt(quint32 offset) const {
        return m_blocks[offset >> kBlockBits].constData() + (offset & (kBlock - 1));
    }
    const char* textOf(const Row& r) const { return textAt(r.offset); }
    const Extra& extra(int row) const {
        static const Extra unknown;
        return size_t(row) < m_extras.size() ? m_extras[size_t(row)] : unknown;
    }
    QString extraText(int row, int which) const {
        if (size_t(row) >= m_extras.size()) return {};
        const Extra& e = m_extras[size_t(row)];
        const char* text = textAt(e.offset);
        if (which == 0) return QString::fromUtf8(text, e.formatLength);
        if (which == 1) return QString::fromUtf8(text + e.formatLength, e.artistLength);
        return QString::fromUtf8(text + e.formatLength + e.artistLength, e.albumLength);
    }
    std::deque<Row> m_rows;
    std::deque<Extra> m_extras; // empty, or one per row
    std::vector<QByteArray> m_blocks;
};

} // namespace db

Q_DECLARE_METATYPE(db::TitleRows)
