/*
 * Tests of the database layer against a local Firebird engine, mostly on a database file created
 * inside a TempFolder. Each test builds a Database fixture and drives its connection, transaction,
 * query and script directly, then checks schema creation, file modes, parameter binding, title
 * cutting, renames, blobs, commit and rollback, fetching, error text and the parsing of settings.
 * The fixture's scriptRuns counter shows whether opening ran the creation script. Many tests
 * commit and then open a second Database, so the check reads what the engine stored rather than
 * what one attachment holds.
 */
#include "TestSupport.h"
#include "db/Blob.h"
#include "db/Connection.h"
#include "db/DatabaseFixture.h"
#include "db/Error.h"
#include "db/Isc_p.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "ui/Feedback.h"

#include <QScopeGuard>
#include <QTest>
#include <memory>
#include <sys/stat.h>

using namespace db;

// QtTest runs these private slots in declaration order, with initTestCase once before all of them.
class TestDatabase : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before any test slot, so every test can rely on what loadClient sets up.
    void initTestCase() { loadClient(); }
    void firstRunCreatesSchema();
    void createdWithUmaskMode_data();
    void createdWithUmaskMode();
    void secondStartRunsNoScript();
    void remoteProtocolNeverRunsScript();
    void triggerAssignsIds();
    void requiredField();
    void titleFitsColumn_data();
    void titleFitsColumn();
    void parametersAreBoundWhole();
    void renameStoresTitleAsCut_data();
    void renameStoresTitleAsCut();
    void renameRolledBackOrRefused();
    void blobRoundTrip_data();
    void blobRoundTrip();
    void commitKeepsRollbackLoses();
    void refreshKeepsRowNumber();
    void fetchOnDemand();
    void failedFetchEndsCursor();
    void failedPrepareLeavesNoStatement();
    void databaseErrorText();
    void settingsWithQuotesChangeNoStatement();
    void failingStatementStopsScript();
    void secretMaskedInErrorText_data();
    void secretMaskedInErrorText();
    void databaseSetting_data();
    void databaseSetting();
    void connectTimeoutSetting_data();
    void connectTimeoutSetting();
};

void TestDatabase::secretMaskedInErrorText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("secret");
    QTest::newRow("plain") << "near PASSWORD 'hunter2' PAGE_SIZE"
                           << "hunter2";
    QTest::newRow("quote doubled in the statement") << "PASSWORD 'it''s' PAGE_SIZE"
                                                    << "it's";
    // Masked before the text is cut to 255, so no first half of it survives the cut.
    QTest::newRow("across the cut") << QString(200, 'x') + "hunter2hunter2"
                                    << "hunter2hunter2";
}

void TestDatabase::secretMaskedInErrorText() {
    QFETCH(QString, message);
    QFETCH(QString, secret);
    const QByteArray text = message.toUtf8();
    // A status vector built by hand: the error code isc_random, then one string argument whose
    // pointer is packed into an ISC_STATUS slot, then the end marker, which is the shape
    // statusError reads.
    const ISC_STATUS status[] = {isc_arg_gds, isc_random, isc_arg_string,
                                 ISC_STATUS(reinterpret_cast<intptr_t>(text.constData())),
                                 isc_arg_end};
    // statusError is given the secret so that it can replace it in the message before keeping the
    // text.
    const Error error = statusError(status, secret);
    QVERIFY2(error.text().contains("*****"), qPrintable(error.text()));
    // Checking only the first four characters also catches a partial leftover, such as "hunt" from
    // "hunter2".
    QVERIFY(!error.text().contains(secret.left(4)));
    // Masking changes only the text; the code still comes from the first error argument.
    QCOMPARE(error.iscCode(), long(isc_random));
}

