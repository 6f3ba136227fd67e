/*
 * Drives db::Session end to end against a real test.gdb in the current folder, with sessions wired
 * up by makeSession as the window does it. One round trip stores, drops, lists, saves, exports,
 * removes, renames, counts and commits, then checks that a fresh session sees what was committed.
 * deleteIsAllOrNothing makes a second session hold a row so that a remove hits a conflict.
 * rowLookups checks lookups by ID and by title against a full listing.
 */
#include "TestSupport.h"
#include "db/Client.h"
#include "db/Session.h"
#include "db/Settings.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

using namespace db;

namespace {

// A session on test.gdb in the current folder, as the window sets one up: the first connect
// creates the database.
std::unique_ptr<Session> makeSession() {
    // The session lives on the heap, so the reference captured by beforeConnect keeps pointing at
    // it after the unique_ptr is returned.
    auto session = std::make_unique<Session>();
    Session& s = *session;
    s.connection().setParams(Settings{}.connectionParams());
    s.script().setText(Script::creationScript());
    // Runs before each connect, so the first session's connect makes test.gdb and a later session
    // finds it already there.
    s.connection().beforeConnect = [&s](Connection&) { s.script().createDatabaseIfMissing(); };
    return session;
}

ListRows listOf(Session& session) {
    ListRows list;
    session.refresh(1000, 256, list);
    return list;
}

QStringList titlesOf(const ListRows& list) {
    QStringList titles;
    for (int r = 0; r < list.rows.size(); ++r)
        titles << list.rows.title(r);
    // Sorted, so that comparisons do not depend on the order of rows in the listing.
    titles.sort();
    return titles;
}

int rowTitled(const ListRows& list, const QString& title) {
    for (int r = 0; r < list.rows.size(); ++r)
        if (list.rows.title(r) == title) return r;
    // -1 when no row has the title; callers here ask only for titles they stored.
    return -1;
}

QString makeFile(const QString& name, const QByteArray& bytes) {
    // Source files go under in/, and the stored title is just the file name, as "song.mp3" in the
    // listing shows.
    QDir().mkpath(QStringLiteral("in"));
    const QString path = QDir::current().filePath(QStringLiteral("in/") + name);
    writeFile(path, bytes);
    return path;
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT
    QTemporaryDir m_lock;
private slots:
    void initTestCase() {
        // The engine's lock files in a folder of this run's own.
        QVERIFY(m_lock.isValid());
        // Set before loadClient so the engine puts its lock files in m_lock, which lives as long
        // as the test object and so outlasts every test.
        qputenv("FIREBIRD_LOCK", QFile::encodeName(m_lock.path()));
        loadClient();
    }
    void userSessionRoundTrip();
    void deleteIsAllOrNothing_data();
    void deleteIsAllOrNothing();
    void rowLookups_data();
    void rowLookups();
};

// One user's session from the first start to the commit, then a second session that sees what
// it kept.
void TestSession::userSessionRoundTrip() {
    TempFolder folder;
    // Three whole transfer steps plus 17 bytes, so a save has to handle a short last step.
    const QByteArray song = randomBytes(3 * transferStep + 17, 7);
    const QByteArray sample = randomBytes(70000, 8);
    const QString songPath = makeFile(QStringLiteral("song.mp3"), song);
    const QString samplePath = makeFile(QStringLiteral("sample.wav"), sample);
    auto session = makeSession();
    Session& s = *session;

    ListRows opened;
    // The first open connects and so creates test.gdb; the new table is empty, so the listing has
    // no rows and is already at its end.
    s.open(256, {}, opened);
    QVERIFY(QFile::exists(QStringLiteral("test.gdb")));
    QCOMPARE(opened.rows.size(), 0);
    QVERIFY(opened.atEnd);
    QCOMPARE(opened.header, QStringLiteral("MP3TITLE"));

    StoreRun stored;
    s.store(songPath, stored);
    QCOMPARE(stored.stored, 1);
    StoreRun dropped;
    QStringList listed;
    // drop reports through the callback which files it took, and stores them; both must name only
    // the sample.
    s.drop({samplePath}, dropped, {}, nullptr, [&](const QStringList& files) { listed = files; });
    QCOMPARE(listed, QStringList{samplePath});
    QCOMPARE(dropped.storedFiles, QStringList{samplePath});

    const ListRows list = listOf(s);
    QCOMPARE(titlesOf(list), (QStringList{"sample.wav", "song.mp3"}));
    const int songRow = rowTitled(list, QStringLiteral("song.mp3"));
    const int sampleRow = rowTitled(list, QStringLiteral("sample.wav"));
    // IDs are looked up by title, because the listing's row order is not fixed.
    const qint64 songId = list.rows.id(songRow), sampleId = list.rows.id(sampleRow);
    QCOMPARE(s.blobSize(songId, *list.rows.file(songRow)), qint64(song.size()));

    const QString saved = folder.file(QStringLiteral("saved.mp3"));
    QCOMPARE(s.save(songId, list.rows.file(songRow), saved, QStringLiteral("song.mp3")),
             Outcome::Finished);
    QCOMPARE(readFile(saved), song);

    QDir().mkpath(QStringLiteral("out"));
    const std::vector<ExportItem> items = {
        {songId, list.rows.file(songRow), folder.file(QStringLiteral("out/song.mp3"))},
        {sampleId, list.rows.file(sampleRow), folder.file(QStringLiteral("out/sample.wav"))}};
    std::vector<StoreFailure> failures;
    QCOMPARE(s.exportFiles(items, {"song.mp3", "sample.wav"}, ExistingPolicy::Replace, failures),
             Outcome::Finished);
    QVERIFY(failures.empty());
    QCOMPARE(readFile(items[0].path), song);
    QCOMPARE(readFile(items[1].path), sample);

    // failedId stays 0 when every row is removed; deleteIsAllOrNothing shows it set to the row
    // that failed.
    qint64 failedId = 0;
    s.remove({sampleId}, &failedId);
    QCOMPARE(failedId, 0);
    // The new title comes back with its trailing blanks trimmed.
    const std::optional<QString> title =
        Session::renamedTitle(QStringLiteral("first song  "), QStringLiteral("song.mp3"));
    QCOMPARE(title, std::optional<QString>(QStringLiteral("first song")));
    QCOMPARE(s.rename(songId, *title), QStringLiteral("first song"));
    QCOMPARE(titlesOf(listOf(s)), QStringList{"first song"});
    // The count matches regardless of case: "FIRST" finds "first song".
    QCOMPARE(s.count(QStringLiteral("FIRST")), qint64(1));

    CommitRun committed;
    s.commit(committed);
    QVERIFY(!committed.sent);
    QCOMPARE(committed.waitingFiles, 0);

    // A second session on the same file sees only what the first committed, with the same ID and
    // BLOB bytes.
    auto second = makeSession();
    ListRows seen;
    second->open(256, {}, seen);
    QCOMPARE(titlesOf(seen), QStringList{"first song"});
    QCOMPARE(seen.rows.id(0), songId);
    const QString again = folder.file(QStringLiteral("again.mp3"));
    QCOMPARE(second->save(songId, seen.rows.file(0), again, {}), Outcome::Finished);
    QCOMPARE(readFile(again), song);
    second->end();
    s.end();
}

void TestSession::deleteIsAllOrNothing_data() {
    // Where the row that cannot be deleted is among the IDs asked for.
    QTest::addColumn<int>("heldAt");
    QTest::addColumn<int>("count");
    // heldAt indexes into ids, so the held row comes first, last, or alone among those asked for.
    QTest::newRow("held first of three") << 0 << 3;
    QTest::newRow("held last of three") << 2 << 3;
    QTest::newRow("held alone") << 0 << 1;
}

// Another session holds one of the rows (renamed, not committed): deleting it with others
// deletes none, and the failure names it.
void TestSession::deleteIsAllOrNothing() {
    QFETCH(int, heldAt);
    QFETCH(int, count);
    TempFolder folder;
    auto session = makeSession();
    Session& s = *session;
    ListRows opened;
    s.open(256, {}, opened);
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        StoreRun run;
        s.store(makeFile(QString::fromLatin1(name), randomBytes(1000)), run);
        QCOMPARE(run.stored, 1);
    }
    CommitRun committed;
    // Committed, so that the other session sees all three rows.
    s.commit(committed);
    const ListRows list = listOf(s);
    QCOMPARE(list.rows.size(), 3);
    std::vector<qint64> ids;
    for (int r = 0; r < count; ++r)
        ids.push_back(list.rows.id(r));
    const qint64 held = ids[size_t(heldAt)];

