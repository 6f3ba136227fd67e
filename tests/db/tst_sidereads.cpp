// Saves that read a BLOB's ranges side by side on extra attachments, against a real embedded
// database (the lanes are told to join whatever the round trip): every range must land in
// place, progress must never run ahead of the bytes that are there, and trouble on a lane or a
// stop must end as a save on one handle would.
#include "TestSupport.h"
#include "db/Blob.h"
#include "db/DatabaseFixture.h"
#include "db/Error.h"
#include "db/Lanes.h"
#include "db/Query.h"
#include "db/Transaction.h"
#include "db/Transfer.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace db;
using fixture::Database;

namespace {

// Stores bytes as one row, as a stream BLOB (the program's own store) or in segments (as older
// versions stored them); commits unless told not to. The row's BLOB id, as the query reads it.
BlobId storeRow(Database& db, const QByteArray& bytes, bool segmented, bool commit = true) {
    db.query.open();
    if (segmented) {
        db.query.insert();
        db.query.setValue(db.column(storedfile::id), 1);
        db.query.setValue(db.column(storedfile::title), QStringLiteral("old.wav"));
        BlobWriter blob(db.transaction, BlobWriter::Type::Segmented);
        blob.write(bytes.constData(), bytes.size());
        db.query.setValue(db.column(storedfile::file), QVariant::fromValue(*blob.close()));
        db.query.post();
    } else {
        writeFile(QStringLiteral("new.wav"), bytes);
        if (storeFile(db.query, QStringLiteral("new.wav")) != Outcome::Finished) return {};
    }
    if (commit) db.transaction.commit();
    db.query.open();
    db.query.refresh();
    db.query.fetchAll();
    return db.query.blobId(db.query.rowCount() - 1, db.column(storedfile::file)).value_or(BlobId{});
}

qint64 rowId(Database& db) {
    return db.query.value(db.query.rowCount() - 1, db.column(storedfile::id)).toLongLong();
}

// Runs watch on a thread of its own while the save runs on this one.
template <typename Watch, typename Save> Outcome whileSaving(Watch watch, Save save) {
    std::atomic<bool> over{false};
    std::thread watcher([&] { watch(over); });
    Outcome outcome = Outcome::Finished;
    try {
        outcome = save();
    } catch (...) {
        over = true;
        watcher.join();
        throw;
    }
    over = true;
    watcher.join();
    return outcome;
}

// A fresh folder and database with data in one row, and lanes told to join every save of it.
struct OneRow {
    TempFolder folder;
    Database db;
    QByteArray bytes;
    BlobId id;
    Lanes side;
    SideReads reads;

    OneRow(const QByteArray& data, int lanes, qint64 rangeBytes = 65535, bool segmented = false,
           bool committed = true)
        : bytes(data), id(storeRow(db, bytes, segmented, committed)),
          side(db.connection.params(), lanes), reads{&side, rowId(db), rangeBytes, 0} {}
};

} // namespace

class TestSideReads : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    void rangesLandInPlace_data();
    void rangesLandInPlace();
    void segmentedRangesAreCut_data();
    void segmentedRangesAreCut();
    void lostLaneGivesItsRangeBack();
    void stopLeavesTheOldFile_data();
    void stopLeavesTheOldFile();
    void exportReadsSmallFilesWhole_data();
    void exportReadsSmallFilesWhole();
    void rowGoneNeverGivesWrongBytes_data();
    void rowGoneNeverGivesWrongBytes();
};