void TestDatabase::databaseSetting_data() {
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("local");
    // Local databases have no server address; a host with no port gets 3050, and "host/port" gets
    // the port after the slash.
    QTest::addColumn<QString>("address"); // the server's, as errors name it
    QTest::newRow("default") << ""
                             << "test.gdb" << true << "";
    QTest::newRow("local path") << "/data/blobs.fdb"
                                << "/data/blobs.fdb" << true << "";
    QTest::newRow("relative path") << "blobs.fdb"
                                   << "blobs.fdb" << true << "";
    QTest::newRow("host") << "db:/data/b.fdb"
                          << "db:/data/b.fdb" << false << "db:3050";
    QTest::newRow("host and port") << "db/3051:/data/b.fdb"
                                   << "db/3051:/data/b.fdb" << false << "db:3051";
    QTest::newRow("IPv6 host") << "[::1]/3051:/data/b.fdb"
                               << "[::1]/3051:/data/b.fdb" << false << "[::1]:3051";
    QTest::newRow("IPv6 host, no port") << "[::1]:/data/b.fdb"
                                        << "[::1]:/data/b.fdb" << false << "[::1]:3050";
}

void TestDatabase::databaseSetting() {
    QFETCH(QString, database);
    QFETCH(QString, name);
    QFETCH(bool, local);
    QFETCH(QString, address);
    Settings settings;
    settings.database = database;
    Connection connection;
    connection.setParams(settings.connectionParams());
    // The database string reaches the connection unchanged in every row; only locality and the
    // address are derived from it.
    QCOMPARE(connection.databaseName(), name);
    QCOMPARE(connection.isLocal(), local);
    QCOMPARE(connection.serverAddress(), address);
    // The user name falls back to SYSDBA when the settings leave it unset.
    QCOMPARE(connection.param("USER NAME"), QStringLiteral("SYSDBA"));
}

void TestDatabase::connectTimeoutSetting_data() {
    QTest::addColumn<QByteArray>("value"); // null: not set
    QTest::addColumn<int>("seconds");
    // Only a whole positive number that fits an int is taken; zero, signs, units, fractions, words
    // and overflow all fall back to 15.
    QTest::newRow("not set") << QByteArray() << 15;
    QTest::newRow("empty") << QByteArray("") << 15;
    QTest::newRow("two") << QByteArray("2") << 2;
    QTest::newRow("ten minutes") << QByteArray("600") << 600;
    QTest::newRow("zero") << QByteArray("0") << 15;
    QTest::newRow("negative") << QByteArray("-5") << 15;
    QTest::newRow("with a unit") << QByteArray("15s") << 15;
    QTest::newRow("fraction") << QByteArray("2.5") << 15;
    QTest::newRow("words") << QByteArray("soon") << 15;
    QTest::newRow("beyond an int") << QByteArray("99999999999") << 15;
}

void TestDatabase::connectTimeoutSetting() {
    QFETCH(QByteArray, value);
    QFETCH(int, seconds);
    const QByteArray saved = qgetenv("BLOBINSERTS_CONNECT_TIMEOUT");
    // qgetenv returns empty both when the variable is unset and when it is empty, so whether it
    // was set is kept apart to restore exactly that state.
    const bool wasSet = qEnvironmentVariableIsSet("BLOBINSERTS_CONNECT_TIMEOUT");
    // The guard also runs when a failing QCOMPARE returns early, so later tests never see this
    // row's value.
    auto restore = qScopeGuard([&] {
        if (wasSet)
            qputenv("BLOBINSERTS_CONNECT_TIMEOUT", saved);
        else
            qunsetenv("BLOBINSERTS_CONNECT_TIMEOUT");
    });
    // A null value stands for "unset"; the "empty" row sets the variable to an empty string.
    if (value.isNull())
        qunsetenv("BLOBINSERTS_CONNECT_TIMEOUT");
    else
        qputenv("BLOBINSERTS_CONNECT_TIMEOUT", value);
    const Settings settings = Settings::fromEnvironment();
    QCOMPARE(settings.connectTimeout, seconds);
    Connection connection;
    connection.setParams(settings.connectionParams());
    // The timeout reaches the connection parameters as decimal text.
    QCOMPARE(connection.param("CONNECT TIMEOUT"), QString::number(seconds));
}

