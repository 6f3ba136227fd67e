// Backups and restores through the engine's services: the embedded engine's, and a private
// Firebird server's on 127.0.0.1 (the test fixture, tests/server/start.sh), whose state file
// names its port and password.
#include "TestSupport.h"
#include "db/Backup.h"
#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Store.h"
#include "db/Transaction.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace db;

namespace {

// Every row of a database, in ID order: ID, title and the file's bytes (empty for none).
struct Row {
    qint64 id = 0;
    QString title;
    QByteArray bytes;
    friend bool operator==(const Row&, const Row&) = default;
};

QList<Row> rowsOf(const QStringList& params) {
    Connection connection;
    connection.setParams(params);
    connection.connect();
    Transaction reading(connection, Transaction::Mode::SnapshotReadOnly);
    Query query(reading);
    query.setSql(QStringLiteral("SELECT ID, MP3TITLE, MP3FILE FROM TEST ORDER BY ID"));
    query.open();
    query.fetchAll();
    QList<Row> rows;
    for (int r = 0; r < query.rowCount(); ++r) {
        Row row{query.value(r, 0).toLongLong(), query.value(r, 1).toString(), {}};
        const QVariant file = query.value(r, 2);
        if (!file.isNull()) {
            BlobReader blob(reading, file.value<BlobId>());
            QByteArray chunk(1 << 20, Qt::Uninitialized);
            while (!blob.atEnd())
                row.bytes.append(chunk.constData(), blob.read(chunk.data(), chunk.size()));
        }
        rows << row;
    }
    query.close();
    reading.commit();
    return rows;
}

// A database of the program's own making, with files stored in committed rows.
class Collection {
public:
    // database: a local path, or "host/port:path" on a server.
    Collection(const QString& database, const QString& user = QStringLiteral("SYSDBA"),
               const QString& password = QStringLiteral("masterkey")) {
        m_settings.database = database;
        m_settings.user = user;
        m_settings.password = password;
        m_connection.setParams(params());
        if (m_connection.isLocal()) {
            Script script(m_connection, m_transaction);
            script.setText(Script::creationScript());
            script.createDatabase();
        } else {
            // The script's CREATE DATABASE names the server as a plain path does.
            Connection maker;
            maker.setParams(
                {QStringLiteral("PATH=") + database, QStringLiteral("USER NAME=") + user,
                 QStringLiteral("PASSWORD=") + password, QStringLiteral("SERVER=localhost")});
            Transaction making(maker);
            Script script(maker, making);
            script.setText(Script::creationScript());
            script.execute();
            making.commit();
        }
        m_connection.connect();
    }

    QStringList params() const { return m_settings.connectionParams(); }
    Connection& connection() { return m_connection; }

    // Stores files of these sizes (random bytes) and commits them, or leaves them pending in
    // transaction when given.
    void store(const QList<qint64>& sizes, quint32 seed = 1, Transaction* pending = nullptr) {
        Query query(pending ? *pending : m_transaction);
        query.setSql(QString::fromLatin1(storedfile::selectSql));
        query.open();
        QTemporaryDir files;
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            const QString path = files.filePath(QStringLiteral("f%1-%2.wav").arg(seed).arg(i));
            writeFile(path, randomBytes(sizes[i], seed + quint32(i)));
            QCOMPARE(storeFile(query, path), Outcome::Finished);
        }
        if (pending) return;
        query.close();
        m_transaction.commit();
    }

private:
    Settings m_settings;
    Connection m_connection;
    Transaction m_transaction{m_connection};
};

// The files of a folder, hidden ones too.
QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

const QList<qint64> kSizes = {0, 1, 65535, 65536, 3 * 65535 + 17, 5 << 20};

} // namespace

class TestBackup : public QObject {
    Q_OBJECT
    QTemporaryDir m_lock;
    QHash<QString, QString> m_server; // PID, PORT, PASSWORD, DATA