void TestSideReads::rangesLandInPlace_data() {
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("rangeBytes");
    QTest::addColumn<int>("lanes");
    QTest::addColumn<bool>("committed");
    QTest::addColumn<bool>("segmented");
    QTest::newRow("ranges of one segment")
        << qint64(40 * 65535 + 123) << qint64(65535) << 4 << true << false;
    QTest::newRow("short last range")
        << qint64(7 * 131070 + 1) << qint64(131070) << 3 << true << false;
    QTest::newRow("more lanes than ranges")
        << qint64(2 * 65535 + 5) << qint64(65535) << 8 << true << false;
    QTest::newRow("ranges of their own size") << qint64(5000000) << qint64(0) << 4 << true << false;
    // The lanes do not see the row: the save's own transaction reads it all.
    QTest::newRow("not committed") << qint64(20 * 65535) << qint64(65535) << 4 << false << false;
    // It cannot seek: the engine cuts the ranges out of it.
    QTest::newRow("stored in segments")
        << qint64(20 * 65535 + 9) << qint64(65535) << 4 << true << true;
}

void TestSideReads::rangesLandInPlace() {
    QFETCH(qint64, length);
    QFETCH(qint64, rangeBytes);
    QFETCH(int, lanes);
    QFETCH(bool, committed);
    QFETCH(bool, segmented);
    OneRow f(randomBytes(length, quint32(length)), lanes, rangeBytes, segmented, committed);
    QCOMPARE(BlobReader(f.db.transaction, f.id).info().stream, !segmented);

    // A copy for playing is written in place: whatever progress counts must be there already.
    Progress progress;
    QByteArray wrong;
    const QString copy = f.folder.file(QStringLiteral("copy.wav"));
    const Outcome outcome = whileSaving(
        [&](const std::atomic<bool>& over) {
            while (!over && wrong.isEmpty()) {
                const qint64 done = progress.done.load();
                QFile file(copy);
                if (done == 0 || !file.open(QIODevice::ReadOnly)) {
                    std::this_thread::yield();
                    continue;
                }
                const QByteArray there = file.read(done);
                if (there != f.bytes.left(done))
                    wrong = QByteArray::number(done) + " bytes counted, not all there";
            }
        },
        [&] {
            return saveBlob(f.db.transaction, f.id, copy, {}, &progress, Durability::Scratch,
                            f.reads);
        });
    QCOMPARE(outcome, Outcome::Finished);
    QVERIFY2(wrong.isEmpty(), wrong.constData());
    QCOMPARE(progress.done.load(), length);
    QVERIFY(readFile(copy) == f.bytes);

    // A save for good, twice: the lanes stay attached between saves.
    for (int i = 0; i < 2; ++i) {
        const QString saved = f.folder.file(QStringLiteral("saved.wav"));
        QCOMPARE(saveBlob(f.db.transaction, f.id, saved, {}, nullptr, Durability::Synced, f.reads),
                 Outcome::Finished);
        QVERIFY(readFile(saved) == f.bytes);
    }
    // Between saves the lanes hold no transaction back: their snapshots ended with the save.
    for (int i = 0; i < f.side.count(); ++i)
        f.side.wait(i);
    QCOMPARE(f.db.scalar(QStringLiteral(
                 "SELECT COUNT(*) FROM MON$TRANSACTIONS t JOIN MON$ATTACHMENTS a ON "
                 "a.MON$ATTACHMENT_ID = t.MON$ATTACHMENT_ID WHERE a.MON$SYSTEM_FLAG = 0 AND "
                 "t.MON$ATTACHMENT_ID <> CURRENT_CONNECTION")),
             0);
}

void TestSideReads::segmentedRangesAreCut_data() {
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("rangeBytes");
    QTest::addColumn<int>("lanes");
    // Five ranges over three lanes: the save's own reader gets one far from its first, and the
    // last is one byte.
    QTest::newRow("short last range") << qint64(8 * 65535 + 1) << qint64(2 * 65535) << 3;
    // The last range ends on the BLOB's end: nothing is asked past it.
    QTest::newRow("ends on a range's end") << qint64(8 * 65535) << qint64(2 * 65535) << 3;
    QTest::newRow("ranges of their own size") << qint64(6000001) << qint64(0) << 4;
}

