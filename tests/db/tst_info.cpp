/*
 * Tests the per-file info rows kept in TEST_INFO against an embedded database in a temporary
 * folder. Each test opens a session with makeSession, writes its input files under in/ with
 * makeFile, wavBytes or makeMp3, and stores them through the session. It then reads the info back
 * with infoRow in a fresh Transaction, or in the session's own one when uncommitted changes must
 * be seen. The expected values come from the bytes themselves (size and SHA-256), from the WAV
 * layout (8 kHz mono), and from info::folded and info::foldedColumn for the sort and filter texts.
 */
#include "TestSupport.h"
#include "db/Client.h"
#include "db/Info.h"
#include "db/Session.h"
#include "db/Settings.h"
#include "db/Store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <memory>

using namespace db;

namespace {

// Opens a session that creates its database on first connect. It returns the session on the heap,
// so the Session the connect hook refers to keeps its address when the pointer is moved out.
std::unique_ptr<Session> makeSession() {
    auto session = std::make_unique<Session>();
    Session& s = *session;
    s.connection().setParams(Settings{}.connectionParams());
    s.script().setText(Script::creationScript());
    // The capture is by reference to the heap Session, not to the local pointer, so the hook stays
    // valid for the session's whole life.
    s.connection().beforeConnect = [&s](Connection&) { s.script().createDatabaseIfMissing(); };
    ListRows list;
    s.open(100, {}, list);
    return session;
}

// A mono 16-bit PCM WAV of this many samples at 8 kHz: RIFF header, then a rising ramp.
QByteArray wavBytes(int samples) {
    QByteArray pcm;
    for (int i = 0; i < samples; ++i) {
        const qint16 v = qToLittleEndian(qint16((i * 37) % 20000 - 10000));
        pcm.append(reinterpret_cast<const char*>(&v), 2);
    }
    QByteArray out;
    auto u32 = [&](quint32 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    auto u16 = [&](quint16 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    };
    out += "RIFF";
    // The RIFF chunk size counts everything after this field: 4 bytes of "WAVE", 24 of the fmt
    // chunk and 8 of the data chunk header, so 36 plus the samples. For 16000 samples that is 36 +
    // 32000.
    u32(quint32(36 + pcm.size()));
    out += "WAVEfmt ";
    u32(16);
    u16(1);        // PCM
    u16(1);        // mono
    u32(8000);     // sample rate
    u32(8000 * 2); // bytes a second
    // Block align and bits per sample: one 16-bit mono frame is 2 bytes.
    u16(2);
    u16(16);
    out += "data";
    u32(quint32(pcm.size()));
    return out + pcm;
}

// The path is relative to the current directory, which each test's TempFolder is expected to
// provide.
QString makeFile(const QString& name, const QByteArray& bytes) {
    QDir().mkpath(QStringLiteral("in"));
    const QString path = QDir::current().filePath(QStringLiteral("in/") + name);
    writeFile(path, bytes);
    return path;
}

// An MP3 made by lame from a two-second WAV; tags: title, artist, album, track and year, or none.
QString makeMp3(const QString& name, const QStringList& tags) {
    const QString wav = makeFile(name + QStringLiteral(".wav"), wavBytes(16000));
    const QString mp3 = QDir::current().filePath(QStringLiteral("in/") + name);
    QStringList args{QStringLiteral("--quiet"), QStringLiteral("--id3v2-only")};
    // A non-empty tags list must hold all five entries, in the order title, artist, album, track,
    // year.
    if (!tags.isEmpty())
        args << QStringLiteral("--tt") << tags[0] << QStringLiteral("--ta") << tags[1]
             << QStringLiteral("--tl") << tags[2] << QStringLiteral("--tn") << tags[3]
             << QStringLiteral("--ty") << tags[4];
    args << wav << mp3;
    // An empty path tells the caller that lame failed; storeRecordsInfo checks for it.
    if (QProcess::execute(QStringLiteral("lame"), args) != 0) return {};
    return mp3;
}

QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// One row of TEST_INFO as text, by column name; empty when there is none.
QVariantMap infoRow(Transaction& transaction, qint64 id) {
    Query q(transaction);
    q.setSql(QStringLiteral("SELECT ID, STATE, FILE_SIZE, SHA256, FORMAT, LENGTH_MS, CHANNELS, "
                            "SAMPLE_RATE, TAG_TITLE, ARTIST, ALBUM, TRACK, TAG_YEAR, SORT_TITLE, "
                            "FOLDED, DATEDIFF(SECOND FROM STORED_AT TO CAST('NOW' AS TIMESTAMP)) "
                            "FROM TEST_INFO WHERE ID = ?"));
    q.setParameters({id});
    q.open();
    q.fetch(1);
    QVariantMap row;
    // With no matching row the map stays empty, which is how the tests detect a missing or deleted
    // info row.
    if (q.rowCount() == 0) return row;
    for (int c = 0; c < q.columnCount(); ++c)
        row[c == 15 ? QStringLiteral("AGE") : q.columnName(c)] = q.value(0, c);
    q.close();
    return row;
}

// Returns the first row's id, or -1 when no row has that title; callers verify that id > 0.
qint64 idTitled(Session& s, const QString& title) {
    const TitleRows rows = s.rowsTitled(title);
    return rows.size() > 0 ? rows.id(0) : -1;
}

void commit(Session& s) {
    CommitRun run;
    s.commit(run);
}

} // namespace

class TestInfo : public QObject {
    Q_OBJECT
    QTemporaryDir m_lock;
private slots:
    void initTestCase() {
        QVERIFY(m_lock.isValid());
        // Points Firebird's lock files at a private folder that lives as long as the test object.
        qputenv("FIREBIRD_LOCK", QFile::encodeName(m_lock.path()));
        loadClient();
    }
    void storeRecordsInfo_data();
    void storeRecordsInfo();
    void renameDeleteAndRollbackKeepStep();
    void duplicateIsNoted();
    void backfillFillsOlderRowsAcrossRestarts();
    void verifyFindsChangedBytes();
};

void TestInfo::storeRecordsInfo_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>(
        "lengthMs"); // within a quarter second (an MP3 adds its encoder delay); -1: none
    QTest::addColumn<QStringList>("tags");
    const QStringList tags{QStringLiteral("Überlied"), QStringLiteral("Café Band"),
                           QStringLiteral("First Album"), QStringLiteral("3"),
                           QStringLiteral("2001")};
    // 16000 samples at 8000 Hz make 2000 ms. The MP3 is encoded from the same two-second WAV.
    QTest::newRow("mp3 with tags") << "mp3"
                                   << "MP3" << 2000 << tags;
    QTest::newRow("mp3 without tags") << "mp3"
                                      << "MP3" << 2000 << QStringList();
    QTest::newRow("wav") << "wav"
                         << "WAV" << 2000 << QStringList();
    // Named notes.mp3 but filled with 5000 'x' bytes, so the extension alone must not give it a
    // format. A null FORMAT reads back as the empty QString expected here.
    QTest::newRow("not audio") << "text" << QString() << -1 << QStringList();
    QTest::newRow("empty") << "empty" << QString() << -1 << QStringList();
}

