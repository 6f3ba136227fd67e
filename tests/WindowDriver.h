#pragma once

#include "db/Settings.h"
#include "db/Transfer.h"
#include "ui/FRM_BlobInserts.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

// Drives the real window the way a user would, with the dialogs answered by the test.

// A window whose close question, if it is asked unexpectedly, answers Cancel and says so.
inline std::unique_ptr<TfrmSonacrate> makeWindow(const db::Settings& settings = {}) {
    auto w = std::make_unique<TfrmSonacrate>(settings);
    // Only the playback tests want the media back end.
    w->preloadPlayer = false;
    w->askKeepFiles = [] {
        qWarning("unexpected question");
        return QMessageBox::Cancel;
    };
    return w;
}

// Runs the event loop until the window's store, save or commit has ended.
inline void waitIdle(TfrmSonacrate& w) {
    while (w.isBusy())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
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
    w.qmp3.setCurrentRow(row);
    saveCurrent(w, target);
}

// Every title the window's query holds, sorted.
inline QStringList titles(TfrmSonacrate& w) {
    w.qmp3.fetchAll();
    QStringList out;
    for (int r = 0; r < w.qmp3.rowCount(); ++r)
        out << w.qmp3.value(r, w.qmp3.columnIndex(db::storedfile::title)).toString();
    out.sort();
    return out;
}

// The bytes stored in a row, written out by the program's save to a scratch file.
inline QByteArray storedBytes(TfrmSonacrate& w, int row) {
    QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("out"));
    const auto id = w.qmp3.blobId(row, w.qmp3.columnIndex(db::storedfile::file));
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
