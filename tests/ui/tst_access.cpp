// The window as someone without a mouse or without sight meets it, on a real X display: keys
// sent through XTEST (xdotool), the accessible tree as at-spi hands it to a screen reader, and
// what the widgets show measured against their own geometry (run at scale 1 and 2).
#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/UnderPulse.h"
#include "ui/Player.h"

#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>
#include <tuple>

namespace {

// Mono 16-bit PCM at 8 kHz, a quiet tone: playable and as long as asked.
QByteArray wave(int seconds) {
    const int rate = 8000;
    const quint32 bytes = quint32(seconds) * rate * 2;
    QByteArray out;
    auto put32 = [&](quint32 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    auto put16 = [&](quint16 v) {
        v = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    };
    out += "RIFF";
    put32(36 + bytes);
    out += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    out += "data";
    put32(bytes);
    // A square wave of 500 Hz.
    const qsizetype header = out.size();
    for (int i = 0; i < 16; ++i)
        put16(quint16(qint16(i < 8 ? 800 : -800)));
    const QByteArray period = out.mid(header);
    out.truncate(header);
    out += period.repeated(qsizetype(bytes) / period.size());
    return out;
}

// Runs a program to its end while this thread goes on answering the window system and at-spi.
QByteArray runAlongside(const QString& program, const QStringList& arguments, int* status) {
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    if (process.state() != QProcess::NotRunning) loop.exec();
    *status =
        process.exitStatus() == QProcess::NormalExit && process.error() != QProcess::FailedToStart
            ? process.exitCode()
            : -1;
    return process.readAllStandardOutput();
}

QString focusName() {
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QString();
}

// The accessibility events seen, for the count's announcement; the bridge still gets each.
QList<QPair<QObject*, QAccessible::Event>> g_events;
QAccessible::UpdateHandler g_bridge = nullptr;
void recordEvent(QAccessibleEvent* event) {
    g_events.append({event->object(), event->type()});
    if (g_bridge) g_bridge(event);
}

} // namespace

class TestAccess : public QObject, public CaughtFeedback {
    Q_OBJECT
public:
    QTemporaryDir media;
    const QString longTitle = QStringLiteral(
        "Alpha beginning of a very long recording title that goes on and on past any label, "
        "until the end omega.wav");

    QString made(const QString& name) const { return media.filePath(name); }

    // A shown, active window with the media stored; the first row current, none marked.
    std::unique_ptr<TfrmSonacrate> window() {
        auto w = makeWindow();
        w->show();
        if (!QTest::qWaitForWindowActive(w.get())) return nullptr;
        openList(*w);
        w->storeDropped({made("a-tone.wav"), made("b-tone.wav"), made("c-tone.wav")});
        waitIdle(*w);
        fetchAllRows(*w);
        w->IB_LookupList1->setCurrentIndex(w->dsMP3.index(0, 0));
        w->IB_LookupList1->clearSelection();
        return w;
    }
    static bool startPlaying(TfrmSonacrate& w, int row) {
        QSignalSpy audible(w.player(), &ui::Player::audible);
        w.play(w.dsMP3.idAt(row));
        return audible.wait(15000);
    }
    static QString state(TfrmSonacrate& w) {
        if (!w.player()->isPlaying()) return QStringLiteral("stopped");
        return w.player()->isPaused() ? QStringLiteral("paused") : QStringLiteral("playing");
    }

private slots:
    void initTestCase() {
        loadClient();
        for (const char* name : {"a-tone.wav", "b-tone.wav", "c-tone.wav"})
            writeFile(made(QLatin1String(name)), wave(60));
    }
    void init() { errors.clear(); }