void TestDatabase::firstRunCreatesSchema() {
    TempFolder folder;
    Database db;
    db.query.open();
    // An empty folder has no database file, so opening the query runs the creation script exactly
    // once.
    QCOMPARE(db.scriptRuns, 1);
    QVERIFY(QFile::exists(folder.file("test.gdb")));
    QCOMPARE(db.connection.pageSize(), 4096);
    QCOMPARE(db.query.columnCount(), 3);
    QCOMPARE(db.query.columnName(0), QStringLiteral("ID"));
    QCOMPARE(db.query.columnName(1), QStringLiteral("MP3TITLE"));
    QCOMPARE(db.query.columnName(2), QStringLiteral("MP3FILE"));
    QVERIFY(db.query.isBlob(2));
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 0);
    // Everything the script made is committed: another attachment sees it.
    Database other;
    // This second attachment finds the file already there, so it runs no script, and it sees the
    // trigger, generator, domain and primary key only if the script committed them.
    other.query.open();
    QCOMPARE(other.scriptRuns, 0);
    QCOMPARE(
        other.scalar("SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = 'SET_TEST_ID'"),
        1);
    QCOMPARE(other.scalar(
                 "SELECT COUNT(*) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = 'TEST_ID_GEN'"),
             1);
    QCOMPARE(other.scalar("SELECT COUNT(*) FROM RDB$FIELDS WHERE RDB$FIELD_NAME = 'TABLE_ID'"), 1);
    QCOMPARE(
        other.scalar("SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS "
                     "WHERE RDB$RELATION_NAME = 'TEST' AND RDB$CONSTRAINT_TYPE = 'PRIMARY KEY'"),
        1);
}

void TestDatabase::createdWithUmaskMode_data() {
    QTest::addColumn<int>("umask");
    QTest::addColumn<QString>("mode");
    // The expected mode is 0666 with the umask bits cleared, e.g. 0666 & ~027 = 0640.
    QTest::newRow("077") << 077 << "600";
    QTest::newRow("027") << 027 << "640";
    QTest::newRow("022") << 022 << "644";
}

// A new database gets the mode of any new document, though the engine makes it 0660: under
// umask 077 no one else may read the stored files.
void TestDatabase::createdWithUmaskMode() {
    QFETCH(int, umask);
    QFETCH(QString, mode);
    TempFolder folder;
    // The mask is set before the fixture creates the file; the guard restores the process mask for
    // later tests.
    const mode_t previous = ::umask(mode_t(umask));
    const auto restore = qScopeGuard([&] { ::umask(previous); });
    Database db;
    db.query.open();
    QCOMPARE(db.scriptRuns, 1);
    struct stat st;
    QCOMPARE(::stat("test.gdb", &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits,
    // printed in octal.
    QCOMPARE(QString::number(st.st_mode & 07777, 8), mode);
}

void TestDatabase::secondStartRunsNoScript() {
    TempFolder folder;
    {
        Database db;
        db.store("kept.mp3", "abc");
        db.transaction.commit();
    }
    Database db;
    db.query.open();
    QCOMPARE(db.scriptRuns, 0);
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 1);
    // Column 1 is MP3TITLE, as firstRunCreatesSchema shows.
    QCOMPARE(db.query.value(0, 1).toString(), QStringLiteral("kept.mp3"));
}

void TestDatabase::remoteProtocolNeverRunsScript() {
    TempFolder folder;
    // Runs once without a file and once with a junk file, so neither case may lead to creating the
    // database.
    for (bool fileExists : {false, true}) {
        if (fileExists) writeFile(folder.file("test.gdb"), "not a database");
        Database db;
        db.connection.setParam("PROTOCOL", "TCP/IP");
        // Port 1 on the loopback address, so the connection fails before any script could run.
        db.connection.setParam("SERVER", "127.0.0.1/1"); // nothing listens there
        QVERIFY_THROWS_EXCEPTION(Error, db.query.open());
        QCOMPARE(db.scriptRuns, 0);
    }
    // The junk file comes through unchanged, so nothing wrote to the local path.
    QCOMPARE(readFile(folder.file("test.gdb")), QByteArray("not a database"));
}

void TestDatabase::triggerAssignsIds() {
    TempFolder folder;
    Database db;
    db.store("same.mp3", "x");
    // The same title stored twice still gives two rows, because the trigger numbers each row.
    db.store("same.mp3", "x");
    db.query.refresh();
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 2);
    QSet<int> ids{db.query.value(0, 0).toInt(), db.query.value(1, 0).toInt()};
    // A fresh database starts numbering at 1.
    QCOMPARE(ids, (QSet<int>{1, 2}));
}