// Each kind of file stored through the session gets its row: size, checksum, what TagLib read,
// when it was stored, and the folded texts the list sorts and filters by.
void TestInfo::storeRecordsInfo() {
    QFETCH(QString, kind);
    QFETCH(QString, format);
    QFETCH(int, lengthMs);
    QFETCH(QStringList, tags);
    TempFolder folder;
    QString path;
    if (kind == QLatin1String("mp3")) {
        if (QStandardPaths::findExecutable(QStringLiteral("lame")).isEmpty())
            QSKIP("lame is not installed");
        path = makeMp3(QStringLiteral("Artist - Song.mp3"), tags);
        QVERIFY(!path.isEmpty());
    } else if (kind == QLatin1String("wav")) {
        path = makeFile(QStringLiteral("Tone.wav"), wavBytes(16000));
    } else if (kind == QLatin1String("text")) {
        path = makeFile(QStringLiteral("notes.mp3"), QByteArray(5000, 'x'));
    } else {
        path = makeFile(QStringLiteral("nothing.wav"), {});
    }
    // The bytes are read back from disk so the expected size and checksum match exactly what the
    // session will read.
    const QByteArray bytes = readFile(path);
    auto session = makeSession();
    Session& s = *session;
    QVERIFY(s.hasInfo());
    StoreRun run;
    s.store(path, run);
    QCOMPARE(run.stored, 1);
    QVERIFY(run.alreadyStored.empty());
    commit(s);
    const QString title = QFileInfo(path).fileName();
    const qint64 id = idTitled(s, title);
    QVERIFY(id > 0);
    Transaction reading(s.connection());
    const QVariantMap row = infoRow(reading, id);
    QVERIFY2(!row.isEmpty(), "no info row");
    QCOMPARE(row[QStringLiteral("STATE")].toInt(), info::stateRead);
    QCOMPARE(row[QStringLiteral("FILE_SIZE")].toLongLong(), bytes.size());
    QCOMPARE(row[QStringLiteral("SHA256")].toString(), sha256Of(bytes));
    QCOMPARE(row[QStringLiteral("FORMAT")].toString(), format);
    if (lengthMs < 0) {
        QVERIFY(row[QStringLiteral("LENGTH_MS")].isNull());
    } else {
        QVERIFY2(qAbs(row[QStringLiteral("LENGTH_MS")].toInt() - lengthMs) < 250,
                 qPrintable(row[QStringLiteral("LENGTH_MS")].toString()));
        QCOMPARE(row[QStringLiteral("CHANNELS")].toInt(), 1);
        QCOMPARE(row[QStringLiteral("SAMPLE_RATE")].toInt(), 8000);
    }
    // Only checks that STORED_AT is near now. The absolute value tolerates a clock offset between
    // the server time and the test in either direction.
    QVERIFY(qAbs(row[QStringLiteral("AGE")].toLongLong()) < 24 * 3600);
    if (!tags.isEmpty()) {
        QCOMPARE(row[QStringLiteral("TAG_TITLE")].toString(), tags[0]);
        QCOMPARE(row[QStringLiteral("ARTIST")].toString(), tags[1]);
        QCOMPARE(row[QStringLiteral("ALBUM")].toString(), tags[2]);
        QCOMPARE(row[QStringLiteral("TRACK")].toInt(), tags[3].toInt());
        QCOMPARE(row[QStringLiteral("TAG_YEAR")].toInt(), tags[4].toInt());
    } else {
        // Files without tags, including the untagged MP3, must leave the tag columns null rather
        // than empty strings.
        QVERIFY(row[QStringLiteral("TAG_TITLE")].isNull());
        QVERIFY(row[QStringLiteral("ARTIST")].isNull());
    }
    QCOMPARE(row[QStringLiteral("SORT_TITLE")].toString(), info::folded(title));
    // QStringList::value returns an empty string past the end, so untagged rows expect the folded
    // text built from the title with empty artist and album.
    QCOMPARE(row[QStringLiteral("FOLDED")].toString(),
             info::foldedColumn(title, tags.value(1), tags.value(2)));
}

