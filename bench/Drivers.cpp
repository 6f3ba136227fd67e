/*
 * Runs the window's own code inside a benchmark child: creating the database, storing one file
 * through the button handler, and opening the same database through Qt's QIBASE driver as
 * connection "bench". Each window driver first makes the given folder the working directory, then
 * builds and activates the window. storeWithWindow times the store and the commit separately,
 * measures event-loop stalls with a 10 ms timer that records only while the store runs, and reads
 * the new row back after the clock has stopped.
 */
#include "Drivers.h"

#include "db/Blob.h"
#include "db/Error.h"
#include "ui/FRM_BlobInserts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlError>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace bench {

namespace row = db::storedfile;

Figures createWithWindow(const QString& folder) {
    QDir::setCurrent(folder);
    TfrmSonacrate w{db::Settings{}};
    w.FormActivate();
    // The commit ends the transaction that activation used, so the created database is kept when
    // the child exits.
    w.IB_Transaction.commit();
    return {{QStringLiteral("created"), QStringLiteral("1")}};
}

Figures storeWithWindow(const QString& folder, const QString& file) {
    QDir::setCurrent(folder);
    TfrmSonacrate w{db::Settings{}};
    w.FormActivate();
    w.show();
    // Settle the first paint (fonts, layout) before the clock: a user never stores before it.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // Replaces the file dialog, so the button handler gets this path without any user input.
    w.chooseFileToStore = [&] { return file; };

    // The timer ticks only when the store lets events through; its gaps are the stalls.
    QElapsedTimer clock;
    qint64 lastTick = 0, longestGap = 0;
    bool storing = false;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Ticks outside the store are ignored, so lastTick stays 0 until the first tick after the
        // clock starts.
        if (!storing) return;
        const qint64 now = clock.nsecsElapsed();
        // 20000000 ns is 20 ms: only gaps of twice the timer interval or more are traced.
        if (qEnvironmentVariableIsSet("BENCH_TRACE") && now - lastTick > 20000000)
            std::fprintf(stderr, "gap %.1f ms ending at %.1f ms\n", (now - lastTick) / 1e6,
                         now / 1e6);
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });
    ticker.start();

    const qint64 rssBefore = currentRssKiB();
    clock.start();
    storing = true;
    w.btn_TestItClick();
    const qint64 stored = clock.nsecsElapsed();
    storing = false;
    // The gap still open when the handler returns counts too. A store that never yields would
    // otherwise report 0: with no tick at all, lastTick is 0, so a 900 ms store gives a stall of
    // 900 ms.
    longestGap = std::max(longestGap, stored - lastTick);
    w.IB_Transaction.commit();
    const qint64 committed = clock.nsecsElapsed();
    // The peak is read after the commit, so it covers both the store and the commit.
    const qint64 hwm = peakRssKiB();

    // Read back outside the clock: the row's ID and the length its BLOB holds.
    w.FormActivate();
    w.qmp3.fetchAll();
    // The stored row is taken to be the last one fetched.
    if (w.qmp3.rowCount() < 1) throw db::Error(QStringLiteral("the stored row is missing"));
    const int last = w.qmp3.rowCount() - 1;
    const auto blobId = w.qmp3.blobId(last, w.qmp3.columnIndex(QLatin1String(row::file)));
    qint64 length = 0;
    // A row without a BLOB ID leaves stored at 0.
    if (blobId) length = db::BlobReader(w.IB_Transaction, *blobId).totalLength();
    return {
        {QStringLiteral("seconds"), QString::number(committed / 1e9, 'f', 4)},
        {QStringLiteral("commit_ms"), QString::number((committed - stored) / 1e6, 'f', 1)},
        {QStringLiteral("stall_ms"), QString::number(longestGap / 1e6, 'f', 1)},
        {QStringLiteral("rss_before_kib"), QString::number(rssBefore)},
        {QStringLiteral("hwm_kib"), QString::number(hwm)},
        {QStringLiteral("stored"), QString::number(length)},
        {QStringLiteral("id"),
         w.qmp3.value(last, w.qmp3.columnIndex(QLatin1String(row::id))).toString()},
    };
}

QSqlDatabase openQtDatabase(const QString& folder) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), QStringLiteral("bench"));
    db.setDatabaseName(QDir(folder).absoluteFilePath(QStringLiteral("test.gdb")));
    db.setUserName(QStringLiteral("SYSDBA"));
    db.setPassword(QStringLiteral("masterkey"));
    // Throws rather than returning a closed connection, so the child mode ends with the driver's
    // error text.
    if (!db.open()) throw db::Error(QStringLiteral("QIBASE open: ") + db.lastError().text());
    return db;
}

} // namespace bench