// A BLOB stored in segments (as the engine joins a file stored in parts) cannot seek, yet the
// lanes read its ranges too: the save's own reader waits after its first range until a lane has
// written one, and every byte lands in place.
void TestSideReads::segmentedRangesAreCut() {
    QFETCH(qint64, length);
    QFETCH(qint64, rangeBytes);
    QFETCH(int, lanes);
    OneRow f(randomBytes(length, quint32(length) + 3), lanes, rangeBytes, true);
    QVERIFY(!BlobReader(f.db.transaction, f.id).info().stream);
    std::mutex mutex;
    std::condition_variable laneWrote;
    int laneRanges = 0;
    bool waited = false;
    f.reads.afterRange = [&](bool own) {
        std::unique_lock lock(mutex);
        if (!own) {
            ++laneRanges;
            laneWrote.notify_all();
            return;
        }
        // Once, and bounded only against hanging: a lane that never reads fails below.
        if (!std::exchange(waited, true))
            laneWrote.wait_for(lock, std::chrono::seconds(30), [&] { return laneRanges > 0; });
    };
    const QString saved = f.folder.file(QStringLiteral("saved.wav"));
    QCOMPARE(saveBlob(f.db.transaction, f.id, saved, {}, nullptr, Durability::Scratch, f.reads),
             Outcome::Finished);
    QVERIFY(laneRanges > 0);
    QVERIFY(readFile(saved) == f.bytes);
}

void TestSideReads::lostLaneGivesItsRangeBack() {
    OneRow f(randomBytes(24 << 20, 7), 3);
    const QString saved = f.folder.file(QStringLiteral("saved.wav"));
    // The first save attaches the lanes.
    QCOMPARE(saveBlob(f.db.transaction, f.id, saved, {}, nullptr, Durability::Synced, f.reads),
             Outcome::Finished);

    Query self(f.db.transaction);
    self.setSql(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"));
    self.open();
    self.fetch(1);
    const qint64 saving = self.value(0, 0).toLongLong();
    self.close();
    // Another program's attachment ends the lanes' attachments while the save runs. It is
    // made on the thread that uses it, before the save starts. A save that is over before the
    // attachments end is tried again.
    bool endedMidway = false;
    for (int attempt = 0; attempt < 5 && !endedMidway; ++attempt) {
        Progress progress;
        qint64 doneWhenEnded = -1;
        std::atomic<bool> ready{false};
        const Outcome outcome = whileSaving(
            [&](const std::atomic<bool>& over) {
                fixture::Database killer;
                Transaction ends(killer.connection);
                ends.start();
                ready = true;
                while (!over && progress.done.load() == 0)
                    std::this_thread::yield();
                if (over) return;
                doneWhenEnded = progress.done.load();
                ends.executeImmediate(
                    QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                                   "MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
                                   "MON$ATTACHMENT_ID <> %1")
                        .arg(saving));
                ends.commit();
            },
            [&] {
                while (!ready)
                    std::this_thread::yield();
                return saveBlob(f.db.transaction, f.id, saved, {}, &progress, Durability::Synced,
                                f.reads);
            });
        QCOMPARE(outcome, Outcome::Finished);
        QVERIFY(readFile(saved) == f.bytes);
        endedMidway = doneWhenEnded > 0 && doneWhenEnded < f.bytes.size();
    }
    if (!endedMidway) QSKIP("every save was over before the lanes' attachments ended");

    // The lanes attach afresh for the next save.
    QFile::remove(saved);
    QCOMPARE(saveBlob(f.db.transaction, f.id, saved, {}, nullptr, Durability::Synced, f.reads),
             Outcome::Finished);
    QVERIFY(readFile(saved) == f.bytes);
}

void TestSideReads::stopLeavesTheOldFile_data() {
    QTest::addColumn<bool>("scratch");
    QTest::addColumn<bool>("midway"); // else before the save starts
    QTest::newRow("save, stopped before") << false << false;
    QTest::newRow("save, stopped midway") << false << true;
    QTest::newRow("copy for playing, stopped midway") << true << true;
}

