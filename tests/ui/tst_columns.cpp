#include "TestSupport.h"
#include "WindowDriver.h"
#include "db/DatabaseFixture.h"
#include "db/Info.h"
#include "db/ListSql.h"
#include "ui/StatusLine.h"
#include "ui/ViewSettings.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

// What the info table holds of a title; no size: the title has no info row.
struct Known {
    Known(const char* name, qint64 bytes = -1, int ms = 0, const char* kind = nullptr,
          const char* by = nullptr, const char* on = nullptr, const char* at = nullptr)
        : title(QString::fromUtf8(name)), size(bytes), lengthMs(ms),
          format(QString::fromUtf8(kind)), artist(QString::fromUtf8(by)),
          album(QString::fromUtf8(on)), storedAt(QString::fromUtf8(at)) {}
    QString title;
    qint64 size;
    int lengthMs;
    QString format, artist, album;
    QString storedAt; // UTC, as SQL writes a timestamp
};

QString literal(const QString& text) {
    return text.isNull()
               ? QStringLiteral("NULL")
               : QLatin1Char('\'') + QString(text).replace('\'', "''") + QLatin1Char('\'');
}

// The info table as it was made before the filter's grams: its statements up to them.
void makeInfoWithoutGrams(Database& db) {
    for (const QString& statement : db::info::creationStatements()) {
        if (statement.contains(QLatin1String(db::info::gramTable))) break;
        db.transaction.executeImmediate(statement);
    }
    db.transaction.commit();
}

// Commits the titles (and no file) with their info rows, as another desktop would have, in a
// database of its own; withInfo false: the info table is not made; grams false: it is made as
// before the grams.
void seed(const QList<Known>& rows, bool withInfo = true, bool grams = true) {
    Database db;
    db.connection.connect();
    if (withInfo && grams) QVERIFY(db::info::ensure(db.connection));
    if (withInfo && !grams) makeInfoWithoutGrams(db);
    db.query.open();
    for (const Known& row : rows)
        db.insertTitle(row.title);
    db.transaction.commit();
    if (!withInfo) return;
    for (const Known& row : rows) {
        if (row.size < 0) continue;
        db.transaction.executeImmediate(
            QStringLiteral(
                "INSERT INTO TEST_INFO (ID, STATE, FILE_SIZE, STORED_AT, FORMAT, LENGTH_MS, "
                "ARTIST, ALBUM, SORT_TITLE, FOLDED) SELECT ID, 1, %1, %2, %3, %4, %5, %6, %7, %8 "
                "FROM TEST WHERE MP3TITLE = %9")
                .arg(row.size)
                .arg(literal(row.storedAt), literal(row.format))
                .arg(row.lengthMs)
                .arg(literal(row.artist), literal(row.album), literal(db::info::folded(row.title)),
                     literal(db::info::foldedColumn(row.title, row.artist, row.album)),
                     literal(row.title)));
    }
    db.transaction.commit();
}

// How many grams row id has in the gram table, and whether each of these is among them.
bool gramsAre(Database& db, int id, const std::vector<QByteArray>& expected) {
    if (db.scalar(QStringLiteral("SELECT COUNT(*) FROM TEST_GRAMS WHERE ID = %1").arg(id)) !=
        int(expected.size()))
        return false;
    for (const QByteArray& gram : expected) {
        db::Query q(db.transaction);
        q.setSql(QStringLiteral("SELECT COUNT(*) FROM TEST_GRAMS WHERE GRAM = ? AND ID = ?"));
        q.setParameters({gram, id});
        q.open();
        q.fetch(1);
        if (q.value(0, 0).toInt() != 1) return false;
    }
    return true;
}

// Four titles with info, each column in another order, and one without.
const QList<Known> kCollection{
    {"alpha.mp3", 3000, 200000, "MP3", "Zed", "Beta", "2024-01-02 10:00:00"},
    {"Bravo.wav", 1000, 100000, "WAV", "amy", "alpha", "2024-01-03 10:00:00"},
    {"charlie.flac", 2000, 300000, "FLAC", "Bob", "Gamma", "2024-01-01 10:00:00"},
    {"delta.mp3"}};