    void keys_data();
    void keys();
    void accessibleTree_data();
    void accessibleTree();
    void nothingClipped();
    void runOfMarkedRows();
    void clickOnTheSlider();
};

void TestAccess::keys_data() {
    QTest::addColumn<QString>("keys"); // xdotool's names, one after another
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("playing"); // the current row plays before the keys
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("state");
    const auto row = [](const char* tag, const char* keys, const char* from, bool playing,
                        const char* focus, const char* state) {
        QTest::newRow(tag) << QString::fromUtf8(keys) << QString::fromUtf8(from) << playing
                           << QString::fromUtf8(focus) << QString::fromUtf8(state);
    };
    const char* list = "IB_LookupList1";
    // The reading order: Load, Save, Close, the filter, the list, the player.
    row("Tab from Load", "Tab", "btn_TestIt", false, "bbSave", "stopped");
    row("Tab from Save", "Tab", "bbSave", false, "btn_Cancel", "stopped");
    row("Tab from Close", "Tab", "btn_Cancel", false, "edFilter", "stopped");
    row("Tab from the filter", "Tab", "edFilter", false, list, "stopped");
    row("Tab leaves the list", "Tab", list, false, "btn_TestIt", "stopped");
    row("Shift+Tab leaves the list", "shift+Tab", list, false, "edFilter", "stopped");
    row("Ctrl+Tab leaves the list", "ctrl+Tab", list, false, "btn_TestIt", "stopped");
    // Previous is off outside a run of rows, so Tab skips it.
    row("Tab from the list to the player", "Tab", list, true, "btnPause", "playing");
    row("Tab from the slider back to Load", "Tab", "slPosition", true, "btn_TestIt", "playing");
    row("Space plays the current row", "space", list, false, list, "playing");
    row("Space pauses", "space", list, true, list, "paused");
    row("Space again resumes", "space space", list, true, list, "playing");
    row("Ctrl+. stops", "ctrl+period", list, true, list, "stopped");
}

// The keys go through the X server as a keyboard's would: the window's shortcuts, focus chain
// and key handling all see them.
void TestAccess::keys() {
    QFETCH(QString, keys);
    QFETCH(QString, from);
    QFETCH(bool, playing);
    QFETCH(QString, focus);
    QFETCH(QString, state);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display (run under ui/under-x11.sh)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is missing (bash .ci/deps --test)");
    TempFolder folder;
    auto w = window();
    if (!w) QSKIP("the window did not become active");
    if (playing) QVERIFY(startPlaying(*w, 0));
    auto* start = w->findChild<QWidget*>(from);
    QVERIFY(start);
    start->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(start->hasFocus());
    int status = 0;
    runAlongside(QStringLiteral("xdotool"),
                 QStringList{QStringLiteral("key"), QStringLiteral("--clearmodifiers")} +
                     keys.split(QLatin1Char(' ')),
                 &status);
    QCOMPARE(status, 0);
    QTRY_COMPARE(focusName(), focus);
    QTRY_COMPARE(TestAccess::state(*w), state);
    // A second look once all keys are surely in: nothing moved on past it.
    runAlongside(QStringLiteral("xdotool"), {QStringLiteral("sleep"), QStringLiteral("0.2")},
                 &status);
    QCoreApplication::processEvents();
    QCOMPARE(focusName(), focus);
    QCOMPARE(TestAccess::state(*w), state);
    QCOMPARE(w->dsMP3.currentRow(), 0);
    QCOMPARE(beeps, 0);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestAccess::accessibleTree_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("name");
    const auto row = [](const char* tag, const char* role, const char* name) {
        QTest::newRow(tag) << QString::fromUtf8(role) << QString::fromUtf8(name);
    };
    row("the window", "frame", "blobinserts");
    row("Load", "push button", "Load it from disk");
    row("Save", "push button", "Save it to disk");
    row("Close", "push button", "Close");
    row("filter", "text", "Filter titles");
    row("filter's clear button", "push button", "Clear the filter");
    row("match count", "label", "1 title matches");
    row("list", "table", "Stored titles");
    row("progress", "progress bar", "Progress");
    row("player", "panel", "Player");
    row("playing title", "label", "Playing b-tone.wav");
    row("Previous", "push button", "Previous");
    row("Pause", "push button", "Pause");
    row("Stop", "push button", "Stop");
    row("Next", "push button", "Next");
    row("position", "slider", "Position");
    row("playing cell", "table cell", "b-tone.wav, playing");
    row("playing row's header", "table row header", "1, current, playing");
}

// What a screen reader is told, read over at-spi from another process; the size as the cell's
// description and the count's announcement from Qt's accessibility interfaces in this one.
void TestAccess::accessibleTree() {
    QFETCH(QString, role);
    QFETCH(QString, name);
    if (!qEnvironmentVariableIsSet("BLOBINSERTS_ATSPI"))
        QSKIP("needs a session bus with at-spi (run under ui/with-atspi.sh)");
    TempFolder folder;
    auto w = window();
    if (!w) QSKIP("the window did not become active");
    g_events.clear();
    g_bridge = QAccessible::installUpdateHandler(recordEvent);
    auto restore = qScopeGuard([] { QAccessible::installUpdateHandler(g_bridge); });
    // One title left by the filter, the current one, and it plays.
    w->edFilter->setText(QStringLiteral("b-tone"));
    w->applyFilter();
    waitIdle(*w);
    QCOMPARE(w->lblMatches->text(), "1 title matches");
    bool announced = false;
    for (const auto& [object, type] : std::as_const(g_events))
        announced = announced || (object == w->lblMatches && type == QAccessible::NameChanged);
    QVERIFY2(announced, "the match count changed without a word");
    QCOMPARE(w->dsMP3.currentRow(), 0);
    QVERIFY(startPlaying(*w, 0));

    int status = 0;
    const QString dump = QString::fromUtf8(runAlongside(
        QStringLiteral("/usr/bin/python3"),
        {QFINDTESTDATA("atspi-dump.py"), QString::number(QCoreApplication::applicationPid())},
        &status));
    if (status == 77) QSKIP("python3-pyatspi is missing (bash .ci/deps --test)");
    QVERIFY2(status == 0, qPrintable(QString("at-spi dump: status %1").arg(status)));
    bool found = false;
    for (const QString& line : dump.split(QLatin1Char('\n'))) {
        const QStringList fields = line.trimmed().split(QLatin1Char('\t'));
        found = found || (fields.size() >= 2 && fields[0] == role && fields[1] == name);
    }
    QVERIFY2(found, qPrintable("no " + role + " \"" + name + "\" in\n" + dump));

    // The size the tooltip shows is the cell's description.
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(w->IB_LookupList1);
    QVERIFY(table && table->tableInterface());
    QAccessibleInterface* cell = table->tableInterface()->cellAt(0, 0);
    QVERIFY(cell);
    QTRY_COMPARE(cell->text(QAccessible::Description),
                 ui::TitleModel::sizeText(QFileInfo(made("b-tone.wav")).size()));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// At the window's smallest size, which is its first: each text fits its widget, cut where it
// must be with the whole of it at hand, and no title moves when playback starts or ends.
void TestAccess::nothingClipped() {
    TempFolder folder;
    auto w = window();
    if (!w) QSKIP("the window did not become active");
    QCOMPARE(w->size(), w->minimumSize());
    QHeaderView* header = w->IB_LookupList1->verticalHeader();
    const int headerWidth = header->width();
    const QRect listAlone = w->IB_LookupList1->geometry();
    auto fits = [](const QWidget* widget, const QString& text, int margin = 0) {
        return widget->fontMetrics().horizontalAdvance(text) + margin <=
               widget->contentsRect().width();
    };

    // The progress of a store of a long name: one line, the name cut, the percentage whole.
    writeFile(made(longTitle), wave(600));
    w->progressDelayMs = 0;
    QStringList progress;
    QRect progressAlone;
    const auto conn = connect(&w->jobs(), &ui::JobController::progressChanged, w.get(), [&] {
        progress << w->pbProgress->text();
        progressAlone = w->pbProgress->geometry();
    });
    w->storeDropped({made(longTitle)});
    waitIdle(*w);
    if (progress.isEmpty()) QSKIP("the store ended before it showed progress");
    disconnect(conn);
    for (const QString& text : std::as_const(progress)) {
        QVERIFY2(fits(w->pbProgress, text, 8), qPrintable(text));
        QVERIFY2(text.endsWith(QLatin1Char('%')) && !text.contains(QLatin1Char('\n')),
                 qPrintable(text));
    }

    // The playing title, cut in its middle, whole in its tooltip.
    const int row = rowTitled(*w, longTitle);
    QVERIFY(row >= 0);
    QVERIFY(startPlaying(*w, row));
    QCOMPARE(header->width(), headerWidth);
    const QString shown = w->lblPlaying->text();
    QVERIFY2(fits(w->lblPlaying, shown), qPrintable(shown));
    QVERIFY2(shown.startsWith(QStringLiteral("Alpha")) &&
                 shown.endsWith(QStringLiteral("omega.wav")),
             qPrintable(shown));
    QCOMPARE(w->lblPlaying->toolTip(), longTitle);
    QCOMPARE(w->IB_LookupList1->geometry(), listAlone);
    // The time has room for a track of ten hours; the buttons for their captions.
    QVERIFY(fits(w->lblTime, QStringLiteral("10:00:00 / 10:00:00")));
    QVERIFY(fits(w->lblTime, w->lblTime->text()));
    QVERIFY(fits(w->btnPause, QStringLiteral("Resume"), 8));
    for (QWidget* control : w->transport->findChildren<QWidget*>())
        QVERIFY2(w->transport->rect().contains(control->geometry()),
                 qPrintable(control->objectName()));
    QVERIFY(w->rect().contains(w->transport->geometry()));

    // A store while it plays: the progress bar and the whole row at once, clear of each other
    // and of every other control, the list included, each text fitting as above.
    QTRY_VERIFY_WITH_TIMEOUT(!w->jobs().has<ui::CopyToPlayJob>(), 30000);
    const QString second = QStringLiteral("Second ") + longTitle;
    writeFile(made(second), wave(600));
    w->storeDropped({made(second)});
    const auto named = [&] {
        return w->pbProgress->isVisible() && w->pbProgress->text().startsWith("Second");
    };
    while (w->isWorking() && !named())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (!named()) QSKIP("the second store ended before it showed its progress");
    QVERIFY(w->player()->isPlaying());
    const QList<QWidget*> band{w->pbProgress, w->lblPlaying, w->btnPrevious, w->btnPause,
                               w->btnStop,    w->btnNext,    w->slPosition,  w->lblTime};
    QList<QWidget*> others;
    for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible() && child != w->pbProgress && child != w->transport) others << child;
    QVERIFY(others.contains(w->IB_LookupList1));
    const auto placed = [&](const QWidget* widget) {
        return QRect(widget->mapTo(w.get(), QPoint()), widget->size());
    };
    for (QWidget* widget : band) {
        const QByteArray name = widget->objectName().toUtf8();
        QVERIFY2(widget->isVisible() && !widget->size().isEmpty(), name);
        QVERIFY2(w->rect().contains(placed(widget)), name);
        for (QWidget* other : band + others)
            QVERIFY2(other == widget || !placed(widget).intersects(placed(other)),
                     qPrintable(widget->objectName() + " overlaps " + other->objectName()));
    }
    const QString during = w->pbProgress->text();
    QVERIFY2(fits(w->pbProgress, during, 8), qPrintable(during));
    QVERIFY2(during.endsWith(QLatin1Char('%')), qPrintable(during));
    QVERIFY2(fits(w->lblPlaying, w->lblPlaying->text()), qPrintable(w->lblPlaying->text()));
    QVERIFY(fits(w->lblTime, w->lblTime->text()));
    QVERIFY(fits(w->btnPause, QStringLiteral("Resume"), 8));
    // Once nothing plays the bar is back in its place, its name cut again to fit it.
    w->stopPlaying();
    QVERIFY(w->transport->isHidden());
    QCOMPARE(w->pbProgress->geometry(), progressAlone);
    QCOMPARE(w->IB_LookupList1->geometry(), listAlone);
    QVERIFY2(fits(w->pbProgress, w->pbProgress->text(), 8), qPrintable(w->pbProgress->text()));
    waitIdle(*w);
    QCOMPARE(header->width(), headerWidth);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// Space on marked rows plays them in order; Next and Previous move within the run, which the
// row counts ("2 of 3"), and any row's menu can stop it.
void TestAccess::runOfMarkedRows() {
    TempFolder folder;
    auto w = window();
    if (!w) QSKIP("the window did not become active");
    w->IB_LookupList1->selectAll();
    QSignalSpy audible(w->player(), &ui::Player::audible);
    w->actPlayPause->trigger();
    QVERIFY(audible.wait(15000));
    const auto playing = [&] { return w->dsMP3.titleOf(w->player()->playingRow()); };
    QCOMPARE(playing(), "a-tone.wav");
    QCOMPARE(w->lblPlaying->toolTip(), "1 of 3: a-tone.wav");
    QVERIFY(!w->btnPrevious->isEnabled());
    QVERIFY(w->btnNext->isEnabled());
    for (auto [button, title, shown] :
         {std::tuple{w->btnNext, "b-tone.wav", "2 of 3: b-tone.wav"},
          std::tuple{w->btnNext, "c-tone.wav", "3 of 3: c-tone.wav"},
          std::tuple{w->btnPrevious, "b-tone.wav", "2 of 3: b-tone.wav"}}) {
        button->click();
        QVERIFY(audible.wait(15000));
        QCOMPARE(playing(), QString::fromUtf8(title));
        QCOMPARE(w->lblPlaying->toolTip(), QString::fromUtf8(shown));
        QVERIFY(w->btnPrevious->isEnabled());
    }
    // "Stop" from the menu of a row that does not play ends the run.
    std::unique_ptr<QMenu> menu(w->IB_LookupList1->makeContextMenu(0, w.get()));
    QAction* stop = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QLatin1String("Stop")) stop = action;
    QVERIFY(stop);
    stop->trigger();
    QVERIFY(!w->player()->isPlaying());
    QVERIFY(w->transport->isHidden());
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// A click on the groove goes to the point clicked, not a page towards it.
void TestAccess::clickOnTheSlider() {
    TempFolder folder;
    auto w = window();
    if (!w) QSKIP("the window did not become active");
    QVERIFY(startPlaying(*w, 0));
    QTRY_COMPARE_WITH_TIMEOUT(w->slPosition->maximum(), 60000, 15000);
    w->player()->pause();
    QSlider* slider = w->slPosition;
    QTest::mouseClick(slider, Qt::LeftButton, {},
                      QPoint(slider->width() * 9 / 10, slider->height() / 2));
    QVERIFY2(slider->value() > 48000, qPrintable(QString::number(slider->value())));
    QTRY_VERIFY2_WITH_TIMEOUT(qAbs(w->player()->position() - slider->value()) < 300,
                              qPrintable(QString::number(w->player()->position())), 15000);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

int main(int argc, char* argv[]) {
    if (!underPrivateSoundServer(BLOBINSERTS_WITH_PULSE, argc, argv)) return 1;
    QApplication app(argc, argv);
    TestAccess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_access.moc"
