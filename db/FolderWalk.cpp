#include "db/FolderWalk.h"

#include "db/Error.h"
#include "db/TransferIo_p.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace db {

namespace {

// What an entry of a dropped folder is to the walk.
enum class Entry { File, Folder, Skipped };

// The entry itself, not followed; a link counts only where it leads to a regular file. What
// cannot be looked at is tried as a file, so that its store says why instead of losing it.
Entry entryKind(int folder, const dirent& entry) {
    struct stat st;
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        if (::fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? Entry::Skipped : Entry::File;
        type = IFTODT(st.st_mode);
    }
    switch (type) {
    case DT_REG:
        return Entry::File;
    case DT_DIR:
        return Entry::Folder;
    case DT_LNK:
        if (::fstatat(folder, entry.d_name, &st, 0) != 0)
            // Dangling or looping links lead nowhere.
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Entry::Skipped
                                                                         : Entry::File;
        return S_ISREG(st.st_mode) ? Entry::File : Entry::Skipped;
    default:
        return Entry::Skipped; // FIFOs, sockets, devices
    }
}

// Adds the files of folder and of its subfolders in name order. Listed with readdir, since
// QDir hides a folder it cannot read; such a folder is a failure and the walk goes on.
void walk(const QString& folder, QStringList& files, std::vector<StoreFailure>& failures) {
    const auto fail = [&](int error) {
        const QString name = QFileInfo(folder).fileName();
        failures.push_back({folder, Error(Error::Kind::CannotList, name.isEmpty() ? folder : name,
                                          openReason(error))});
    };
    // Not followed: a subfolder swapped for a link since it was listed leads nowhere either.
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    std::vector<std::pair<QString, Entry>> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (const Entry kind = entryKind(::dirfd(dir), *entry); kind != Entry::Skipped)
            entries.emplace_back(QFile::decodeName(entry->d_name), kind);
    }
    const int error = errno;
    ::closedir(dir);        // before going deeper: a deep tree must not use up the descriptors
    if (error) fail(error); // the entries read before still count
    // QDir::Name's order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first.compare(b.first, Qt::CaseSensitive) < 0;
    });
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (const auto& [name, kind] : entries) {
        if (kind == Entry::Folder)
            walk(prefix + name, files, failures);
        else
            files << prefix + name;
    }
}

} // namespace

QStringList filesToStore(const QStringList& paths, std::vector<StoreFailure>& failures) {
    QStringList files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink())
            walk(path, files, failures);
        else
            files << path; // whatever it is, the store says why it cannot keep it
    }
    return files;
}

} // namespace db