void TestDatabase::requiredField() {
    TempFolder folder;
    Database db;
    db.query.insert();
    db.query.setValue(db.column(storedfile::title), "no id");
    try {
        // Posting with ID unset is refused with this exact text.
        db.query.post();
        QFAIL("posted a row without its required column");
    } catch (const Error& e) {
        QCOMPARE(e.text(), QStringLiteral("ID is a required field"));
    }
    // Cancelling the insert drops the pending row, so the transaction has nothing left to commit.
    db.query.cancelInsert();
    QVERIFY(!db.transaction.hasChanges());
}

void TestDatabase::titleFitsColumn_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("stored");
    const QString a200(200, QLatin1Char('a'));
    QTest::newRow("200 kept") << a200 << a200;
    QTest::newRow("201 cut") << a200 + "b" << a200;
    QTest::newRow("trailing blanks dropped") << "song.mp3  "
                                             << "song.mp3";
    // 199 a's plus "  x" is 202 characters; cutting to 200 leaves 199 a's and a blank, and the
    // trailing blank is then dropped.
    QTest::newRow("cut before blanks") << QString(199, 'a') + "  x" << QString(199, 'a');
    // The column holds 200 bytes: two-byte characters fit 100 times, never half.
    const QString umlauts(150, QChar(0x00FC));
    QTest::newRow("multi-byte cut on a boundary") << umlauts << QString(100, QChar(0x00FC));
    // One byte for "a" plus 99 two-byte characters is 199 bytes; a hundredth would make 201, so it
    // is left out.
    QTest::newRow("odd byte left over") << "a" + umlauts << "a" + QString(99, QChar(0x00FC));
    // Each character is four bytes: 60 of them are 240 bytes, and 50 fill exactly 200.
    QTest::newRow("four-byte characters") << QString::fromUtf8("\xF0\x9F\x8E\xB5").repeated(60)
                                          << QString::fromUtf8("\xF0\x9F\x8E\xB5").repeated(50);
}

void TestDatabase::titleFitsColumn() {
    QFETCH(QString, title);
    QFETCH(QString, stored);
    TempFolder folder;
    {
        Database db;
        db.insertTitle(title);
        db.transaction.commit();
    }
    // A new attachment reads the title as the engine stored it, after the cut.
    Database db;
    db.query.open();
    db.query.fetchAll();
    QCOMPARE(db.query.value(0, db.column(storedfile::title)).toString(), stored);
}

void TestDatabase::renameStoresTitleAsCut_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("stored");
    const QString a200(200, QLatin1Char('a'));
    QTest::newRow("plain") << "new name.mp3"
                           << "new name.mp3";
    QTest::newRow("201 cut") << a200 + "b" << a200;
    QTest::newRow("trailing blanks dropped") << "song.mp3  "
                                             << "song.mp3";
    QTest::newRow("cut before blanks") << QString(199, 'a') + "  x" << QString(199, 'a');
    QTest::newRow("multi-byte cut on a boundary")
        << "a" + QString(150, QChar(0x00FC)) << "a" + QString(99, QChar(0x00FC));
    // Text is a parameter, never part of the statement.
    QTest::newRow("quotes") << "it's \"q\".mp3"
                            << "it's \"q\".mp3";
    // Stays literal text: the DELETE never runs, and both rows are still there after commit.
    QTest::newRow("statement text") << "x'; DELETE FROM TEST; --"
                                    << "x'; DELETE FROM TEST; --";
    QTest::newRow("percent and placeholders") << "100% %1 ?.wav"
                                              << "100% %1 ?.wav";
}

// Only the named row changes; committed, another attachment sees the title as returned.
void TestDatabase::renameStoresTitleAsCut() {
    QFETCH(QString, title);
    QFETCH(QString, stored);
    TempFolder folder;
    {
        Database db;
        db.store("first.mp3", "1");
        db.store("second.mp3", "2");
        db.transaction.commit();
        db.query.open();
        db.query.fetchAll();
        QCOMPARE(db.query.rowCount(), 2);
        // Nothing is pending before the rename, so hasChanges afterwards shows that renameId
        // itself made the change.
        QVERIFY(!db.transaction.hasChanges());
        const qint64 id = db.query.value(1, db.column(storedfile::id)).toLongLong();
        QCOMPARE(
            db.query.renameId(id, db.column(storedfile::id), db.column(storedfile::title), title),
            stored);
        QVERIFY(db.transaction.hasChanges());
        db.transaction.commit();
    }
    Database db;
    db.query.open();
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 2);
    QCOMPARE(db.query.value(0, db.column(storedfile::title)).toString(),
             QStringLiteral("first.mp3"));
    QCOMPARE(db.query.value(1, db.column(storedfile::title)).toString(), stored);
    // The rename touches only the title; the row's stored file is unchanged.
    QCOMPARE(db.readBlob(1), QByteArray("2"));
}

