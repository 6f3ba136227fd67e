#include "ui/GrowingFile.h"

#include <QElapsedTimer>
#include <QThread>
#include <cstring>

namespace ui {

GrowingFile::GrowingFile(const QString& path, std::shared_ptr<const CopyFeed> feed, QObject* parent)
    : QIODevice(parent), m_file(path), m_feed(std::move(feed)), m_total(m_feed->total()) {}

bool GrowingFile::open(OpenMode mode) {
    if ((mode & WriteOnly) || !m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        setErrorString(m_file.errorString());
        return false;
    }
    // Unbuffered: QIODevice would read ahead past what the copy has.
    return QIODevice::open(mode | Unbuffered);
}

void GrowingFile::close() {
    m_file.close();
    QIODevice::close();
}

qint64 GrowingFile::readData(char* data, qint64 maxSize) {
    const qint64 at = pos();
    const qint64 wanted = std::min(maxSize, m_total - at);
    if (wanted <= 0) return 0;
    qint64 there = std::min(m_feed->done() - at, wanted);
    if (there < wanted && !m_feed->complete()) {
        // A peek far past the copy (the media's end, say) gets zeros while probing; the bytes
        // right at the copy's front are on their way, and the start must be read as it is.
        if (m_probing && at > m_feed->done() + nearFront) {
            std::memset(data + std::max<qint64>(there, 0), 0,
                        size_t(wanted - std::max<qint64>(there, 0)));
        } else {
            QElapsedTimer waited;
            waited.start();
            while ((there = std::min(m_feed->done() - at, wanted)) < wanted &&
                   !m_feed->complete()) {
                if (m_feed->failed() || waited.elapsed() > waitLimitMs) {
                    setErrorString(tr("The copy to play did not come on"));
                    return -1;
                }
                QThread::usleep(500);
            }
        }
    }
    if (m_feed->complete()) there = wanted;
    qint64 got = 0;
    if (there > 0) {
        if (!m_file.seek(at)) return -1;
        while (got < there) {
            const qint64 n = m_file.read(data + got, there - got);
            if (n <= 0) break;
            got += n;
        }
        if (got < there && !m_probing) {
            setErrorString(m_file.errorString());
            return -1;
        }
    }
    return m_probing ? wanted : got;
}

} // namespace ui
