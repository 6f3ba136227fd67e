#include "db/Script.h"

#include "db/Connection.h"
#include "db/Isc_p.h"
#include "db/Transaction.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The resource lives in a static library; nothing would pull its initialiser in otherwise.
static void initResources() {
    Q_INIT_RESOURCE(db);
}

namespace db {

namespace {

QString quoted(QString value) {
    return QLatin1Char('\'') + value.replace(QLatin1Char('\''), QLatin1String("''")) +
           QLatin1Char('\'');
}

bool isCreateDatabase(const QString& statement) {
    static const QRegularExpression re(QStringLiteral("^\\s*CREATE\\s+(DATABASE|SCHEMA)\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(statement).hasMatch();
}

// Puts the database name given (with its server, if any) and the connection's user and password
// into a CREATE DATABASE statement in place of the script's own, as properly quoted literals.
QString withConnectionValues(QString statement, const QString& databaseName,
                             const Connection& connection) {
    const QString literal = QStringLiteral("('(?:[^']|'')*'|\"(?:[^\"]|\"\")*\")");
    const struct {
        QString prefix;
        QString value;
    } clauses[] = {
        {QStringLiteral("^(\\s*CREATE\\s+(?:DATABASE|SCHEMA)\\s+)"), databaseName},
        {QStringLiteral("(\\sUSER\\s+)"), connection.param("USER NAME")},
        {QStringLiteral("(\\sPASSWORD\\s+)"), connection.param("PASSWORD")},
    };
    // Found in the script's own text first, then replaced from the end, so that one value's
    // text can never be taken for the next clause.
    std::vector<std::pair<QRegularExpressionMatch, QString>> found;
    for (const auto& clause : clauses) {
        const QRegularExpression re(clause.prefix + literal,
                                    QRegularExpression::CaseInsensitiveOption);
        QRegularExpressionMatch m = re.match(statement);
        if (m.hasMatch()) found.emplace_back(std::move(m), clause.value);
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
        return x.first.capturedStart(2) > y.first.capturedStart(2);
    });
    for (const auto& [m, value] : found)
        statement.replace(m.capturedStart(2), m.capturedLength(2), quoted(value));
    return statement;
}

bool isSyntaxError(long code) {
    return code == isc_sqlerr || code == isc_dsql_error;
}

const QLatin1String kPartial(".partial-");

// Temporaries of creations that were killed: no engine holds them (it keeps an exclusive lock
// on an open database) and they have not changed for a while, so no creation is under way.
void removeAbandoned(const QString& path) {
    const QFileInfo target(path);
    const QDir folder = target.absoluteDir();
    const QDateTime settled = QDateTime::currentDateTime().addSecs(-60);
    for (const QFileInfo& info :
         folder.entryInfoList({target.fileName() + kPartial + "*"}, QDir::Files | QDir::Hidden)) {
        if (info.lastModified() > settled) continue;
        const QByteArray name = QFile::encodeName(info.absoluteFilePath());
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(name.constData());
        ::close(fd);
    }
}

// Moves from to to unless to exists; false with errno set otherwise.
bool renameNoReplace(const QString& from, const QString& to) {
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link never replaces either.
    if (::link(a.constData(), b.constData()) != 0) return false;
    ::unlink(a.constData());
    return true;
}

// The process's umask, read without changing it where the system tells (Linux 4.7 on).
mode_t currentUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:")) continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok) return mode_t(mask & 0777);
        }
    }
    // For that moment the strictest mask: what another thread creates meanwhile stays private.
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

// Gives the engine's new file (always 0660) the mode of a new document: 0666 less the umask.
// False with errno set on failure.
bool setDocumentMode(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::fchmod(fd, 0666 & ~currentUmask()) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
}

} // namespace

Script::Script(Connection& connection, Transaction& transaction)
    : m_connection(connection), m_transaction(transaction) {}

QString Script::creationScript() {
    initResources();
    QFile file(QStringLiteral(":/db/create.sql"));
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("The creation script is missing from the program"));
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return text;
}

void Script::createDatabase() {
    const QString path = m_connection.param(QStringLiteral("PATH"));
    removeAbandoned(path);
    // Named in the statement only: the connection's settings stay as they are, since the
    // window reads them on its own thread.
    const QString temporary =
        path + kPartial + QString::number(QRandomGenerator::system()->generate64(), 16);
    try {
        run(temporary, temporary);
        m_transaction.commit();
    } catch (...) {
        try {
            m_transaction.rollback();
        } catch (const Error&) {
            // The attachment goes next anyway.
        }
        m_connection.disconnect();
        QFile::remove(temporary);
        throw;
    }
    m_connection.disconnect();
    const auto failed = [&](int error) {
        return Error(QStringLiteral("Cannot create the database file %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    };
    if (!setDocumentMode(temporary)) {
        const int error = errno;
        QFile::remove(temporary);
        throw failed(error);
    }
    if (!renameNoReplace(temporary, path)) {
        const int error = errno;
        QFile::remove(temporary);
        // Another instance finished first: its database is as good as ours.
        if (error != EEXIST) throw failed(error);
    }
}

bool Script::createDatabaseIfMissing() {
    if (!m_connection.isLocal() || QFileInfo::exists(m_connection.databaseName())) return false;
    createDatabase();
    return true;
}

void Script::execute() {
    run(m_connection.databaseName(), {});
}

void Script::run(const QString& databaseName, const QString& file) {
    for (const QString& statement : splitScript(m_text)) {
        if (isCreateDatabase(statement)) {
            m_connection.createDatabase(withConnectionValues(statement, databaseName, m_connection),
                                        file);
            continue;
        }
        try {
            m_transaction.executeImmediate(statement);
        } catch (const Error& e) {
            if (!(isSyntaxError(e.iscCode()) && isCommentOnly(statement))) throw;
        }
    }
}

} // namespace db
