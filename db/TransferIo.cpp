/*
 * Turns errno values into short reasons for a run's failure lines, and writes a buffer to a
 * descriptor until every byte is written.
 */
#include "db/TransferIo_p.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace db {

QString systemReason(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

QString openReason(int error) {
    switch (error) {
    case ENOENT:
        return QStringLiteral("no such file");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    default:
        QString reason = systemReason(error);
        // Lower-cases only the first letter, so a reason such as "Input/output error" reads
        // "input/output error", like the fixed reasons above.
        if (!reason.isEmpty()) reason[0] = reason[0].toLower();
        return reason;
    }
}

bool writeAll(int fd, const char* data, qint64 length) {
    while (length > 0) {
        const ssize_t done = ::write(fd, data, size_t(length));
        if (done < 0) {
            // A signal-interrupted write is retried; any other failure returns false with errno
            // left for the caller.
            if (errno == EINTR) continue;
            return false;
        }
        // A short write of 100 of 300 bytes advances data by 100 and loops for the remaining 200.
        data += done;
        length -= done;
    }
    return true;
}

bool writeAllAt(int fd, const char* data, qint64 length, qint64 offset) {
    while (length > 0) {
        const ssize_t done = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        length -= done;
        // The offset moves with the data, so the next pwrite continues after the written bytes.
        offset += done;
    }
    return true;
}

} // namespace db
