#include "db/Client.h"

#include "db/Isc_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef BLOBINSERTS_FIREBIRD_ROOT
#define BLOBINSERTS_FIREBIRD_ROOT "/usr/lib/x86_64-linux-gnu/firebird/3.0"
#endif

namespace db {

namespace {

Api g_api{};
void* g_library = nullptr;
QString g_lockFolder;

template <typename F> bool resolve(void* lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

// The runtime folder where the session has one, else the cache; both are the user's own.
QString userBase() {
    return QStandardPaths::writableLocation(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")
                                                ? QStandardPaths::RuntimeLocation
                                                : QStandardPaths::GenericCacheLocation);
}

// The path with the links at its end followed, whether their last target exists or not.
QByteArray followLinks(QByteArray path) {
    for (int hops = 0; hops < 40; ++hops) { // as the kernel's ELOOP
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.constData(), target, sizeof target);
        if (length <= 0 || size_t(length) == sizeof target) break;
        QByteArray next(target, length);
        const qsizetype slash = path.lastIndexOf('/');
        if (!next.startsWith('/') && slash >= 0) next.prepend(path.left(slash + 1));
        path = next;
    }
    return path;
}

void makePrivate(const QString& folder) {
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A folder that only this user can change, made when missing: not a link, the user's own, and
// writable by nobody else; with onlyOwner, made 0700 as well.
bool ownFolder(const QString& folder, bool onlyOwner) {
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (ok && onlyOwner && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
    if (ok && !onlyOwner) ok = (st.st_mode & 022) == 0;
    ::close(fd);
    return ok;
}

// Makes link point at target, replacing in one step whatever link was there, so that a
// program starting meanwhile finds the old link or the new one.
bool linkTo(const QString& link, const QString& target) {
    const QByteArray linkPath = QFile::encodeName(link), targetPath = QFile::encodeName(target);
    char current[PATH_MAX];
    const ssize_t length = ::readlink(linkPath.constData(), current, sizeof current);
    if (length == targetPath.size() && std::memcmp(current, targetPath.constData(), length) == 0)
        return true;
    const QByteArray temporary =
        linkPath + ".new" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    if (::symlink(targetPath.constData(), temporary.constData()) != 0) return false;
    if (::rename(temporary.constData(), linkPath.constData()) == 0) return true;
    ::unlink(temporary.constData());
    return false;
}

bool writeIfChanged(const QString& path, const QByteArray& text) {
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == text) return true;
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

// Of two settings of one name the engine takes the first: the server mode comes before the
// installed configuration, the page cache after it, so that a size set there wins.
QByteArray sharedEngineConfig(const QString& installed) {
    return "# Made by blobinserts: the installed configuration, with an engine that shares a\n"
           "# database among the processes that use one lock folder.\n"
           "ServerMode = SuperClassic\n"
           "include " +
           QFile::encodeName(installed) +
           "/firebird.conf\n"
           "# SuperClassic's default cache is 256 pages per attachment; this is Super's.\n"
           "DefaultDbCachePages = 2048\n";
}

} // namespace

bool Client::load(const char* library) {
    if (g_library) return true;
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    Api api{};
    bool ok = resolve(lib, api.attach_database, "isc_attach_database") &&
              resolve(lib, api.detach_database, "isc_detach_database") &&
              resolve(lib, api.database_info, "isc_database_info") &&
              resolve(lib, api.start_multiple, "isc_start_multiple") &&
              resolve(lib, api.commit_transaction, "isc_commit_transaction") &&
              resolve(lib, api.rollback_transaction, "isc_rollback_transaction") &&
              resolve(lib, api.prepare_transaction2, "isc_prepare_transaction2") &&
              resolve(lib, api.reconnect_transaction, "isc_reconnect_transaction") &&
              resolve(lib, api.dsql_execute_immediate, "isc_dsql_execute_immediate") &&
              resolve(lib, api.dsql_allocate_statement, "isc_dsql_allocate_statement") &&
              resolve(lib, api.dsql_prepare, "isc_dsql_prepare") &&
              resolve(lib, api.dsql_describe, "isc_dsql_describe") &&
              resolve(lib, api.dsql_describe_bind, "isc_dsql_describe_bind") &&
              resolve(lib, api.dsql_execute, "isc_dsql_execute") &&
              resolve(lib, api.dsql_execute2, "isc_dsql_execute2") &&
              resolve(lib, api.dsql_fetch, "isc_dsql_fetch") &&
              resolve(lib, api.dsql_free_statement, "isc_dsql_free_statement") &&
              resolve(lib, api.dsql_sql_info, "isc_dsql_sql_info") &&
              resolve(lib, api.create_blob2, "isc_create_blob2") &&
              resolve(lib, api.open_blob2, "isc_open_blob2") &&
              resolve(lib, api.put_segment, "isc_put_segment") &&
              resolve(lib, api.get_segment, "isc_get_segment") &&
              resolve(lib, api.close_blob, "isc_close_blob") &&
              resolve(lib, api.cancel_blob, "isc_cancel_blob") &&
              resolve(lib, api.blob_info, "isc_blob_info") &&
              resolve(lib, api.seek_blob, "isc_seek_blob") &&
              resolve(lib, api.vax_integer, "isc_vax_integer") &&
              resolve(lib, api.portable_integer, "isc_portable_integer") &&
              resolve(lib, api.interpret, "fb_interpret") &&
              resolve(lib, api.drop_database, "isc_drop_database") &&
              resolve(lib, api.service_attach, "isc_service_attach") &&
              resolve(lib, api.service_detach, "isc_service_detach") &&
              resolve(lib, api.service_start, "isc_service_start") &&
              resolve(lib, api.service_query, "isc_service_query");
    if (!ok) {
        dlclose(lib);
        return false;
    }
    g_api = api;
    // The engine reads it once; a later change of the variable does not move its locks.
    const QString lockFolder = qEnvironmentVariable("FIREBIRD_LOCK");
    g_lockFolder = QFileInfo(lockFolder.isEmpty() ? QStringLiteral("/tmp/firebird") : lockFolder)
                       .absoluteFilePath();
    g_library = lib; // kept for the life of the process: handles outlive any owner we could pick
    return true;
}

QString Client::lockFolderFor(const QString& databasePath) {
    const QString base = userBase();
    if (base.isEmpty()) return {};
    // The parent folder as the kernel finds it: not cleaned, as ".." after a link is not the
    // folder the text suggests.
    const QByteArray path = followLinks(QFile::encodeName(databasePath));
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? "/" : path.left(slash);
    const QByteArray name = path.mid(slash + 1);
    QByteArray identity;
    struct stat st;
    if (!name.isEmpty() && ::stat(parent.constData(), &st) == 0)
        identity = QByteArray::number(quint64(st.st_dev)) + ':' +
                   QByteArray::number(quint64(st.st_ino)) + '/' + name;
    else // no folder to hold it: the path as written, made absolute
        identity = QFile::encodeName(QFileInfo(databasePath).absoluteFilePath());
    const QByteArray key =
        QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16);
    return base + QStringLiteral("/firebird/") + QString::fromLatin1(key);
}

void Client::useUserLockFolder(const QString& databasePath) {
    if (!qEnvironmentVariableIsSet("FIREBIRD_LOCK")) {
        const QString folder = lockFolderFor(databasePath);
        if (!folder.isEmpty() && QDir().mkpath(folder)) {
            makePrivate(QFileInfo(folder).path());
            makePrivate(folder);
            qputenv("FIREBIRD_LOCK", QFile::encodeName(folder));
        }
    }
    useSharedEngine();
}

QString Client::sharedEngineRoot() {
    const QString base = userBase();
    if (base.isEmpty()) return {};
    return base + QStringLiteral("/blobinserts/engine");
}

bool Client::useSharedEngine() {
    if (qEnvironmentVariableIsSet("FIREBIRD")) return false;
    const QString installed = QStringLiteral(BLOBINSERTS_FIREBIRD_ROOT);
    const QString root = sharedEngineRoot();
    if (root.isEmpty() || !QFileInfo::exists(installed + QStringLiteral("/firebird.conf")) ||
        !QFileInfo::exists(installed + QStringLiteral("/plugins/libEngine12.so")))
        return false;
    // The base is the user's (a fresh account may have no cache folder yet); below it, only
    // what this user alone can change.
    const QString parent = QFileInfo(root).path();
    if (!QDir().mkpath(QFileInfo(parent).path()) || !ownFolder(parent, false) ||
        !ownFolder(root, true))
        return false;
    const QStringList entries = QDir(installed).entryList(QDir::AllEntries | QDir::System |
                                                          QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        if (name == QLatin1String("firebird.conf")) continue;
        if (!linkTo(root + QLatin1Char('/') + name, installed + QLatin1Char('/') + name))
            return false;
    }
    if (!writeIfChanged(root + QStringLiteral("/firebird.conf"), sharedEngineConfig(installed)))
        return false;
    qputenv("FIREBIRD", QFile::encodeName(root));
    return true;
}

QString Client::lockFolder() {
    return g_lockFolder;
}

bool Client::isLoaded() {
    return g_library != nullptr;
}

const Api& api() {
    if (!g_library) throw Error(Error::Kind::NoClient, QString());
    return g_api;
}

qint64 infoValue(const char* buffer, char item) {
    const short length = buffer[0] == item ? short(api().vax_integer(buffer + 1, 2)) : 0;
    if (length < 1 || length > 8)
        throw Error(QStringLiteral("The database did not answer an information request"));
    const qint64 value =
        api().portable_integer(reinterpret_cast<const ISC_UCHAR*>(buffer + 3), length);
    // Shorter values are unsigned; the client sign-extends their top byte.
    return length == 8 ? value : value & ((qint64(1) << (8 * length)) - 1);
}

} // namespace db
