#include "db/SaveTargets_p.h"

#include "db/Error.h"
#include "db/TransferIo_p.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace db {

PathTarget::PathTarget(const QString& path, Durability durability) : m_path(path) {
    if (durability == Durability::Synced)
        m_file = std::make_unique<QSaveFile>(path);
    else
        m_file = std::make_unique<QFile>(path);
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw Error(Error::Kind::CannotCreate, path);
}

PathTarget::~PathTarget() {
    if (m_committed) return;
    if (auto* save = qobject_cast<QSaveFile*>(m_file.get()))
        save->cancelWriting();
    else
        static_cast<QFile*>(m_file.get())->remove();
}

void PathTarget::commit() {
    errno = 0;
    if (auto* save = qobject_cast<QSaveFile*>(m_file.get())) {
        if (!save->commit())
            throw Error(Error::Kind::CannotWrite, m_path,
                        errno ? systemReason(errno) : save->errorString());
    } else {
        m_file->close();
        if (m_file->error() != QFileDevice::NoError)
            throw Error(Error::Kind::CannotWrite, m_path, m_file->errorString());
    }
    m_committed = true;
}

FolderTarget::FolderTarget(const QString& path, ExistingPolicy existing)
    : m_path(path), m_existing(existing) {
    const QByteArray encoded = QFile::encodeName(path);
    const qsizetype slash = encoded.lastIndexOf('/');
    m_name = encoded.mid(slash + 1);
    if (m_name.isEmpty() || m_name == "." || m_name == "..")
        throw Error(Error::Kind::CannotCreate, path);
    // The folder is the user's choice: a link to it is followed, once.
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : encoded.left(slash);
    m_folder = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_folder < 0) throw Error(Error::Kind::CannotCreate, path, systemReason(errno));
    try {
        create();
    } catch (...) {
        ::close(m_folder);
        throw;
    }
}

FolderTarget::~FolderTarget() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_temp.isEmpty()) ::unlinkat(m_folder, m_temp.constData(), 0);
    ::close(m_folder);
}

void FolderTarget::commit() {
    // As QSaveFile syncs; a file system that cannot sync is no failure.
    if (::fdatasync(m_fd) != 0 && errno != EINVAL) fail(Error::Kind::CannotWrite, errno);
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && errno != EINTR) fail(Error::Kind::CannotWrite, errno);
    const char* temp = m_temp.constData();
    const char* name = m_name.constData();
    if (m_existing == ExistingPolicy::Skip) {
        if (::renameat2(m_folder, temp, m_folder, name, RENAME_NOREPLACE) == 0) {
            m_temp.clear();
            return;
        }
        // What appeared meanwhile stays; the temporary goes with the destructor.
        if (errno == EEXIST) return;
        if (errno != EINVAL && errno != ENOSYS) fail(Error::Kind::CannotWrite, errno);
        // A file system without it: a hard link takes only a free name, and without hard
        // links the name is looked at once more.
        if (::linkat(m_folder, temp, m_folder, name, 0) == 0 || errno == EEXIST) return;
        struct stat st;
        if (::fstatat(m_folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    }
    if (::renameat(m_folder, temp, m_folder, name) != 0) fail(Error::Kind::CannotWrite, errno);
    m_temp.clear();
}

void FolderTarget::create() {
    struct stat st;
    mode_t mode = 0666;
    std::optional<mode_t> keep;
    if (::fstatat(m_folder, m_name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) fail(Error::Kind::CannotCreate, EISDIR);
        // As QSaveFile does: a file replaced keeps its permissions, and until they are set
        // no one else may open the new one.
        if (S_ISREG(st.st_mode)) {
            keep = st.st_mode & 0777;
            mode = 0600;
        }
    }
    for (int attempt = 0;; ++attempt) {
        const QByteArray temp = ".blobinserts-" +
                                QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
                                ".part";
        m_fd = ::openat(m_folder, temp.constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (m_fd >= 0) {
            m_temp = temp;
            break;
        }
        if (errno != EEXIST || attempt == 99) fail(Error::Kind::CannotCreate, errno);
    }
    // Should it fail, the file stays its owner's alone.
    if (keep) ::fchmod(m_fd, *keep);
}

void FolderTarget::fail(Error::Kind kind, int error) const {
    throw Error(kind, m_path, systemReason(error));
}

} // namespace db
