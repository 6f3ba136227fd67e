#pragma once

#include "db/Blob.h"

#include <QByteArray>
#include <QString>
#include <vector>

namespace db {

// Stored-file rows as the title list keeps them: ID, title and BLOB id, the titles' UTF-8
// bytes one after another in one buffer. Compact, since a collection may hold a million.
class TitleRows {
public:
    struct Row {
        qint32 id = 0;
        quint32 offset = 0; // of the title in text()
        quint16 length = 0; // the title's bytes; a title holds at most 200 characters
        bool hasFile = false;
        BlobId file;
    };

    int size() const { return int(m_rows.size()); }
    bool isEmpty() const { return m_rows.empty(); }
    const Row& at(int row) const { return m_rows[size_t(row)]; }
    qint64 id(int row) const { return m_rows[size_t(row)].id; }
    QString title(int row) const {
        const Row& r = m_rows[size_t(row)];
        return QString::fromUtf8(m_text.constData() + r.offset, r.length);
    }
    std::optional<BlobId> file(int row) const {
        const Row& r = m_rows[size_t(row)];
        return r.hasFile ? std::optional<BlobId>(r.file) : std::nullopt;
    }
    // The row holding id, or -1.
    int rowOf(qint64 id) const {
        for (size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].id == id) return int(i);
        return -1;
    }

    void add(qint32 id, const char* title, int length, std::optional<BlobId> file) {
        Row r;
        r.id = id;
        r.offset = quint32(m_text.size());
        r.length = quint16(length);
        r.hasFile = file.has_value();
        if (file) r.file = *file;
        m_text.append(title, length);
        m_rows.push_back(r);
    }
    void append(const TitleRows& more) {
        const quint32 base = quint32(m_text.size());
        m_text.append(more.m_text);
        m_rows.reserve(m_rows.size() + more.m_rows.size());
        for (Row r : more.m_rows) {
            r.offset += base;
            m_rows.push_back(r);
        }
    }
    void clear() {
        m_rows.clear();
        m_text.clear();
    }
    // Bytes held, for measurements.
    qint64 footprint() const { return qint64(m_rows.capacity() * sizeof(Row)) + m_text.capacity(); }

private:
    std::vector<Row> m_rows;
    QByteArray m_text;
};

} // namespace db

Q_DECLARE_METATYPE(db::TitleRows)