// A rename changes the folded title in the same transaction; a delete takes the info with it;
// a rollback undoes both with the rest.
void TestInfo::renameDeleteAndRollbackKeepStep() {
    TempFolder folder;
    auto session = makeSession();
    Session& s = *session;
    StoreRun run;
    s.store(makeFile(QStringLiteral("one.wav"), wavBytes(800)), run);
    commit(s);
    const qint64 id = idTitled(s, QStringLiteral("one.wav"));
    // Renames without committing; the next block reads through the session's own transaction to
    // see the change.
    s.rename(id, QStringLiteral("Ärger"));
    {
        Transaction& mine = s.transaction();
        QCOMPARE(infoRow(mine, id)[QStringLiteral("SORT_TITLE")].toString(),
                 info::folded(QStringLiteral("Ärger")));
    }
    s.rollback();
    {
        // A new transaction shows only committed data, so after the rollback it must see the
        // original folded title again.
        Transaction reading(s.connection());
        QCOMPARE(infoRow(reading, id)[QStringLiteral("SORT_TITLE")].toString(),
                 info::folded(QStringLiteral("one.wav")));
    }
    s.remove({id});
    // The delete is visible at once in the session's transaction, but only until the rollback
    // below.
    QVERIFY(infoRow(s.transaction(), id).isEmpty());
    s.rollback();
    {
        Transaction reading(s.connection());
        QVERIFY(!infoRow(reading, id).isEmpty());
    }
    s.remove({id});
    commit(s);
    Transaction reading(s.connection());
    QVERIFY(infoRow(reading, id).isEmpty());
}