// A rollback brings the old title back; an ID no row has is refused, changing nothing.
void TestDatabase::renameRolledBackOrRefused() {
    TempFolder folder;
    Database db;
    db.store("kept.mp3", "k");
    db.transaction.commit();
    db.query.open();
    db.query.fetchAll();
    const int idColumn = db.column(storedfile::id);
    const int titleColumn = db.column(storedfile::title);
    const qint64 id = db.query.value(0, idColumn).toLongLong();
    db.query.renameId(id, idColumn, titleColumn, "other.mp3");
    db.query.refresh();
    QCOMPARE(db.query.value(0, titleColumn).toString(), QStringLiteral("other.mp3"));
    // As the window rolls back: the query closes first.
    db.query.close();
    db.transaction.rollback();
    db.query.open();
    db.query.fetchAll();
    QCOMPARE(db.query.value(0, titleColumn).toString(), QStringLiteral("kept.mp3"));
    // The error's kind and subject, or nothing when the rename went through.
    auto refusal = [&](qint64 target) -> std::optional<std::pair<Error::Kind, QString>> {
        try {
            db.query.renameId(target, idColumn, titleColumn, "ghost.mp3");
        } catch (const Error& e) {
            return std::pair{e.kind(), e.subject()};
        }
        return std::nullopt;
    };
    // With one stored row, id + 1 matches nothing, and neither do 0 and -1 because the trigger
    // numbers from 1.
    for (const qint64 missing : {id + 1, qint64(0), qint64(-1)}) {
        QCOMPARE(refusal(missing),
                 std::optional(std::pair(Error::Kind::NoSuchRow, QString::number(missing))));
        // A refused rename leaves no pending change behind.
        QVERIFY(!db.transaction.hasChanges());
    }
    // Deleted and committed by another attachment before this transaction began: not there.
    db.transaction.commit();
    {
        Database other;
        other.query.open();
        other.query.deleteIds({id}, other.column(storedfile::id));
        other.transaction.commit();
    }
    db.query.open();
    QCOMPARE(refusal(id), std::optional(std::pair(Error::Kind::NoSuchRow, QString::number(id))));
    QVERIFY(!db.transaction.hasChanges());
}

// The sizes a stored file must come back from byte for byte: empty (stored as null), one byte,
// one full segment and one byte past it, several megabytes ending in a part segment. The window
// and server suites wire one size each through their own paths.
// A query's parameters are values bound whole: quotes and wildcards are text, and a text too
// long for its parameter is refused, never cut into another search.
void TestDatabase::parametersAreBoundWhole() {
    TempFolder folder;
    Database db;
    db.connection.connect();
    db.query.open();
    for (const QString& title :
         QStringList{"it's 100%.mp3", "its 1000.mp3", QString(200, QLatin1Char('a'))})
        db.insertTitle(title);
    auto count = [&](const QString& text) {
        Query q(db.transaction);
        q.setSql(QLatin1String(storedfile::filteredCountSql));
        q.setParameters({text});
        q.open();
        q.fetch(1);
        return q.value(0, 0).toInt();
    };
    // Finds only the first title: the apostrophe and the percent sign are matched as text, and
    // letter case is ignored.
    QCOMPARE(count("'S 100%"), 1);
    // An underscore matched as a wildcard would count all three rows; as text it counts none.
    QCOMPARE(count("_"), 0);
    QCOMPARE(count(QString(200, QLatin1Char('A'))), 1);
    // One character over the length of the parameter is refused rather than cut down to a valid
    // search.
    QVERIFY_THROWS_EXCEPTION(Error, count(QString(201, QLatin1Char('a'))));
    // The wrong number of values is refused too.
    Query q(db.transaction);
    q.setSql(QLatin1String(storedfile::filteredCountSql));
    // No values were set for the statement's parameter, so opening fails.
    QVERIFY_THROWS_EXCEPTION(Error, q.open());
}

