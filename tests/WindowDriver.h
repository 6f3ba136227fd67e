#pragma once

#include "db/Settings.h"
#include "db/Transfer.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// Drives the real window the way a user would, with the dialogs answered by the test.

// Error boxes and beeps, kept for the test instead of shown and sounded while the object lives.
// A suite inherits it (after QObject) so that its cases read errors and beeps as its own; the
// hooks go before the suite's own members are made and stay until they are gone.
struct CaughtFeedback {
    QStringList errors;
    int beeps = 0;

    CaughtFeedback() {
        ui::setErrorBoxHook([this](const QString& text) { errors << text; });
        ui::setBeepHook([this] { ++beeps; });
    }
    ~CaughtFeedback() {
        ui::setErrorBoxHook({});
        ui::setBeepHook({});
    }
    CaughtFeedback(const CaughtFeedback&) = delete;
    CaughtFeedback& operator=(const CaughtFeedback&) = delete;
};

// A window whose close question, if it is asked unexpectedly, answers Cancel and says so.
inline std::unique_ptr<TfrmSonacrate> makeWindow(const db::Settings& settings = {}) {
    auto w = std::make_unique<TfrmSonacrate>(settings);
    // Only the playback tests want the media back end.
    w->preloadPlayer = false;
    // Nor the backfill, which would read the database whenever the window is idle.
    w->backfillInfo = false;
    w->askKeepFiles = [] {
        qWarning("unexpected question");
        return QMessageBox::Cancel;
    };
    return w;
}

// Runs the event loop until every job the window sent has ended.
inline void waitIdle(TfrmSonacrate& w) {
    while (w.isWorking())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
}

// Activates the window as the window system does and waits until the list is open (or the
// open failed).
inline void openList(TfrmSonacrate& w) {
    w.FormActivate();
    waitIdle(w);
}

// Fetches every row into the list, as scrolling to its end does.
inline void fetchAllRows(TfrmSonacrate& w) {
    w.dsMP3.fetchAll();
    waitIdle(w);
}

// The list's row titled so, after a fetch of all; -1 when none.
inline int rowTitled(TfrmSonacrate& w, const QString& title) {
    fetchAllRows(w);
    for (int r = 0; r < w.dsMP3.rowCount(); ++r)
        if (w.dsMP3.rows().title(r) == title) return r;
    return -1;
}

inline qint64 idTitled(TfrmSonacrate& w, const QString& title) {
    return w.dsMP3.idAt(rowTitled(w, title));
}

// Clicks "Load it from disk", picks the file in the open dialog and waits for the store.
inline void store(TfrmSonacrate& w, const QString& path) {
    w.chooseFileToStore = [path] { return path; };
    w.btn_TestIt->click();
    waitIdle(w);
}

// Clicks "Close" (or, while busy, "Cancel") and waits for what it started.
inline void clickClose(TfrmSonacrate& w) {
    w.btn_Cancel->click();
    waitIdle(w);
}

// Clicks "Save it to disk" on the current row and names the target; returns the suggestion.
inline QString saveCurrent(TfrmSonacrate& w, const QString& target) {
    QString suggested;
    w.chooseFileToSave = [&](const QString& s) {
        suggested = s;
        return target;
    };
    w.bbSave->click();
    waitIdle(w);
    return suggested;
}

inline void saveRow(TfrmSonacrate& w, int row, const QString& target) {
    w.dsMP3.setCurrentRow(row);
    saveCurrent(w, target);
}

// Every title the window's list holds once fetched to its end, sorted.
inline QStringList titles(TfrmSonacrate& w) {
    fetchAllRows(w);
    QStringList out;
    for (int r = 0; r < w.dsMP3.rowCount(); ++r)
        out << w.dsMP3.rows().title(r);
    out.sort();
    return out;
}

// The bytes stored in a row, written out by the program's save to a scratch file. Called
// while the window is idle, when the connection is this thread's.
inline QByteArray storedBytes(TfrmSonacrate& w, int row) {
    QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("out"));
    const auto id = w.dsMP3.rows().file(row);
    db::saveBlob(w.IB_Transaction, id, path, {}, nullptr, db::Durability::Scratch);
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ISC code an error box text starts with, or 0.
inline long codeOf(const QString& text) {
    static const QRegularExpression re("^ISC ERROR CODE:(\\d+)\r\n");
    const QRegularExpressionMatch m = re.match(text);
    return m.hasMatch() ? m.captured(1).toLong() : 0;
}