void TestSideReads::stopLeavesTheOldFile() {
    QFETCH(bool, scratch);
    QFETCH(bool, midway);
    OneRow f(randomBytes(16 << 20, 3), 3);
    const QString out = f.folder.file(QStringLiteral("out.wav"));
    const auto saveStopped = [&](std::stop_source& stop, Progress& progress) {
        return saveBlob(f.db.transaction, f.id, out, stop.get_token(), &progress,
                        scratch ? Durability::Scratch : Durability::Synced, f.reads);
    };
    // A save that is over before the stop arrives is tried again.
    Outcome outcome = Outcome::Finished;
    for (int attempt = 0; attempt < 5 && outcome == Outcome::Finished; ++attempt) {
        writeFile(out, "the old file");
        Progress progress;
        std::stop_source stop;
        if (!midway) {
            stop.request_stop();
            outcome = saveStopped(stop, progress);
            break;
        }
        outcome = whileSaving(
            [&](const std::atomic<bool>& over) {
                while (!over && progress.done.load() == 0)
                    std::this_thread::yield();
                stop.request_stop();
            },
            [&] { return saveStopped(stop, progress); });
    }
    if (outcome == Outcome::Finished) QSKIP("every save was over before the stop arrived");
    QCOMPARE(outcome, Outcome::Cancelled);
    // Synced keeps the old file and leaves no temporary; a scratch copy is removed.
    const QStringList left =
        QDir(f.folder.path()).entryList({"out.wav*"}, QDir::Files | QDir::Hidden);
    QCOMPARE(left, scratch ? QStringList() : QStringList{"out.wav"});
    if (!scratch) QCOMPARE(readFile(out), QByteArray("the old file"));
    // The lanes are free for the next save.
    QCOMPARE(saveBlob(f.db.transaction, f.id, out, {}, nullptr, Durability::Synced, f.reads),
             Outcome::Finished);
    QVERIFY(readFile(out) == f.bytes);
}

void TestSideReads::exportReadsSmallFilesWhole_data() {
    QTest::addColumn<bool>("skip");
    QTest::newRow("replacing") << false;
    QTest::newRow("skipping what is there") << true;
}

