#include "db/Client.h"

#include "db/Isc_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <climits>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

namespace {

Api g_api{};
void* g_library = nullptr;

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
              resolve(lib, api.interpret, "fb_interpret");
    if (!ok) {
        dlclose(lib);
        return false;
    }
    g_api = api;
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
    if (qEnvironmentVariableIsSet("FIREBIRD_LOCK")) return;
    const QString folder = lockFolderFor(databasePath);
    if (folder.isEmpty() || !QDir().mkpath(folder)) return;
    makePrivate(QFileInfo(folder).path());
    makePrivate(folder);
    qputenv("FIREBIRD_LOCK", QFile::encodeName(folder));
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