    // The fixture's server, or a reason to skip.
    QString serverMissing() {
        const QString statePath = qEnvironmentVariable("BLOBINSERTS_SERVER_STATE");
        if (statePath.isEmpty())
            return QStringLiteral("needs the server fixture: run through ctest");
        QFile file(statePath);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("no server state in ") + statePath;
        m_server.clear();
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                m_server.insert(QString::fromUtf8(line.left(eq)),
                                QString::fromUtf8(line.mid(eq + 1)));
        }
        if (m_server.value("PORT").isEmpty()) return QStringLiteral("no port in ") + statePath;
        return {};
    }
    QString onServer(const QString& file) const {
        return QStringLiteral("127.0.0.1/") + m_server.value("PORT") + QLatin1Char(':') + file;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_lock.isValid());
        qputenv("FIREBIRD_LOCK", QFile::encodeName(m_lock.path()));
        loadClient();
    }

    void roundTripByteForByte_data();
    void roundTripByteForByte();
    void holdsWhatWasCommittedWhenItBegan();
    void cancelLeavesNoFile_data();
    void cancelLeavesNoFile();
    void noDiskSpace_data();
    void noDiskSpace();
    void restoreNeverReplaces_data();
    void restoreNeverReplaces();
    void serverStreamsBothWays();
    void serverRefusesOneWhoIsNotOwner();
};

void TestBackup::roundTripByteForByte_data() {
    QTest::addColumn<bool>("verify");
    QTest::newRow("verified") << true;
    QTest::newRow("not verified") << false;
}

// Rows of several sizes, segment edges among them, back as they were in a new database.
void TestBackup::roundTripByteForByte() {
    QFETCH(bool, verify);
    TempFolder folder;
    Collection collection(folder.file("blobs.fdb"));
    collection.store(kSizes);
    const QList<Row> before = rowsOf(collection.params());
    QCOMPARE(before.size(), kSizes.size());

    Progress progress;
    QCOMPARE(backup(collection.params(), folder.file("blobs.fbk"), &progress, {}, verify),
             Outcome::Finished);
    QCOMPARE(progress.done.load(), progress.total.load());
    QCOMPARE(entriesOf(folder.path()), (QStringList{"blobs.fbk", "blobs.fdb"}));

    Settings restored;
    restored.database = folder.file("restored.fdb");
    restored.password = "masterkey";
    QCOMPARE(restore(folder.file("blobs.fbk"), restored.database, restored.connectionParams(),
                     &progress),
             Outcome::Finished);
    QCOMPARE(progress.done.load(), QFileInfo(folder.file("blobs.fbk")).size());
    QCOMPARE(rowsOf(restored.connectionParams()), before);
}

// A second connection stores and commits while the backup streams: the backup holds what was
// committed when it began, and nothing of what was pending then or committed after.
void TestBackup::holdsWhatWasCommittedWhenItBegan() {
    TempFolder folder;
    Collection collection(folder.file("blobs.fdb"));
    collection.store({40 << 20, 40 << 20, 1000}, 1);
    const QList<Row> committed = rowsOf(collection.params());
    Connection other;
    other.setParams(collection.params());
    other.connect();
    Transaction pending(other);
    collection.store({2000}, 50, &pending);

    Progress progress;
    std::atomic<bool> finished = false;
    std::optional<Outcome> outcome;
    QString failure;
    std::thread running([&] {
        try {
            outcome = backup(collection.params(), folder.file("blobs.fbk"), &progress, {}, false);
        } catch (const Error& e) {
            failure = e.text();
        }
        finished = true;
    });
    // Past the first megabyte the backup's snapshot is taken.
    while (progress.done.load() < (1 << 20) && !finished)
        std::this_thread::yield();
    collection.store({3000}, 60);
    pending.commit();
    const bool storedDuring = !finished;
    running.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(outcome, Outcome::Finished);
    if (!storedDuring) QSKIP("the backup ended before the second store: nothing to tell");
    QCOMPARE(rowsOf(collection.params()).size(), committed.size() + 2);

    Settings restored;
    restored.database = folder.file("restored.fdb");
    QCOMPARE(restore(folder.file("blobs.fbk"), restored.database, restored.connectionParams()),
             Outcome::Finished);
    QCOMPARE(rowsOf(restored.connectionParams()), committed);
}

