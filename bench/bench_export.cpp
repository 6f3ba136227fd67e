// Saving many stored rows into a folder: the run (db::exportBlobs, each file synced) beside the
// same rows saved one by one through db::saveBlob.

#include "BenchUtil.h"

#include "db/Client.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/FileNames.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Transfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <unistd.h>

using namespace bench;

namespace {

namespace row = db::storedfile;

// The program's components without the window, on the folder's test.gdb.
struct Components {
    db::Connection connection;
    db::Transaction transaction{connection};
    db::Script script{connection, transaction};
    db::Query query{transaction};

    explicit Components(const QString& folder) {
        QDir::setCurrent(folder);
        connection.setParams(db::Settings{}.connectionParams());
        connection.beforeConnect = [this](db::Connection&) { script.createDatabaseIfMissing(); };
        script.setText(db::Script::creationScript());
        query.setSql(QLatin1String(row::selectSql));
        query.open();
    }

    // Every row as a save into folder, named as the window names them.
    std::vector<db::ExportItem> items(const QString& folder) {
        query.refresh();
        query.fetchAll();
        const int id = query.columnIndex(QLatin1String(row::id));
        const int title = query.columnIndex(QLatin1String(row::title));
        const int file = query.columnIndex(QLatin1String(row::file));
        std::vector<std::pair<qint64, QString>> rows;
        for (int r = 0; r < query.rowCount(); ++r)
            rows.emplace_back(query.value(r, id).toLongLong(), query.value(r, title).toString());
        const QStringList names = db::exportNames(rows);
        std::vector<db::ExportItem> out;
        for (int r = 0; r < query.rowCount(); ++r)
            out.push_back(
                {rows[size_t(r)].first, query.blobId(r, file), QDir(folder).filePath(names[r])});
        return out;
    }
};

// Seconds for the run into target.
double run(Components& c, const QString& target) {
    const std::vector<db::ExportItem> items = c.items(target);
    std::vector<db::StoreFailure> failures;
    QElapsedTimer clock;
    clock.start();
    const db::Outcome outcome =
        db::exportBlobs(c.transaction, items, {}, nullptr, db::ExistingPolicy::Replace, failures);
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (outcome != db::Outcome::Finished || !failures.empty())
        throw db::Error(QStringLiteral("the run did not save every row"));
    return seconds;
}

// Seconds for the same rows through saveBlob, one call each.
double oneByOne(Components& c, const QString& target) {
    const std::vector<db::ExportItem> items = c.items(target);
    QElapsedTimer clock;
    clock.start();
    for (const db::ExportItem& item : items)
        if (db::saveBlob(c.transaction, item.file, item.path) != db::Outcome::Finished)
            throw db::Error(QStringLiteral("a save was cancelled"));
    return clock.nsecsElapsed() / 1e9;
}

void exportBench(Session& s, int count, qint64 size) {
    const QString base = s.base().path();
    const int rounds = s.rounds;
    const QString sources = base + QStringLiteral("/files");
    const QString folder = base + QStringLiteral("/db");
    QDir().mkpath(sources);
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i)
        makeFile(QStringLiteral("%1/%2.mp3").arg(sources).arg(i, 4, 10, QLatin1Char('0')), size,
                 quint64(i) * 7919u + 3);
    {
        Components c(folder);
        // Stored once, in name order, and committed as a collection's files are.
        std::vector<db::StoreFailure> failures;
        const QStringList files = db::filesToStore({sources}, failures);
        if (db::storeFiles(c.query, files, {}, nullptr, failures) != db::Outcome::Finished ||
            !failures.empty())
            throw db::Error(QStringLiteral("could not store the files"));
        c.transaction.commit();
        if (!c.query.isOpen()) c.query.open();
        syncFile(folder + QStringLiteral("/test.gdb"));

        const qint64 total = count * size;
        QList<double> runs, singles, ratios;
        for (int round = 0; round < rounds; ++round) {
            // Alternating which goes first evens out the disk's moods.
            for (int k = 0; k < 2; ++k) {
                const bool isRun = (round + k) % 2 == 0;
                const QString target = QStringLiteral("%1/out-%2-%3").arg(base).arg(round).arg(k);
                QDir().mkpath(target);
                // Both read the database from the page cache and start on a clean disk.
                warmFile(folder + QStringLiteral("/test.gdb"));
                ::sync();
                (isRun ? runs : singles) << (isRun ? run(c, target) : oneByOne(c, target));
                if (!sameFiles(sources, target, count)) {
                    std::printf("  round %d: the %s saved something else\n", round + 1,
                                isRun ? "run" : "one-by-one loop");
                    s.fail();
                }
            }
            ratios << singles.last() / runs.last();
            std::printf("  round %d: run %.3f s, one by one %.3f s, ratio %.3f\n", round + 1,
                        runs.last(), singles.last(), ratios.last());
            std::fflush(stdout);
        }
        // Removed only now: a thousand deletions must not fall on the next measurement.
        for (int round = 0; round < rounds; ++round)
            for (int k = 0; k < 2; ++k)
                QDir(QStringLiteral("%1/out-%2-%3").arg(base).arg(round).arg(k))
                    .removeRecursively();
        // The second of a round tends to pay for the first's writes still in the disk's cache;
        // over an even number of rounds each goes first as often, and the totals even that out.
        double runTotal = 0, singleTotal = 0;
        for (int i = 0; i < rounds; ++i) {
            runTotal += runs[i];
            singleTotal += singles[i];
        }
        const double ratio = singleTotal / runTotal;
        std::printf("%d files of %lld bytes: run %s MB/s, one by one %s MB/s (medians); ratio "
                    "per round median %.3f, of the totals %.3f\n",
                    count, size, qPrintable(rate(total, median(runs))),
                    qPrintable(rate(total, median(singles))), median(ratios), ratio);
        std::fflush(stdout);
        s.target(QStringLiteral("%1 files of %2 bytes: one by one/run of the totals >= 0.95 (%3)")
                     .arg(count)
                     .arg(size)
                     .arg(ratio, 0, 'f', 3),
                 ratio >= 0.95);
    }
    QDir::setCurrent(base);
    QDir(sources).removeRecursively();
    QDir(folder).removeRecursively();
}

} // namespace

int main(int argc, char** argv) {
    Program program{"bench_export", {}, [](Session& s) {
                        exportBench(s, s.quick ? 50 : 1000, 100'000);
                        exportBench(s, 4, s.quick ? (4 << 20) : (128 << 20));
                    }};
    program.rounds = 4;
    program.parentClient = true;
    return benchMain(argc, argv, program);
}
