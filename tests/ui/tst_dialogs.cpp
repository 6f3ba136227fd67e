#include "TestSupport.h"
#include "WindowDriver.h"
#include "db/Settings.h"
#include "ui/Feedback.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <functional>

// The real file dialogs, typed into as a user does. Runs offscreen and under a real X server
// with a window manager, where a dialog's completion popup can outlive it.
class TestDialogs : public QObject, public CaughtFeedback {
    Q_OBJECT
public:
    // Answers the next file dialog once it is shown: `act` gets its name field.
    static void whenDialogShows(std::function<void(QFileDialog&, QLineEdit&)> act) {
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, act] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name) return;
            timer->deleteLater();
            timer->stop();
            act(*dialog, *name);
        });
        timer->start(20);
    }

    // Puts text into the name field in one edit and presses Return at once, as after a paste.
    static void typeAndReturn(QFileDialog& dialog, QLineEdit& name, const QString& text) {
        dialog.setDirectory(QFileInfo(text).absolutePath());
        QTest::qWait(200); // the folder's listing fills in
        name.setFocus();
        name.selectAll();
        name.insert(QFileInfo(text).fileName()); // as a paste over the suggestion: one edit
        // A completion popup may take the first Return; the user then presses it again.
        for (int i = 0; i < 3 && dialog.isVisible(); ++i) {
            QCompleter* completer = name.completer();
            QWidget* popup = completer ? completer->popup() : nullptr;
            QTest::keyClick(popup && popup->isVisible() ? popup : static_cast<QWidget*>(&name),
                            Qt::Key_Return);
        }
        if (dialog.isVisible()) dialog.reject(); // the caller sees that nothing was chosen
    }

    // Top-level widgets still on screen besides the window: a stray popup takes the keyboard.
    static QStringList leftOnScreen(QWidget* window) {
        QStringList left;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget != window && widget->isVisible())
                left << QString::fromLatin1(widget->metaObject()->className());
        return left;
    }

private slots:
    void initTestCase() { loadClient(); }
    void init() { errors.clear(); }

    void nothingLeftAfterTypedPath_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("open dialog") << false;
        QTest::newRow("save dialog") << true;
    }

    // Shown twice, each time a path typed and Return pressed at once: afterwards nothing but the
    // window is on screen.
    void nothingLeftAfterTypedPath() {
        QFETCH(bool, save);
        TempFolder folder;
        writeFile("alpha.mp3", randomBytes(3000, 1));
        writeFile("alpine.mp3", randomBytes(4000, 2));
        auto w = std::make_unique<TfrmSonacrate>(); // the window's own dialogs
        w->preloadPlayer = false;
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        if (save) {
            const auto dialog = w->chooseFileToStore;
            w->chooseFileToStore = [&] { return folder.file("alpha.mp3"); };
            w->btn_TestIt->click();
            waitIdle(*w);
            w->chooseFileToStore = dialog;
        }
        for (int round = 0; round < 2; ++round) {
            const QString target = folder.file(save ? QStringLiteral("alpha-%1.mp3").arg(round)
                                                    : QStringLiteral("alpine.mp3"));
            whenDialogShows(
                [&](QFileDialog& dialog, QLineEdit& name) { typeAndReturn(dialog, name, target); });
            (save ? w->bbSave : w->btn_TestIt)->click();
            waitIdle(*w);
            QVERIFY(!QApplication::activeModalWidget());
            QTest::qWait(200); // a popup left behind would show by now
            QVERIFY2(leftOnScreen(w.get()).isEmpty(), qPrintable(leftOnScreen(w.get()).join(' ')));
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
            if (save) QCOMPARE(readFile(target), readFile("alpha.mp3"));
        }
        QCOMPARE(titles(*w).size(), save ? 1 : 2);
        w->IB_Transaction.rollback();
    }

    // A row whose title is empty suggests an empty name, not the name the last save chose; the
    // dialog opens where the last one chose its file.
    void suggestionsFollowTheRow() {
        TempFolder folder;
        QVERIFY(QDir().mkdir("saved"));
        writeFile("a.mp3", randomBytes(3000, 1));
        writeFile("   ", randomBytes(4000, 2));
        auto w = std::make_unique<TfrmSonacrate>();
        w->preloadPlayer = false;
        openList(*w);
        const auto dialog = w->chooseFileToStore;
        for (const char* name : {"a.mp3", "   "}) {
            w->chooseFileToStore = [&] { return folder.file(name); };
            w->btn_TestIt->click();
            waitIdle(*w);
        }
        w->chooseFileToStore = dialog;
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QString shown, folderShown;
        w->dsMP3.setCurrentRow(rowTitled(*w, "a.mp3"));
        whenDialogShows([&](QFileDialog& d, QLineEdit& name) {
            shown = name.text();
            typeAndReturn(d, name, folder.file("saved/copy.mp3"));
        });
        w->bbSave->click();
        waitIdle(*w);
        QCOMPARE(shown, QStringLiteral("a.mp3"));
        QCOMPARE(readFile("saved/copy.mp3"), readFile("a.mp3"));

        w->dsMP3.setCurrentRow(rowTitled(*w, ""));
        whenDialogShows([&](QFileDialog& d, QLineEdit& name) {
            shown = name.text();
            folderShown = d.directory().absolutePath();
            d.reject();
        });
        w->bbSave->click();
        waitIdle(*w);
        QCOMPARE(shown, QString());
        QCOMPARE(folderShown, folder.file("saved"));
        QVERIFY(errors.isEmpty());
        w->IB_Transaction.rollback();
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