// An export of many small files reads them whole, several at once over the lanes, and the rest
// as before: every file comes out byte for byte, the one the lanes cannot see (not committed)
// too, and a target that cannot be made is the only failure.
void TestSideReads::exportReadsSmallFilesWhole() {
    QFETCH(bool, skip);
    TempFolder folder;
    Database db;
    QMap<QString, QByteArray> stored;
    const std::vector<qint64> sizes{1,      65535,   65536,  300000, 0, 999999,
                                    100000, 3 << 20, 150000, 70000,  12};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const QString title = QStringLiteral("s%1.wav").arg(i);
        stored.insert(title, randomBytes(sizes[i], quint32(i + 50)));
        db.store(title, stored[title]);
    }
    db.transaction.commit();
    stored.insert(QStringLiteral("pending.wav"), randomBytes(80000, 49));
    db.store(QStringLiteral("pending.wav"), stored[QStringLiteral("pending.wav")]);
    db.query.refresh();
    db.query.fetchAll();
    QDir().mkpath(QStringLiteral("out/bad.wav")); // a folder where a file should go
    writeFile(QStringLiteral("out/s3.wav"), "the old file");
    // Links in the folder, for a file read whole and one read in ranges on the lanes: replaced
    // themselves, or kept when skipping, and never written through.
    QDir().mkpath(QStringLiteral("outside"));
    writeFile(QStringLiteral("outside/victim.wav"), "victim");
    const QMap<QString, QString> links{{QStringLiteral("s2.wav"), "../outside/victim.wav"},
                                       {QStringLiteral("s7.wav"), "../outside/new.wav"}};
    for (auto link = links.begin(); link != links.end(); ++link)
        QVERIFY(QFile::link(link.value(), QStringLiteral("out/") + link.key()));
    std::vector<ExportItem> items;
    for (int r = 0; r < db.query.rowCount(); ++r) {
        QString title = db.query.value(r, db.column(storedfile::title)).toString();
        if (title == QLatin1String("s9.wav")) title = QStringLiteral("bad.wav");
        items.push_back({db.query.value(r, db.column(storedfile::id)).toLongLong(),
                         db.query.blobId(r, db.column(storedfile::file)),
                         folder.file(QStringLiteral("out/") + title)});
    }
    Lanes side(db.connection.params(), 4);
    Progress progress;
    std::vector<StoreFailure> failures;
    QCOMPARE(exportBlobs(db.transaction, items, {}, &progress,
                         skip ? ExistingPolicy::Skip : ExistingPolicy::Replace, failures,
                         {&side, 0, 65535, 0}),
             Outcome::Finished);
    // Skipping, the folder in the file's place counts as a file that is there.
    QCOMPARE(failures.size(), size_t(skip ? 0 : 1));
    if (!skip) {
        QCOMPARE(failures[0].error.kind(), Error::Kind::CannotCreate);
        QCOMPARE(failures[0].error.subject(), QStringLiteral("bad.wav"));
    }
    QCOMPARE(progress.done.load(), progress.total.load());
    qint64 total = 0;
    for (const QByteArray& bytes : stored)
        total += bytes.size();
    QCOMPARE(progress.total.load(), total);
    QCOMPARE(readFile(QStringLiteral("outside/victim.wav")), QByteArray("victim"));
    QCOMPARE(QDir(QStringLiteral("outside"))
                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"victim.wav"});
    for (const ExportItem& item : items) {
        const QString title = QFileInfo(item.path).fileName();
        if (title == QLatin1String("bad.wav")) continue;
        QCOMPARE(QFileInfo(item.path).isSymLink(), skip && links.contains(title));
        if (skip && links.contains(title)) continue;
        const QByteArray expected = skip && title == QLatin1String("s3.wav")
                                        ? QByteArray("the old file")
                                        : stored.value(title);
        QVERIFY2(readFile(item.path) == expected, qPrintable(title));
    }
    // No temporary is left beside the files.
    QCOMPARE(
        QDir(QStringLiteral("out")).entryList(QDir::Files | QDir::System | QDir::Hidden).size(),
        int(items.size()) - 1);
}

void TestSideReads::rowGoneNeverGivesWrongBytes_data() {
    QTest::addColumn<QString>("what");   // save, copy (for playing) or export
    QTest::addColumn<bool>("midway");    // else before the save starts, its BLOB id stale
    QTest::addColumn<bool>("oneHandle"); // a fast link: no lane joins
    for (const char* what : {"save", "copy", "export"}) {
        QTest::addRow("%s, deleted before", what) << QString::fromLatin1(what) << false << false;
        QTest::addRow("%s, deleted midway", what) << QString::fromLatin1(what) << true << false;
        QTest::addRow("%s on one handle, deleted before", what)
            << QString::fromLatin1(what) << false << true;
        QTest::addRow("%s on one handle, deleted midway", what)
            << QString::fromLatin1(what) << true << true;
    }
}