// A file whose bytes are stored already goes in again, and the run names the first row.
void TestInfo::duplicateIsNoted() {
    TempFolder folder;
    // 70000 random bytes from seed 3; the same content is later written under several names to
    // trigger the duplicate check.
    const QByteArray bytes = randomBytes(70000, 3);
    auto session = makeSession();
    Session& s = *session;
    StoreRun first;
    s.store(makeFile(QStringLiteral("a.mp3"), bytes), first);
    QVERIFY(first.alreadyStored.empty());
    commit(s);
    StoreRun second;
    const QString copy = makeFile(QStringLiteral("b.mp3"), bytes);
    s.store(copy, second);
    // The duplicate is still stored. The run only records a pair of the new path and the title of
    // the row already holding those bytes.
    QCOMPARE(second.stored, 1);
    QCOMPARE(int(second.alreadyStored.size()), 1);
    QCOMPARE(second.alreadyStored[0].first, copy);
    QCOMPARE(second.alreadyStored[0].second, QStringLiteral("a.mp3"));
    // A drop counts its own files too: the copy stored before it in the same run.
    StoreRun drop;
    // c.mp3 repeats a.mp3's bytes while d.mp3 gets different content from another seed, so exactly
    // one of the two is reported.
    s.drop({makeFile(QStringLiteral("c.mp3"), bytes),
            makeFile(QStringLiteral("d.mp3"), randomBytes(100, 4))},
           drop);
    QCOMPARE(drop.stored, 2);
    QCOMPARE(int(drop.alreadyStored.size()), 1);
    QCOMPARE(drop.alreadyStored[0].second, QStringLiteral("a.mp3"));
    commit(s);
    // Confirms the duplicate row survived the commit instead of being dropped.
    QCOMPARE(s.rowsTitled(QStringLiteral("b.mp3")).size(), 1);
}

