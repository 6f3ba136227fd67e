// Storing a big file: the window's path beside dd with synchronous writes and Qt's QIBASE driver.

#include "BenchUtil.h"
#include "Drivers.h"

#include "db/Error.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace bench;

namespace {

constexpr int kChildTimeout = 540;
constexpr double kRssLimitMiB = 48;
constexpr double kStallLimitMs = 50;

Figures create(const QStringList& args) {
    return createWithWindow(args.value(0));
}

Figures storeOurs(const QStringList& args) {
    return storeWithWindow(args.value(0), args.value(1));
}

// The whole file in one QByteArray bound to the INSERT: what the driver offers for a BLOB.
Figures storeQt(const QStringList& args) {
    Figures figures;
    {
        QSqlDatabase db = openQtDatabase(args.value(0));
        const QString path = args.value(1);
        const qint64 rssBefore = currentRssKiB();
        QElapsedTimer clock;
        clock.start();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw db::Error(QStringLiteral("cannot open ") + path);
        const QByteArray bytes = file.readAll();
        if (!db.transaction()) throw db::Error(db.lastError().text());
        {
            QSqlQuery insert(db);
            if (!insert.prepare(
                    QStringLiteral("INSERT INTO TEST (ID, MP3TITLE, MP3FILE) VALUES (?, ?, ?)")))
                throw db::Error(insert.lastError().text());
            insert.addBindValue(1);
            insert.addBindValue(QFileInfo(path).fileName());
            insert.addBindValue(bytes);
            if (!insert.exec()) throw db::Error(insert.lastError().text());
        }
        if (!db.commit()) throw db::Error(db.lastError().text());
        const qint64 elapsed = clock.nsecsElapsed();
        const qint64 hwm = peakRssKiB();
        QSqlQuery check(QStringLiteral("SELECT OCTET_LENGTH(MP3FILE) FROM TEST"), db);
        const qint64 stored = check.next() ? check.value(0).toLongLong() : -1;
        figures = {{QStringLiteral("seconds"), QString::number(elapsed / 1e9, 'f', 4)},
                   {QStringLiteral("rss_before_kib"), QString::number(rssBefore)},
                   {QStringLiteral("hwm_kib"), QString::number(hwm)},
                   {QStringLiteral("stored"), QString::number(stored)}};
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return figures;
}

// One measurement's figures, without "seconds" when it broke or stored the wrong length.
Figures checked(Figures figures, qint64 size) {
    if (figures.value(QStringLiteral("stored")).toLongLong() != size)
        figures.remove(QStringLiteral("seconds"));
    return figures;
}

Figures measureOurs(const QTemporaryDir& base, const QString& source, qint64 size) {
    const QString folder = base.filePath(QStringLiteral("ours"));
    QDir().mkpath(folder);
    // The database is made once beforehand, as for the Qt path: the first-run creation is not
    // part of a store.
    Figures f;
    if (!runChild({QStringLiteral("create"), folder}, kChildTimeout).isEmpty()) {
        ::sync();
        f = runChild({QStringLiteral("store-ours"), folder, source}, kChildTimeout);
    }
    QDir(folder).removeRecursively();
    return checked(f, size);
}

Figures measureDd(const QTemporaryDir& base, const QString& source, qint64 size) {
    const QString out = base.filePath(QStringLiteral("dd.out"));
    ::sync();
    const double seconds = timeCommand(QStringLiteral("dd"),
                                       {QStringLiteral("if=") + source, QStringLiteral("of=") + out,
                                        QStringLiteral("bs=4096"), QStringLiteral("oflag=dsync")},
                                       kChildTimeout);
    Figures f{{QStringLiteral("stored"), QString::number(QFileInfo(out).size())}};
    if (seconds >= 0) f.insert(QStringLiteral("seconds"), QString::number(seconds, 'f', 4));
    QFile::remove(out);
    return checked(f, size);
}

Figures measureQt(const QTemporaryDir& base, const QString& source, qint64 size) {
    const QString folder = base.filePath(QStringLiteral("qt"));
    QDir().mkpath(folder);
    Figures f;
    if (!runChild({QStringLiteral("create"), folder}, kChildTimeout).isEmpty()) {
        ::sync();
        f = runChild({QStringLiteral("store-qt"), folder, source}, kChildTimeout);
    }
    QDir(folder).removeRecursively();
    return checked(f, size);
}

int parent(bool quick) {
    const QList<qint64> sizes = fileSizes(quick);
    const int runs = repeats(2);
    const std::unique_ptr<QTemporaryDir> baseFolder = benchFolder("bench_store", runs, quick);
    if (!baseFolder) return 1;
    const QTemporaryDir& base = *baseFolder;

    bool failed = false;
    QMap<qint64, QList<Row>> results;
    const QStringList worst{QStringLiteral("stall_ms"), QStringLiteral("hwm_kib"),
                            QStringLiteral("rss_before_kib")};
    for (qint64 size : sizes) {
        const QString source = base.filePath(QStringLiteral("source-%1.bin").arg(size >> 20));
        makeFile(source, size, quint64(size) * 2654435761u);
        // In turns, so that a busy moment of the disk falls on every path alike.
        QList<Figures> ours, dd, qt;
        for (int i = 0; i < runs; ++i) {
            ours << measureOurs(base, source, size);
            dd << measureDd(base, source, size);
            qt << measureQt(base, source, size);
        }
        QFile::remove(source);
        results[size] = rowsOf({{QStringLiteral("window (btn_TestItClick + commit)"), ours},
                                {QStringLiteral("dd bs=4096 oflag=dsync"), dd},
                                {QStringLiteral("QIBASE (whole QByteArray)"), qt}},
                               worst, failed);
        std::printf("  %s done\n", qPrintable(mib(size)));
        std::fflush(stdout);
    }

    std::printf("\n");
    Table table({QStringLiteral("size"), QStringLiteral("path"), QStringLiteral("seconds"),
                 QStringLiteral("MB/s"), QStringLiteral("RSS before MiB"),
                 QStringLiteral("peak RSS MiB"), QStringLiteral("max stall ms"),
                 QStringLiteral("commit ms"), QStringLiteral("runs s")},
                2);
    for (qint64 size : sizes)
        for (const Row& r : results[size]) {
            const auto value = [&](const char* key) {
                return r.figures.value(QLatin1String(key), QStringLiteral("-"));
            };
            table.add(
                {mib(size), r.path,
                 r.seconds < 0 ? QStringLiteral("FAILED") : QString::number(r.seconds, 'f', 2),
                 rate(size, r.seconds), kibAsMib(value("rss_before_kib")),
                 kibAsMib(value("hwm_kib")), value("stall_ms"), value("commit_ms"), value("runs")});
        }
    table.print();
    std::printf("MB/s = 10^6 bytes per second over the whole store (file read, BLOB, commit), of\n"
                "the fastest run; stall and RSS are the worst over all runs.\n");

    std::printf("\ntargets:\n");
    for (qint64 size : sizes) {
        const Row& ours = results[size][0];
        const Row& dd = results[size][1];
        const Row& qt = results[size][2];
        const double oursRate = ours.seconds > 0 ? size / ours.seconds : 0;
        const double ddRate = dd.seconds > 0 ? size / dd.seconds : 0;
        const double qtRate = qt.seconds > 0 ? size / qt.seconds : 0;
        const double stall =
            ours.figures.value(QStringLiteral("stall_ms"), QStringLiteral("1e9")).toDouble();
        std::printf("  %s: ours >= 0.9 of dd (%.2f of dd): %s\n", qPrintable(mib(size)),
                    ddRate > 0 ? oursRate / ddRate : 0.0,
                    qPrintable(verdict(ddRate > 0 && oursRate >= 0.9 * ddRate)));
        std::printf("  %s: ours no slower than QIBASE (%.2f of QIBASE): %s\n",
                    qPrintable(mib(size)), qtRate > 0 ? oursRate / qtRate : 0.0,
                    qPrintable(verdict(qtRate > 0 && oursRate >= qtRate)));
        std::printf("  %s: no stall > %.0f ms (%.1f ms): %s\n", qPrintable(mib(size)),
                    kStallLimitMs, stall, qPrintable(verdict(stall <= kStallLimitMs)));
    }
    const qint64 largest = sizes.last();
    const double peak = results[largest][0]
                            .figures.value(QStringLiteral("hwm_kib"), QStringLiteral("1e9"))
                            .toDouble() /
                        1024;
    const double before = results[largest][0]
                              .figures.value(QStringLiteral("rss_before_kib"), QStringLiteral("0"))
                              .toDouble() /
                          1024;
    std::printf("  %s: ours peak RSS < %.0f MiB (%.1f MiB, of which %.1f MiB were there before the "
                "store began): %s\n",
                qPrintable(mib(largest)), kRssLimitMiB, peak, before,
                qPrintable(verdict(peak < kRssLimitMiB)));
    if (failed) std::printf("some measurement FAILED (see above)\n");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
        const QString mode = QString::fromUtf8(argv[2]);
        if (mode == QLatin1String("create")) return runChildMode(argc, argv, true, true, create);
        if (mode == QLatin1String("store-ours"))
            return runChildMode(argc, argv, true, true, storeOurs);
        if (mode == QLatin1String("store-qt"))
            return runChildMode(argc, argv, false, false, storeQt);
        std::fprintf(stderr, "unknown mode %s\n", argv[2]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    return parent(quickMode(argc, argv));
}