// Another desktop deletes the row being saved and commits, its old version is collected and a
// new store takes the freed pages, while the window reads in its read-committed transaction,
// which keeps nothing: the save comes out byte for byte, or fails as changed and writes
// nothing; never another file's bytes or a "database file appears corrupt". On one handle
// nothing keeps the version, so a delete at any point fails the save.
void TestSideReads::rowGoneNeverGivesWrongBytes() {
    QFETCH(QString, what);
    QFETCH(bool, midway);
    QFETCH(bool, oneHandle);
    TempFolder folder;
    Database db;
    const qint64 length = 40 * 65535;
    const QByteArray victim = randomBytes(length, 61);
    const QByteArray bystander = randomBytes(length + 5, 62);
    db.store(QStringLiteral("victim.wav"), victim);
    db.store(QStringLiteral("bystander.wav"), bystander);
    db.transaction.commit();
    db.query.open();
    db.query.fetchAll();
    QCOMPARE(db.query.rowCount(), 2);
    std::vector<ExportItem> items;
    for (int r = 0; r < 2; ++r)
        items.push_back({db.query.value(r, db.column(storedfile::id)).toLongLong(),
                         db.query.blobId(r, db.column(storedfile::file)),
                         folder.file(db.query.value(r, db.column(storedfile::title)).toString())});
    // Nothing of this attachment's keeps the old version from being collected.
    db.transaction.commit();
    Transaction window(db.connection, Transaction::Mode::ReadCommittedReadOnly);

    Database other;
    bool deleted = false;
    const auto deleteCollectReuse = [&] {
        deleted = true;
        other.transaction.executeImmediate(
            QStringLiteral("DELETE FROM TEST WHERE ID = %1").arg(items[0].id));
        other.transaction.commit();
        // A reader that comes after the commit collects the deleted version and its pages.
        QCOMPARE(other.scalar(QStringLiteral("SELECT COUNT(*) FROM TEST")), 1);
        other.transaction.commit();
        other.store(QStringLiteral("reuse.wav"), randomBytes(length, 63));
        other.transaction.commit();
    };
    Lanes side(db.connection.params(), 3);
    // One handle: the lanes join only from a round trip no link has.
    SideReads reads{&side, items[0].id, 65535, oneHandle ? qint64(1) << 50 : 0};
    // Midway: after the save's own reader and a lane have written a range each; the lanes wait
    // until the row is gone, and so read the rest after it. On one handle, after its first part.
    std::atomic<int> phase{midway ? 0 : 2};
    std::atomic<bool> laneRead{oneHandle};
    reads.afterRange = [&](bool own) {
        if (!own) {
            laneRead = true;
            while (phase != 2)
                std::this_thread::yield();
            return;
        }
        if (phase != 0) return;
        while (!laneRead)
            std::this_thread::yield();
        phase = 1;
        deleteCollectReuse();
        phase = 2;
    };
    if (!midway) deleteCollectReuse();
    for (const ExportItem& item : items)
        writeFile(item.path, "the old file");

    std::optional<Error> failure;
    std::vector<StoreFailure> failures;
    try {
        auto release = qScopeGuard([&] { phase = 2; });
        if (what == QLatin1String("export")) {
            QCOMPARE(
                exportBlobs(window, items, {}, nullptr, ExistingPolicy::Replace, failures, reads),
                Outcome::Finished);
            if (!failures.empty()) failure = failures[0].error;
            // The other file goes on.
            QVERIFY(failures.size() <= 1);
            QVERIFY(readFile(items[1].path) == bystander);
        } else {
            QCOMPARE(
                saveBlob(window, items[0].file, items[0].path, {}, nullptr,
                         what == QLatin1String("copy") ? Durability::Scratch : Durability::Synced,
                         reads),
                Outcome::Finished);
        }
    } catch (const Error& e) {
        failure = e;
    }
    QVERIFY(deleted);
    if (midway && !oneHandle) {
        // A lane's snapshot had found the row: that version stayed for the rest of the save.
        QVERIFY2(!failure, qPrintable(failure ? failure->text() : QString()));
        QVERIFY2(readFile(items[0].path) == victim, "wrong bytes");
        return;
    }
    QVERIFY2(failure, readFile(items[0].path) == victim ? "the deleted row's bytes, unchecked"
                                                        : "wrong bytes");
    QVERIFY2(failure->kind() == Error::Kind::RowChanged, qPrintable(failure->text()));
    QCOMPARE(failure->subject(), QString::number(items[0].id));
    // Nothing written: the old file as it was (a copy for playing is removed), no temporary.
    const QStringList left =
        QDir(folder.path()).entryList({"victim.wav*"}, QDir::Files | QDir::Hidden);
    if (what == QLatin1String("copy")) {
        QCOMPARE(left, QStringList());
    } else {
        QCOMPARE(left, QStringList{"victim.wav"});
        QCOMPARE(readFile(items[0].path), QByteArray("the old file"));
    }
}

QTEST_GUILESS_MAIN(TestSideReads)
#include "tst_sidereads.moc"