void TestDatabase::blobRoundTrip_data() {
    QTest::addColumn<qint64>("size");
    for (qint64 size : {0LL, 1LL, 65535LL, 65536LL, 3LL * 1024 * 1024 + 17})
        QTest::addRow("%lld bytes", size) << size;
}

void TestDatabase::blobRoundTrip() {
    QFETCH(qint64, size);
    TempFolder folder;
    const QByteArray bytes = randomBytes(size, quint32(size));
    {
        Database db;
        db.store("file.bin", bytes);
        db.transaction.commit();
    }
    Database db;
    db.query.open();
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 1);
    // An empty file is stored as null.
    QCOMPARE(db.query.value(0, db.column(storedfile::file)).isNull(), size == 0);
    // readBlob of the null column yields empty bytes, equal to the empty input.
    QCOMPARE(db.readBlob(0), bytes);
}

void TestDatabase::commitKeepsRollbackLoses() {
    TempFolder folder;
    {
        Database db;
        db.store("kept.mp3", "1");
        QVERIFY(db.transaction.hasChanges());
        db.transaction.commit();
        // Commit also closes the query, so the next store has to start both again.
        QVERIFY(!db.transaction.isActive());
        QVERIFY(!db.query.isOpen());
        db.store("lost.mp3", "2");
        db.transaction.rollback();
        // Stored after the rollback and never committed, so it is lost when the fixture is
        // destroyed.
        db.store("lost too.mp3", "3");
        // destroyed while open: rolled back
    }
    Database db;
    db.query.open();
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 1);
    QCOMPARE(db.query.value(0, 1).toString(), QStringLiteral("kept.mp3"));
}

void TestDatabase::refreshKeepsRowNumber() {
    TempFolder folder;
    Database db;
    for (int i = 0; i < 5; ++i)
        db.store(QStringLiteral("t%1").arg(i), {});
    db.query.refresh();
    db.query.fetchAll();
    db.query.setCurrentRow(3);
    db.store("t5", {});
    db.query.refresh();
    // The refresh reopens the query and moves back to row 3 even though a row was added.
    QCOMPARE(db.query.currentRow(), 3);
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 6);
    // Fewer rows than the row number: the last row becomes current.
    db.transaction.rollback();
    db.query.setCurrentRow(5);
    db.query.refresh();
    db.query.fetchAll();
    // Nothing was ever committed, so the rollback discards all six rows; with zero rows there is
    // no last row and the current row is -1.
    QCOMPARE(db.query.rowCount(), 0);
    QCOMPARE(db.query.currentRow(), -1);
}

void TestDatabase::fetchOnDemand() {
    TempFolder folder;
    {
        Database db;
        for (int i = 0; i < 600; ++i)
            db.store(QStringLiteral("t%1").arg(i), {});
        db.transaction.commit();
    }
    Database db;
    db.query.open();
    // Opening fetches no rows; they arrive only on request.
    QCOMPARE(db.query.rowCount(), 0);
    QCOMPARE(db.query.fetch(256), 256);
    QVERIFY(!db.query.atEnd());
    // The first fetch makes row 0 current.
    QCOMPARE(db.query.currentRow(), 0);
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 600);
    QVERIFY(db.query.atEnd());
    // After the last row, a fetch returns 0 rather than failing.
    QCOMPARE(db.query.fetch(10), 0);
}

void TestDatabase::databaseErrorText() {
    TempFolder folder;
    // 64 KiB of random bytes, so the engine refuses the file as a database.
    writeFile(folder.file("test.gdb"), randomBytes(64 * 1024));
    Settings settings;
    settings.password = "secret-pw";
    Database db(settings);
    try {
        db.query.open();
        QFAIL("opened a file that is not a database");
    } catch (const Error& e) {
        QCOMPARE(e.kind(), Error::Kind::Database);
        QVERIFY(e.iscCode() != 0);
        QVERIFY2(e.lines().join(' ').contains("not a valid database"), qPrintable(e.text()));
        const QString shown = ui::errorMessage(e);
        // The shown message starts with the code and message headers separated by CRLF pairs.
        QVERIFY2(
            shown.startsWith(
                QStringLiteral("ISC ERROR CODE:%1\r\n\r\nISC ERROR MESSAGE:\r\n").arg(e.iscCode())),
            qPrintable(shown));
        QVERIFY(!shown.contains("secret-pw"));
    }
    // A failed attach leaves the connection marked as disconnected.
    QVERIFY(!db.connection.isConnected());
}