    auto other = makeSession();
    ListRows seen;
    other->open(256, {}, seen);
    // Renamed and not committed, so the other session's transaction holds the row.
    other->rename(held, QStringLiteral("taken"));

    qint64 failedId = 0;
    try {
        // remove must throw a conflict and set failedId to the held ID wherever it sits among the
        // IDs, and none of the rows may go.
        s.remove(ids, &failedId);
        QFAIL("a row another session holds was deleted");
    } catch (const Error& e) {
        QVERIFY2(e.isConflict(), qPrintable(e.text()));
    }
    QCOMPARE(failedId, held);
    QCOMPARE(listOf(s).rows.size(), 3);
    // s commits and other rolls back, so other's new listing still shows the three stored titles.
    s.commit(committed);
    other->rollback();
    QCOMPARE(titlesOf(listOf(*other)), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    other->end();
    s.end();
}

void TestSession::rowLookups_data() {
    // IDs asked for (a title when empty), and the rows that come, by ID.
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QList<qint64>>("found");
    QList<qint64> all, allAndMissing;
    // IDs 70 down to 1 are the f-files stored first; 71 to 73 are Same, same and Same, stored
    // after them.
    for (qint64 id = 70; id >= 1; --id)
        all << id;
    // 500 is missing and 70 is asked for twice; the rows come back once each.
    allAndMissing << 500 << all << 70;
    QTest::newRow("IDs over two statements, one missing, one twice") << allAndMissing << "" << all;
    QTest::newRow("an ID that is not there") << QList<qint64>{500} << "" << QList<qint64>{};
    // A title must match exactly: case and trailing blanks count, and a 201-character title
    // matches nothing.
    QTest::newRow("a title on two rows") << QList<qint64>{} << "Same" << QList<qint64>{71, 73};
    QTest::newRow("a title in other letters") << QList<qint64>{} << "same" << QList<qint64>{72};
    QTest::newRow("a title with a trailing blank") << QList<qint64>{} << "Same " << QList<qint64>{};
    QTest::newRow("a title longer than any")
        << QList<qint64>{} << QString(201, 'S') << QList<qint64>{};
}

// Rows looked up by ID and by title, committed: exactly those, each once, with its own BLOB.
void TestSession::rowLookups() {
    QFETCH(QList<qint64>, ids);
    QFETCH(QString, title);
    QFETCH(QList<qint64>, found);
    TempFolder folder;
    auto session = makeSession();
    Session& s = *session;
    ListRows opened;
    s.open(1, {}, opened);
    QStringList names;
    for (int i = 0; i < 70; ++i)
        names << QStringLiteral("f%1").arg(i);
    names << "Same"
          << "same"
          << "Same";
    for (int i = 0; i < names.size(); ++i) {
        // Each file gets its own folder in/i, so "Same" and "same" can both be made and stored.
        QDir().mkpath(QStringLiteral("in/%1").arg(i));
        StoreRun run;
        s.store(makeFile(QString::number(i) + '/' + names[i], randomBytes(100, quint32(i))), run);
        QCOMPARE(run.stored, 1);
    }
    CommitRun committed;
    s.commit(committed);
    const ListRows list = listOf(s);
    QCOMPARE(list.rows.size(), names.size());

    const TitleRows rows = title.isEmpty()
                               ? s.rowsWithIds(std::vector<qint64>(ids.begin(), ids.end()))
                               : s.rowsTitled(title);
    QList<qint64> got;
    for (int r = 0; r < rows.size(); ++r) {
        got << rows.id(r);
        // rowOf maps an ID to its row in the full listing; each row found must carry that row's
        // title and BLOB id.
        const int at = list.rows.rowOf(rows.id(r));
        QVERIFY(at >= 0);
        QCOMPARE(rows.title(r), list.rows.title(at));
        QVERIFY(rows.file(r) == list.rows.file(at));
    }
    // A title's rows come in ID order; IDs' in any.
    if (title.isEmpty()) std::sort(got.begin(), got.end(), std::greater<>());
    QCOMPARE(got, found);
    s.end();
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