void TestBackup::cancelLeavesNoFile_data() {
    QTest::addColumn<bool>("whileChecking");
    QTest::addColumn<bool>("existing");
    QTest::newRow("while receiving") << false << false;
    QTest::newRow("while checking") << true << false;
    QTest::newRow("while receiving, over an old backup") << false << true;
}

// Cancel while the bytes come or while they are read back: the target stays as it was, and
// neither the temporary nor the scratch database is left.
void TestBackup::cancelLeavesNoFile() {
    QFETCH(bool, whileChecking);
    QFETCH(bool, existing);
    TempFolder folder;
    Collection collection(folder.file("blobs.fdb"));
    collection.store({40 << 20, 40 << 20}, 1);
    if (existing) writeFile(folder.file("blobs.fbk"), "the old backup");

    Progress progress;
    std::stop_source stop;
    std::atomic<bool> finished = false;
    std::optional<Outcome> outcome;
    QString failure;
    std::thread running([&] {
        try {
            outcome = backup(collection.params(), folder.file("blobs.fbk"), &progress,
                             stop.get_token(), true);
        } catch (const Error& e) {
            failure = e.text();
        }
        finished = true;
    });
    // Checking: past the bytes received, which are half of the whole once known.
    auto reached = [&] {
        const qint64 done = progress.done.load(), total = progress.total.load();
        return whileChecking ? done > (1 << 20) && 2 * done > total + (2 << 20) : done > (1 << 20);
    };
    while (!reached() && !finished)
        std::this_thread::yield();
    stop.request_stop();
    running.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(outcome, Outcome::Cancelled);
    const QStringList left =
        existing ? QStringList{"blobs.fbk", "blobs.fdb"} : QStringList{"blobs.fdb"};
    QCOMPARE(entriesOf(folder.path()), left);
    if (existing) QCOMPARE(readFile(folder.file("blobs.fbk")), QByteArray("the old backup"));
}

void TestBackup::noDiskSpace_data() {
    QTest::addColumn<QString>("size");
    QTest::newRow("for the backup") << "2m";
    QTest::newRow("for checking it") << "9m";
}

// A small file system of its own: the backup (or the scratch database that checks it) does
// not fit, the error says so, and nothing is left there.
void TestBackup::noDiskSpace() {
    QFETCH(QString, size);
    if (::geteuid() != 0) QSKIP("needs root to mount a small tmpfs");
    TempFolder folder;
    Collection collection(folder.file("blobs.fdb"));
    collection.store({6 << 20}, 1);
    QVERIFY(QDir().mkdir("small"));
    const QByteArray small = QFile::encodeName(folder.file("small"));
    const QByteArray options = "size=" + size.toLatin1();
    if (::mount("tmpfs", small.constData(), "tmpfs", 0, options.constData()) != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: ") +
                         QString::fromLocal8Bit(strerror(errno))));
    const auto unmount = qScopeGuard([&] { ::umount2(small.constData(), MNT_DETACH); });
    const QString target = folder.file("small/blobs.fbk");
    try {
        backup(collection.params(), target);
        QFAIL("the backup fitted");
    } catch (const Error& e) {
        QVERIFY2(e.kind() == Error::Kind::NoSpace, qPrintable(e.text()));
        QVERIFY2(e.subject().startsWith(folder.file("small")), qPrintable(e.text()));
    }
    QCOMPARE(entriesOf(folder.file("small")), QStringList());
}

void TestBackup::restoreNeverReplaces_data() {
    QTest::addColumn<bool>("server");
    QTest::newRow("embedded") << false;
    QTest::newRow("server") << true;
}