void TestDatabase::settingsWithQuotesChangeNoStatement() {
    TempFolder folder;
    Settings settings;
    // Quotes and extra words in the user and password must not change the creation statement: the
    // page size stays 4096 and the TEST table is still made.
    settings.user = "O'Brien\" PAGE_SIZE 16384";
    settings.password = "pw' PAGE_SIZE 16384 --\"";
    Database db(settings);
    db.query.open();
    QCOMPARE(db.scriptRuns, 1);
    QCOMPARE(db.connection.pageSize(), 4096);
    QCOMPARE(db.scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'TEST'"), 1);
}

// A creation that fails part-way leaves no database and no temporary; the next open creates it.
void TestDatabase::failingStatementStopsScript() {
    TempFolder folder;
    Database db;
    // The statement defining B uses a type that does not exist, so the script stops there, after A
    // was already committed.
    db.script.setText("CREATE DATABASE 'x' USER 'u' PASSWORD 'p' PAGE_SIZE 4096;\r\n"
                      "/* only a comment */;\r\n"
                      "CREATE TABLE A (X INTEGER);\r\n"
                      "COMMIT;\r\n"
                      "CREATE TABLE B (X NOT_A_TYPE);\r\n"
                      "CREATE TABLE C (X INTEGER);\r\n");
    QVERIFY_THROWS_EXCEPTION(Error, db.query.open());
    QVERIFY(!db.connection.isConnected());
    // Hidden entries are listed too, so a leftover dot-file temporary would show here.
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    db.script.setText(Script::creationScript());
    db.query.open();
    // The failed run counts too, which makes two runs in all.
    QCOMPARE(db.scriptRuns, 2);
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{"test.gdb"});
    // The second run starts from nothing: the A committed by the failed run is gone.
    QCOMPARE(db.scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'A'"), 0);
    QCOMPARE(db.scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'TEST'"), 1);
}

// A cursor whose fetch fails part-way reports it once and then yields nothing more.
void TestDatabase::failedFetchEndsCursor() {
    TempFolder folder;
    Database db;
    db.query.open();
    for (int i = 0; i < 4; ++i)
        db.store(QStringLiteral("t%1").arg(i), "x");
    Query q(db.transaction);
    // The IDs are 1 to 4, so 1 / (ID - 3) divides by zero at ID 3, after rows 1 and 2 came back.
    q.setSql("SELECT ID, 1 / (ID - 3) FROM TEST ORDER BY ID");
    q.open();
    QVERIFY_THROWS_EXCEPTION(Error, q.fetch(10));
    // The two rows fetched before the error are kept.
    QCOMPARE(q.rowCount(), 2);
    QVERIFY(q.atEnd());
    // After the error the cursor counts as ended, so further fetches return nothing and report no
    // second error.
    QCOMPARE(q.fetch(10), 0);
    q.fetchAll();
    QCOMPARE(q.rowCount(), 2);
}

// A statement the server refuses to prepare is not left allocated on the server.
void TestDatabase::failedPrepareLeavesNoStatement() {
    TempFolder folder;
    Database db;
    db.query.open();
    const QString count = "SELECT COUNT(*) FROM MON$STATEMENTS "
                          "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION";
    // Monitoring tables show one snapshot per transaction.
    db.transaction.commit();
    const int before = db.scalar(count);
    // Ends the measuring transaction, so the failed prepares run in a new one.
    db.transaction.commit();
    for (int i = 0; i < 5; ++i) {
        Query bad(db.transaction);
        bad.setSql("SELECT * FROM NO_SUCH_TABLE");
        QVERIFY_THROWS_EXCEPTION(Error, bad.open());
    }
    // A new transaction takes a new snapshot, so the count includes whatever the failed prepares
    // left behind.
    db.transaction.commit();
    QCOMPARE(db.scalar(count), before);
}

// QtTest main without a GUI application object; these tests use no widgets.
QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