// Rows stored without info (by SQL, as another program would) get theirs a few at a time, and
// a session opened afresh goes on where the last one stopped.
void TestInfo::backfillFillsOlderRowsAcrossRestarts() {
    TempFolder folder;
    std::vector<QByteArray> contents;
    {
        auto session = makeSession();
        Session& s = *session;
        for (int i = 0; i < 5; ++i) {
            // File 2 is empty, to check that backfill also handles zero bytes; the others grow by
            // 50000 bytes each, from 1000 up to 201000.
            contents.push_back(i == 2 ? QByteArray() : randomBytes(1000 + 50000 * i, 10 + i));
            StoreRun run;
            s.store(makeFile(QStringLiteral("f%1.bin").arg(i), contents.back()), run);
        }
        // Their info goes, as if another program had stored them.
        s.transaction().executeImmediate(QStringLiteral("DELETE FROM TEST_INFO"));
        // The rows and the deletion of their info are committed together, so the backfill sees
        // five committed rows with no info.
        commit(s);
        // Each call fills at most the given count; 2 here leaves three rows for the next session.
        QCOMPARE(s.backfill(2), 2);
        s.end();
    }
    auto session = makeSession();
    Session& s = *session;
    int rounds = 0;
    // Runs until a call fills nothing. The counter fails the test instead of looping forever if
    // backfill keeps reporting work.
    while (s.backfill(2) > 0)
        QVERIFY(++rounds < 10);
    Transaction reading(s.connection());
    for (int i = 0; i < 5; ++i) {
        const qint64 id = idTitled(s, QStringLiteral("f%1.bin").arg(i));
        const QVariantMap row = infoRow(reading, id);
        QVERIFY2(!row.isEmpty(), qPrintable(QString::number(i)));
        QCOMPARE(row[QStringLiteral("STATE")].toInt(), info::stateRead);
        QCOMPARE(row[QStringLiteral("SHA256")].toString(), sha256Of(contents[size_t(i)]));
        QCOMPARE(row[QStringLiteral("FILE_SIZE")].toLongLong(), contents[size_t(i)].size());
        // Backfilled rows get no STORED_AT, so the DATEDIFF that yields AGE is null.
        QVERIFY(row[QStringLiteral("AGE")].isNull());
    }
}

// Bytes changed behind the program's back are found by verify and refused by a save; a row
// with no checksum is checked for the first time and gets one.
void TestInfo::verifyFindsChangedBytes() {
    TempFolder folder;
    auto session = makeSession();
    Session& s = *session;
    for (const char* name : {"keep.mp3", "changed.mp3", "unsummed.mp3"}) {
        StoreRun run;
        // Each file is slightly over three transfer steps long, and the first letter of its name
        // seeds its random bytes, so the three contents differ.
        s.store(makeFile(QLatin1String(name), randomBytes(3 * transferStep + 5, quint32(name[0]))),
                run);
    }
    commit(s);
    const qint64 changed = idTitled(s, QStringLiteral("changed.mp3"));
    const qint64 unsummed = idTitled(s, QStringLiteral("unsummed.mp3"));
    {
        // A separate transaction on the same connection stands in for another program changing the
        // data behind the session.
        Transaction other(s.connection());
        other.executeImmediate(
            QStringLiteral("UPDATE TEST SET MP3FILE = CAST('other bytes' AS BLOB SUB_TYPE 0) "
                           "WHERE ID = %1")
                .arg(changed));
        other.executeImmediate(QStringLiteral("DELETE FROM TEST_INFO WHERE ID = %1").arg(unsummed));
        other.commit();
    }
    // An empty id list verifies every row. The row whose info was deleted counts as a first-time
    // check, and only the overwritten row differs.
    VerifyRun all = s.verify({});
    QCOMPARE(all.outcome, Outcome::Finished);
    QCOMPARE(all.checked, 3);
    QCOMPARE(all.firstTime, 1);
    QCOMPARE(all.differs, QStringList{QStringLiteral("changed.mp3")});
    QVERIFY(all.unreadable.empty());
    // The first check recorded its checksum: the next one compares it.
    const VerifyRun again = s.verify({unsummed, changed});
    QCOMPARE(again.checked, 2);
    QCOMPARE(again.firstTime, 0);
    QCOMPARE(again.differs, QStringList{QStringLiteral("changed.mp3")});

    const TitleRows rows = s.rowsTitled(QStringLiteral("changed.mp3"));
    const QString target = QDir::current().filePath(QStringLiteral("out.mp3"));
    // The save must refuse with an Error of kind Differs. Reaching QFAIL means the bytes were
    // written despite the mismatch.
    try {
        s.save(changed, rows.file(0), target, QStringLiteral("changed.mp3"));
        QFAIL("a save of bytes that differ from their checksum went through");
    } catch (const Error& e) {
        QCOMPARE(e.kind(), Error::Kind::Differs);
    }
    // A refused save must not leave a partial output file behind.
    QVERIFY(!QFile::exists(target));
}

QTEST_GUILESS_MAIN(TestInfo)
#include "tst_info.moc"