// A restore over a file that is there is refused, and the database there stays as it was.
void TestBackup::restoreNeverReplaces() {
    QFETCH(bool, server);
    TempFolder local;
    QTemporaryDir remote;
    QString folder = local.path();
    Settings settings;
    if (server) {
        if (const QString why = serverMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
        remote = QTemporaryDir(m_server.value("DATA") + "/noreplace-XXXXXX");
        QVERIFY(remote.isValid());
        folder = remote.path();
        settings.password = m_server.value("PASSWORD");
    }
    const QString file = folder + "/blobs.fdb", other = folder + "/other.fdb";
    Collection collection(server ? onServer(file) : file, "SYSDBA", settings.password);
    collection.store({1000, 70000}, 1);
    QVERIFY(backup(collection.params(), local.file("blobs.fbk")) == Outcome::Finished);
    Collection second(server ? onServer(other) : other, "SYSDBA", settings.password);
    second.store({5000}, 9);
    const QList<Row> kept = rowsOf(second.params());
    second.connection().disconnect();
    const QByteArray bytes = readFile(other);

    settings.database = server ? onServer(file) : file;
    try {
        restore(local.file("blobs.fbk"), other, settings.connectionParams());
        QFAIL("restored over an existing file");
    } catch (const Error& e) {
        QCOMPARE(e.kind(), Error::Kind::DatabaseExists);
        QCOMPARE(e.subject(), other);
    }
    // A server's file is looked at by an attach, which moves counters in its header.
    if (!server) QCOMPARE(readFile(other), bytes);
    settings.database = server ? onServer(other) : other;
    QCOMPARE(rowsOf(settings.connectionParams()), kept);
}

// A server's database backed up to this computer and restored onto the server from the local
// file: no backup file ever on the server, no scratch database left there.
void TestBackup::serverStreamsBothWays() {
    if (const QString why = serverMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
    TempFolder local;
    QTemporaryDir remote(m_server.value("DATA") + "/streams-XXXXXX");
    QVERIFY(remote.isValid());
    Collection collection(onServer(remote.filePath("blobs.fdb")), "SYSDBA",
                          m_server.value("PASSWORD"));
    collection.store(kSizes);
    const QList<Row> before = rowsOf(collection.params());

    Progress progress;
    QCOMPARE(backup(collection.params(), local.file("blobs.fbk"), &progress), Outcome::Finished);
    QCOMPARE(progress.done.load(), progress.total.load());
    QCOMPARE(entriesOf(remote.path()), QStringList{"blobs.fdb"});
    QCOMPARE(entriesOf(local.path()), QStringList{"blobs.fbk"});

    Settings restored;
    restored.database = onServer(remote.filePath("restored.fdb"));
    restored.password = m_server.value("PASSWORD");
    QCOMPARE(restore(local.file("blobs.fbk"), remote.filePath("restored.fdb"), collection.params(),
                     &progress),
             Outcome::Finished);
    QCOMPARE(progress.done.load(), QFileInfo(local.file("blobs.fbk")).size());
    QCOMPARE(rowsOf(restored.connectionParams()), before);
    QCOMPARE(entriesOf(remote.path()), (QStringList{"blobs.fdb", "restored.fdb"}));
}

// A login that may read every row but does not own the database is refused, in words of its
// own, and nothing is written.
void TestBackup::serverRefusesOneWhoIsNotOwner() {
    if (const QString why = serverMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
    TempFolder local;
    QTemporaryDir remote(m_server.value("DATA") + "/noright-XXXXXX");
    QVERIFY(remote.isValid());
    const QString file = remote.filePath("blobs.fdb");
    Collection collection(onServer(file), "SYSDBA", m_server.value("PASSWORD"));
    collection.store({1000});
    const QString user = QStringLiteral("BK%1").arg(QCoreApplication::applicationPid());
    {
        Transaction admin(collection.connection());
        admin.executeImmediate("CREATE OR ALTER USER " + user + " PASSWORD 'not0wner'");
        admin.executeImmediate("GRANT ALL ON TEST TO " + user);
        admin.commit();
    }
    const auto dropUser = qScopeGuard([&] {
        Transaction admin(collection.connection());
        admin.executeImmediate("DROP USER " + user);
        admin.commit();
    });
    Settings other;
    other.database = onServer(file);
    other.user = user;
    other.password = "not0wner";
    QCOMPARE(rowsOf(other.connectionParams()).size(), 1);
    try {
        backup(other.connectionParams(), local.file("blobs.fbk"));
        QFAIL("a user who is not the owner backed the database up");
    } catch (const Error& e) {
        QVERIFY2(e.kind() == Error::Kind::NoBackupRight, qPrintable(e.text()));
        QCOMPARE(e.subject(), file);
    }
    QCOMPARE(entriesOf(local.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestBackup)
#include "tst_backup.moc"