// The list's titles in the order shown, after a fetch of all.
QStringList shownTitles(TfrmSonacrate& w) {
    fetchAllRows(w);
    QStringList out;
    for (int r = 0; r < w.dsMP3.rowCount(); ++r)
        out << w.dsMP3.rows().title(r);
    return out;
}

// The item of the header's menu (or of its "Sort by") with this text, triggered.
bool choose(TfrmSonacrate& w, const QString& text) {
    std::unique_ptr<QMenu> menu(w.IB_LookupList1->makeHeaderMenu(&w));
    QList<QAction*> items = menu->actions();
    for (QAction* action : menu->actions())
        if (action->menu()) items += action->menu()->actions();
    for (QAction* action : items) {
        if (action->text() != text) continue;
        action->trigger();
        waitIdle(w);
        return true;
    }
    return false;
}

QString cell(TfrmSonacrate& w, int row, int column) {
    return w.dsMP3.data(w.dsMP3.index(row, column), Qt::DisplayRole).toString();
}

void typeFilter(TfrmSonacrate& w, const QString& text) {
    w.edFilter->setText(text);
    w.applyFilter();
    waitIdle(w);
}

} // namespace

class TestColumns : public QObject, public CaughtFeedback {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The settings of these runs only.
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        loadClient();
    }
    void init() {
        errors.clear();
        QSettings().clear();
    }

    void defaultIsOneColumn();
    void columnsKeptAcrossRestart();
    void sortByEachColumn_data();
    void sortByEachColumn();
    void cellsOfRowsWithAndWithoutInfo();
    void statusLineCountsAndTotals();
    void statusLineSaysWhatWasDone();
    void foldingFilter_data();
    void foldingFilter();
    void withoutInfoTable();
    void gramFilter_data();
    void gramFilter();
    void gramsFollowInfoRows_data();
    void gramsFollowInfoRows();
    void gramsAddedToOlderInfoTable();
    void fileWithoutInfoAfterTheCount();

private:
    QTemporaryDir m_config;
};

// Nothing chosen: the title alone, in the order stored, and a click on the header sorts nothing.
void TestColumns::defaultIsOneColumn() {
    TempFolder folder;
    seed(kCollection);
    auto w = makeWindow();
    openList(*w);
    QCOMPARE(w->dsMP3.columnCount(), 1);
    QCOMPARE(w->dsMP3.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("MP3TITLE"));
    QVERIFY(!w->IB_LookupList1->horizontalHeader()->sectionsClickable());
    QCOMPARE(shownTitles(*w), (QStringList{"alpha.mp3", "Bravo.wav", "charlie.flac", "delta.mp3"}));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// The columns and the order chosen in the header's menu come back at the next start.
void TestColumns::columnsKeptAcrossRestart() {
    TempFolder folder;
    seed(kCollection);
    {
        auto w = makeWindow();
        openList(*w);
        QVERIFY(choose(*w, "Artist"));
        QVERIFY(choose(*w, "Length"));
        QVERIFY(choose(*w, "Length, descending"));
        // In the menu's order, whatever the order they were checked in.
        QCOMPARE(w->dsMP3.columnCount(), 3);
        QCOMPARE(w->dsMP3.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Length");
        QCOMPARE(w->dsMP3.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Artist");
        QCOMPARE(shownTitles(*w),
                 (QStringList{"charlie.flac", "alpha.mp3", "Bravo.wav", "delta.mp3"}));
    }
    auto w = makeWindow();
    openList(*w);
    QCOMPARE(w->dsMP3.columnCount(), 3);
    QCOMPARE(w->dsMP3.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Artist");
    QCOMPARE(shownTitles(*w), (QStringList{"charlie.flac", "alpha.mp3", "Bravo.wav", "delta.mp3"}));
    QCOMPARE(w->IB_LookupList1->horizontalHeader()->sortIndicatorSection(), 1);
    // Hiding the column sorted by goes back to the stored order.
    QVERIFY(choose(*w, "Length"));
    QCOMPARE(w->dsMP3.columnCount(), 2);
    QCOMPARE(shownTitles(*w), (QStringList{"alpha.mp3", "Bravo.wav", "charlie.flac", "delta.mp3"}));
    auto again = makeWindow();
    QCOMPARE(again->IB_LookupList1->view().extras, std::vector{db::ListColumn::Artist});
    QVERIFY(!again->IB_LookupList1->view().sortBy);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestColumns::sortByEachColumn_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<QStringList>("ascending");
    // Descending is the reverse; the title without info stays last either way.
    QTest::newRow("title") << "Title" << QStringList{"alpha.mp3", "Bravo.wav", "charlie.flac"};
    QTest::newRow("length") << "Length" << QStringList{"Bravo.wav", "alpha.mp3", "charlie.flac"};
    QTest::newRow("size") << "Size" << QStringList{"Bravo.wav", "charlie.flac", "alpha.mp3"};
    QTest::newRow("format") << "Format" << QStringList{"charlie.flac", "alpha.mp3", "Bravo.wav"};
    QTest::newRow("artist") << "Artist" << QStringList{"Bravo.wav", "charlie.flac", "alpha.mp3"};
    QTest::newRow("album") << "Album" << QStringList{"Bravo.wav", "alpha.mp3", "charlie.flac"};
    QTest::newRow("stored") << "Stored" << QStringList{"charlie.flac", "alpha.mp3", "Bravo.wav"};
}

// Each column sorts both ways in the database, unknowns last; the commands still act on the row
// shown, by its ID: deleting the first row after a sort deletes that title.
void TestColumns::sortByEachColumn() {
    QFETCH(QString, column);
    QFETCH(QStringList, ascending);
    TempFolder folder;
    seed(kCollection);
    auto w = makeWindow();
    openList(*w);
    if (column != "Title") QVERIFY(choose(*w, column));
    for (const bool descending : {false, true}) {
        QVERIFY(choose(*w, column + (descending ? ", descending" : ", ascending")));
        QStringList expected = ascending;
        if (descending) std::reverse(expected.begin(), expected.end());
        // The title the program knows nothing of yet comes after those it knows.
        expected.append("delta.mp3");
        QCOMPARE(shownTitles(*w), expected);
    }
    // The first shown row now is the last of ascending.
    const QString first = shownTitles(*w).value(0);
    w->dsMP3.setCurrentRow(0);
    w->askDelete = [](int) { return QMessageBox::Yes; };
    w->deleteChosen();
    waitIdle(*w);
    w->refreshList();
    waitIdle(*w);
    QStringList left = shownTitles(*w);
    QVERIFY(!left.contains(first));
    QCOMPARE(left.size(), 3);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    w->askKeepFiles = [] { return QMessageBox::No; };
}

// Known cells as a file manager shows them; a row without info says "unknown" in each.
void TestColumns::cellsOfRowsWithAndWithoutInfo() {
    TempFolder folder;
    seed(kCollection);
    auto w = makeWindow();
    openList(*w);
    for (const char* name : {"Length", "Size", "Format", "Artist", "Album", "Stored"})
        QVERIFY(choose(*w, name));
    QCOMPARE(w->dsMP3.columnCount(), 7);
    const int alpha = rowTitled(*w, "alpha.mp3"), delta = rowTitled(*w, "delta.mp3");
    QCOMPARE(cell(*w, alpha, 1), QStringLiteral("3:20"));
    QCOMPARE(cell(*w, alpha, 2), QLocale().formattedDataSize(3000));
    QVERIFY(cell(*w, alpha, 2).contains("KiB"));
    QCOMPARE(cell(*w, alpha, 3), QStringLiteral("MP3"));
    QCOMPARE(cell(*w, alpha, 4), QStringLiteral("Zed"));
    QCOMPARE(cell(*w, alpha, 5), QStringLiteral("Beta"));
    QCOMPARE(cell(*w, alpha, 6),
             QLocale().toString(
                 QDateTime(QDate(2024, 1, 2), QTime(10, 0), QTimeZone::utc()).toLocalTime(),
                 QLocale::ShortFormat));
    for (int column = 1; column < 7; ++column)
        QCOMPARE(cell(*w, delta, column), QStringLiteral("unknown"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// The line under the list: how many titles, of how many when filtered, their size and time,
// and how many of them are not known.
void TestColumns::statusLineCountsAndTotals() {
    TempFolder folder;
    seed(kCollection);
    auto w = makeWindow();
    openList(*w);
    QVERIFY(!w->statusLine->accessibleName().isEmpty());
    const QString all = w->statusLine->text();
    QVERIFY2(all.startsWith("4 titles, "), qPrintable(all));
    QVERIFY2(all.contains(QLocale().formattedDataSize(6000)), qPrintable(all));
    QVERIFY2(all.contains(", 10:00"), qPrintable(all));
    QVERIFY2(all.endsWith("(1 of them not known)"), qPrintable(all));
    typeFilter(*w, "bravo");
    QCOMPARE(w->statusLine->text(),
             QStringLiteral("1 of 4 titles, %1, 1:40").arg(QLocale().formattedDataSize(1000)));
    typeFilter(*w, "delta");
    QCOMPARE(w->statusLine->text(), QStringLiteral("1 of 4 titles (size and length not known)"));
    typeFilter(*w, "zzz");
    QCOMPARE(w->statusLine->text(), QStringLiteral("0 of 4 titles"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// A store and an export end with a line that says what they did; the counts follow the store.
void TestColumns::statusLineSaysWhatWasDone() {
    TempFolder folder;
    seed(kCollection);
    writeFile(folder.file("new.mp3"), QByteArray("new"));
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("new.mp3"));
    QVERIFY2(w->statusLine->text().startsWith("1 file stored — 5 titles"),
             qPrintable(w->statusLine->text()));
    QDir().mkpath(folder.file("out"));
    w->chooseExportFolder = [&] { return folder.file("out"); };
    w->IB_LookupList1->selectAll();
    w->exportChosen();
    waitIdle(*w);
    QCOMPARE(
        w->statusLine->said(),
        QStringLiteral("5 files saved to %1").arg(QDir::toNativeSeparators(folder.file("out"))));
    QCOMPARE(ui::StatusLine::savedLine(17, QDir::homePath() + "/Music/out"),
             QStringLiteral("17 files saved to ~/Music/out"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    w->askKeepFiles = [] { return QMessageBox::No; };
}

void TestColumns::foldingFilter_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    // Sorted, as titles() gives them.
    QTest::newRow("small letter finds capital")
        << "über" << QStringList{"Über alles.mp3", "über ohne.mp3"};
    QTest::newRow("capital finds small") << "ÜBER" << QStringList{"Über alles.mp3"};
    QTest::newRow("without the accent") << "uber" << QStringList{"Über alles.mp3"};
    QTest::newRow("cafe finds Café") << "cafe" << QStringList{"CAFE ohne.mp3", "Café.mp3"};
    QTest::newRow("Café finds cafe only with info") << "CAFÉ" << QStringList{"Café.mp3"};
    QTest::newRow("artist") << "edith" << QStringList{"Café.mp3"};
    QTest::newRow("album") << "umlaut hits" << QStringList{"plain.mp3"};
    QTest::newRow("not across title and artist") << "alles.mp3 hans" << QStringList{};
    QTest::newRow("no info row: the title, ASCII case")
        << "OHNE" << QStringList{"CAFE ohne.mp3", "über ohne.mp3"};
    QTest::newRow("no match") << "zzz" << QStringList{};
}

// The filter folds case and accents in the title, the artist and the album where the info table
// knows them, else matches the title as before; the count and the status line agree.
void TestColumns::foldingFilter() {
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    TempFolder folder;
    seed({{"Über alles.mp3", 10, 1000, "MP3", "Hans", "Lieder"},
          {"Café.mp3", 10, 1000, "MP3", "Édith Piaf", "Chansons"},
          {"plain.mp3", 10, 1000, "MP3", "Nobody", "Ümlaut Hits"},
          {"über ohne.mp3"},
          {"CAFE ohne.mp3"}});
    auto w = makeWindow();
    openList(*w);
    typeFilter(*w, filter);
    QCOMPARE(titles(*w), expected);
    QCOMPARE(w->lblMatches->text(), expected.size() == 1
                                        ? QStringLiteral("1 title matches")
                                        : QStringLiteral("%1 titles match").arg(expected.size()));
    QVERIFY2(
        w->statusLine->text().startsWith(QStringLiteral("%1 of 5 titles").arg(expected.size())),
        qPrintable(w->statusLine->text()));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// A database where the program may not make its info table (here one set read-only): the list,
// the filter and the title sort work as before, the other columns say "unknown".
void TestColumns::withoutInfoTable() {
    const QString gfix = QStandardPaths::findExecutable(QStringLiteral("gfix"));
    if (gfix.isEmpty()) QSKIP("needs gfix to make a database read-only");
    TempFolder folder;
    seed({{"b.mp3"}, {"A.mp3"}, {"c.mp3"}}, false);
    QProcess readOnly;
    readOnly.start(gfix, {"-user", "SYSDBA", "-mode", "read_only", folder.file("test.gdb")});
    if (!readOnly.waitForFinished(60000) || readOnly.exitCode() != 0)
        QSKIP(qPrintable("gfix could not make the database read-only: " +
                         QString::fromLocal8Bit(readOnly.readAllStandardError())));
    QSettings().setValue("list/columns", QStringList{"length", "size"});
    QSettings().setValue("list/sortBy", "length");
    auto w = makeWindow();
    openList(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(!w->m_session.hasInfo());
    QCOMPARE(shownTitles(*w), (QStringList{"b.mp3", "A.mp3", "c.mp3"}));
    QCOMPARE(cell(*w, 0, 1), QStringLiteral("unknown"));
    QCOMPARE(cell(*w, 0, 2), QStringLiteral("unknown"));
    QCOMPARE(w->statusLine->text(), QStringLiteral("3 titles (size and length not known)"));
    QVERIFY(choose(*w, "Title, descending"));
    QCOMPARE(shownTitles(*w), (QStringList{"c.mp3", "b.mp3", "A.mp3"}));
    typeFilter(*w, "B");
    QCOMPARE(shownTitles(*w), QStringList{"b.mp3"});
    QCOMPARE(w->statusLine->text(), QStringLiteral("1 of 3 titles (size and length not known)"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestColumns::gramFilter_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("exactly one gram") << "abc" << QStringList{"Straße.mp3", "abc.wav"};
    QTest::newRow("shorter than a gram") << "ab" << QStringList{"Straße.mp3", "abc.wav"};
    QTest::newRow("a letter of two bytes") << "ÄRZTE" << QStringList{"Straße.mp3"};
    QTest::newRow("ß, two bytes") << "straße" << QStringList{"Straße.mp3"};
    QTest::newRow("capital ẞ, three bytes") << "STRAẞE" << QStringList{"Straße.mp3"};
    // The folding is simple case folding: ß stays one letter.
    QTest::newRow("ss is not ß") << "strasse" << QStringList{};
    QTest::newRow("one letter of three bytes") << "京" << QStringList{"東京タワー.mp3"};
    QTest::newRow("letters of three bytes") << "京タワ" << QStringList{"東京タワー.mp3"};
    QTest::newRow("grams all there, text not") << "abc.zed" << QStringList{};
    // The separator is no blank: a text across title and artist matches neither.
    QTest::newRow("across title and artist") << "abc.wav zed" << QStringList{};
    QTest::newRow("no info row, by its title") << "ohne" << QStringList{"über ohne.mp3"};
}

// Texts the gram table finds, exactly as the scan of the folded texts did.
void TestColumns::gramFilter() {
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    TempFolder folder;
    seed({{"abc.wav", 10, 1000, "WAV", "Zed", "Jazz"},
          {"Straße.mp3", 10, 1000, "MP3", "Die Ärzte", "Zed.abc"},
          {"東京タワー.mp3", 10, 1000, "MP3", "さくら"},
          {"über ohne.mp3"}});
    auto w = makeWindow();
    openList(*w);
    typeFilter(*w, filter);
    QCOMPARE(titles(*w), expected);
    QVERIFY2(
        w->statusLine->text().startsWith(QStringLiteral("%1 of 4 titles").arg(expected.size())),
        qPrintable(w->statusLine->text()));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestColumns::gramsFollowInfoRows_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("commit");
    QTest::addColumn<QStringList>("erste");  // what finds the old text
    QTest::addColumn<QStringList>("zweite"); // what finds the new text
    QTest::addColumn<QString>("gramsOf");    // the folded text whose grams row 1 has
    const QString rename = "UPDATE TEST SET MP3TITLE = 'Zweite.mp3';"
                           "UPDATE TEST_INFO SET SORT_TITLE = 'zweite.mp3', FOLDED = "
                           "'zweite.mp3\nanna'";
    QTest::newRow("rename") << rename << true << QStringList{} << QStringList{"Zweite.mp3"}
                            << "zweite.mp3\nanna";
    QTest::newRow("rename rolled back")
        << rename << false << QStringList{"Erste.mp3"} << QStringList{} << "erste.mp3\nanna";
    QTest::newRow("delete") << "DELETE FROM TEST_INFO;DELETE FROM TEST" << true << QStringList{}
                            << QStringList{} << QString();
    QTest::newRow("delete rolled back")
        << "DELETE FROM TEST_INFO;DELETE FROM TEST" << false << QStringList{"Erste.mp3"}
        << QStringList{} << "erste.mp3\nanna";
}

// The triggers keep the grams in step with every change of an info row, and with its undoing.
void TestColumns::gramsFollowInfoRows() {
    QFETCH(QString, change);
    QFETCH(bool, commit);
    QFETCH(QStringList, erste);
    QFETCH(QStringList, zweite);
    QFETCH(QString, gramsOf);
    TempFolder folder;
    seed({{"Erste.mp3", 10, 1000, "MP3", "Anna"}});
    {
        Database db;
        db.connection.connect();
        for (const QString& statement : change.split(';'))
            db.transaction.executeImmediate(statement);
        if (commit)
            db.transaction.commit();
        else
            db.transaction.rollback();
        QVERIFY(gramsAre(
            db, 1, gramsOf.isNull() ? std::vector<QByteArray>{} : db::listsql::grams(gramsOf)));
    }
    auto w = makeWindow();
    openList(*w);
    typeFilter(*w, "ERSTE");
    QCOMPARE(titles(*w), erste);
    typeFilter(*w, "zweite");
    QCOMPARE(titles(*w), zweite);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// A database whose info table was made before the grams: the first open adds them, with the
// grams of the rows already there.
void TestColumns::gramsAddedToOlderInfoTable() {
    TempFolder folder;
    seed({{"Café.mp3", 10, 1000, "MP3", "Édith Piaf"}, {"plain.mp3", 10, 1000, "MP3", "Nobody"}},
         true, false);
    {
        Database db;
        db.connection.connect();
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = "
                           "'TEST_GRAMS'"),
                 0);
    }
    auto w = makeWindow();
    openList(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    typeFilter(*w, "EDITH");
    QCOMPARE(titles(*w), QStringList{"Café.mp3"});
    typeFilter(*w, "body");
    QCOMPARE(titles(*w), QStringList{"plain.mp3"});
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    Database db;
    db.connection.connect();
    QVERIFY(
        gramsAre(db, 1, db::listsql::grams(db::info::foldedColumn("Café.mp3", "Édith Piaf", {}))));
    QVERIFY(gramsAre(db, 2, db::listsql::grams(db::info::foldedColumn("plain.mp3", "Nobody", {}))));
}

// Every title had its info row when the status line counted; one another program stores
// afterwards without one is still found by its title.
void TestColumns::fileWithoutInfoAfterTheCount() {
    TempFolder folder;
    seed({{"alpha.mp3", 10, 1000, "MP3", "Zed"}});
    auto w = makeWindow();
    openList(*w);
    QVERIFY2(w->statusLine->text().startsWith(QStringLiteral("1 title")),
             qPrintable(w->statusLine->text()));
    {
        Database db;
        db.connection.connect();
        db.query.open();
        db.insertTitle("alphabet.mp3");
        db.transaction.commit();
    }
    typeFilter(*w, "alpha");
    QCOMPARE(titles(*w), (QStringList{"alpha.mp3", "alphabet.mp3"}));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

QTEST_MAIN(TestColumns)
#include "tst_columns.moc"
