// One file stored and saved over a Firebird server: the program's transfer unit (db::storeFile,
// or db::storeFileByParts where the window's store would send the file in parts, and the
// commit, each in a fresh database; db::saveBlob, Synced, of one row stored once)
// beside the raw client loop, and a plain TCP copy of the same bytes for scale; over 127.0.0.1
// directly, through bench/latency-proxy.py at 10 ms each way, and through the same delay with
// 100 Mbit each way shared by all its connections, as one office link. The program's save
// reads side by side on extra attachments where the round trip is long (BENCH_SIDE_LANES=0: on
// one handle, as the raw loop). The server is a private one, started here with
// tests/server/start.sh and stopped at the end.

#include "BenchUtil.h"
#include "Paths.h"
#include "RemoteSetup.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <unistd.h>

// The server, its links and the modes on it.
using namespace bench;
using namespace bench::remote;

namespace {

void parent(Session& s) {
    const qint64 size = s.quick ? qint64(4) << 20 : qint64(64) << 20;
    const remote::Setup run(s, {});
    const QString source = s.filePath(QStringLiteral("source.bin"));
    const QString output = s.filePath(QStringLiteral("saved.bin"));
    makeFile(source, size, quint64(size) * 2654435761u + 5);

    const QList<Link> links = run.links();

    // The save reads one row, stored once by the program.
    const QString saveFile = run.file(QStringLiteral("save.fdb"));
    const QString saveDirect = run.path(saveFile);
    QString id;
    if (run.create(saveFile)) {
        const Figures stored = runChild(
            {QStringLiteral("store-program"), s.base().path(), saveDirect, source}, kChildTimeout);
        if (stored.value(QStringLiteral("stored")).toLongLong() == size)
            id = stored.value(QStringLiteral("id"));
    }
    if (id.isEmpty()) {
        std::fprintf(stderr, "could not store the row the saves read\n");
        s.fail();
    }

    enum { kStoreProgram, kStoreRaw, kSaveProgram, kSaveRaw, kCopy, kKinds };
    const char* const modes[kKinds] = {"store-program", "store-raw", "save-program", "save-raw",
                                       "tcp-copy"};
    // [link][kind]: one entry per round.
    QList<QList<QList<Figures>>> runs(links.size(), QList<QList<Figures>>(kKinds));
    int fresh = 0;
    QString pageSize, forcedWrites, blobType;
    const auto store = [&](const Link& link, int kind) {
        const QString file = run.file(QStringLiteral("store-%1.fdb").arg(++fresh));
        Figures f;
        if (run.create(file)) {
            syncFile(file);
            ::sync();
            warmFile(source);
            f = runChild(
                {QLatin1String(modes[kind]), s.base().path(), run.path(file, link.port), source},
                kChildTimeout);
        }
        QFile::remove(file);
        if (f.value(QStringLiteral("stored")).toLongLong() != size)
            f.remove(QStringLiteral("seconds"));
        if (kind == kStoreRaw && pageSize.isEmpty()) {
            pageSize = f.value(QStringLiteral("page_size"));
            forcedWrites = f.value(QStringLiteral("forced_writes"));
            blobType = f.value(QStringLiteral("blob_type"));
        }
        return f;
    };
    const auto save = [&](const Link& link, int kind) {
        if (id.isEmpty()) return Figures{};
        ::sync();
        Figures f = runChild({QLatin1String(modes[kind]), s.base().path(),
                              run.path(saveFile, link.port), id, output},
                             kChildTimeout);
        if (!sameContent(source, output)) f.remove(QStringLiteral("seconds"));
        QFile::remove(output);
        return f;
    };
    const auto mbs = [size](const Figures& f) { return remote::mbs(size, f); };
    for (int r = 0; r < s.rounds; ++r) {
        // The links' order turns from round to round as well as the paths'.
        for (int l : roundOrder(int(links.size()), r)) {
            const Link& link = links[l];
            QList<QList<Figures>>& at = runs[l];
            QStringList order;
            for (int p : roundOrder(2, r)) {
                at[kStoreProgram + p] << store(link, kStoreProgram + p);
                order << QLatin1String(modes[kStoreProgram + p]);
            }
            for (int p : roundOrder(2, r)) {
                at[kSaveProgram + p] << save(link, kSaveProgram + p);
                order << QLatin1String(modes[kSaveProgram + p]);
            }
            at[kCopy] << remote::copyOver(link, {source}, size);
            for (int k = 0; k < kCopy; ++k)
                s.fail(seconds(at[k].last()) < 0);
            std::printf("  %s round %d, %s (%s): store program %s MB/s (%s parts), raw %s MB/s, "
                        "raw/program "
                        "%s; save program %s MB/s, raw %s MB/s, raw/program %s; TCP copy %s "
                        "MB/s\n",
                        qPrintable(mib(size)), r + 1, qPrintable(link.label),
                        qPrintable(order.join(QStringLiteral(", "))),
                        qPrintable(cell(mbs(at[kStoreProgram].last()), 1)),
                        qPrintable(at[kStoreProgram].last().value(QStringLiteral("parts"),
                                                                  QStringLiteral("?"))),
                        qPrintable(cell(mbs(at[kStoreRaw].last()), 1)),
                        qPrintable(cell(ratio(at[kStoreRaw].last(), at[kStoreProgram].last()), 3)),
                        qPrintable(cell(mbs(at[kSaveProgram].last()), 1)),
                        qPrintable(cell(mbs(at[kSaveRaw].last()), 1)),
                        qPrintable(cell(ratio(at[kSaveRaw].last(), at[kSaveProgram].last()), 3)),
                        qPrintable(cell(mbs(at[kCopy].last()), 1)));
            std::fflush(stdout);
        }
    }
    QFile::remove(source);
    QFile::remove(saveFile);
    if (!pageSize.isEmpty())
        std::printf("  database: page size %s, forced writes %s; the raw loop's BLOB: %s (as the "
                    "raw loop's attachment reads them)\n",
                    qPrintable(pageSize), qPrintable(forcedWrites), qPrintable(blobType));

    std::printf("\n");
    Table table({QStringLiteral("%1").arg(mib(size)), QStringLiteral("link"),
                 QStringLiteral("MB/s, rounds"), QStringLiteral("median MB/s"),
                 QStringLiteral("raw/program, rounds"), QStringLiteral("median")},
                2);
    const char* const labels[kKinds] = {"store, program", "store, raw loop", "save, program",
                                        "save, raw loop", "TCP copy"};
    for (int l = 0; l < links.size(); ++l)
        for (int k = 0; k < kKinds; ++k) {
            const QList<Figures>& list = runs[l][k];
            QList<double> rates, ratios;
            for (int r = 0; r < list.size(); ++r) {
                rates << mbs(list[r]);
                if (k == kStoreProgram || k == kSaveProgram)
                    ratios << ratio(runs[l][k + 1][r], list[r]);
            }
            // The median of the rates is that of the times, turned into a rate.
            const QList<double> kept = valid(rates);
            table.add({QLatin1String(labels[k]), links[l].label, roundsCell(rates, 1),
                       cell(median(kept), 1), ratios.isEmpty() ? QString() : roundsCell(ratios, 3),
                       ratios.isEmpty() ? QString() : cell(median(valid(ratios)), 3)});
        }
    table.print();
    std::printf(
        "MB/s: 10^6 bytes a second. Store: db::storeFile and the commit, or the raw loop "
        "from the BLOB's\ncreation to the commit, each in a fresh database; save: "
        "db::saveBlob (Synced, side by side where\nthe round trip is long, the extra attachments' "
        "attaching included) or the raw loop,\nfrom the BLOB's open to the file synced. "
        "raw/program: the raw loop's time over the program's\n(above 1: the program was "
        "faster). TCP copy: the same bytes from one socket to another, from\nthe first "
        "write to the last byte read.\n");
}

} // namespace

int main(int argc, char** argv) {
    // Arguments: a folder to work in, the database as "host/port:path", then the source (store)
    // or the row's ID and the output (save).
    return benchMain(
        argc, argv,
        {"bench_remote_store_save",
         serverModes(true, {serverMode("store-program",
                                       [](const ServerArgs& a) {
                                           return storeProgram(a.folder, a.rest.value(0), a.server);
                                       }),
                            serverMode("store-raw",
                                       [](const ServerArgs& a) {
                                           return storeRaw(a.folder, a.rest.value(0), a.server);
                                       }),
                            serverMode("save-program",
                                       [](const ServerArgs& a) {
                                           return saveProgram(a.folder, a.rest.value(0).toInt(),
                                                              a.rest.value(1), a.server);
                                       }),
                            serverMode("save-raw",
                                       [](const ServerArgs& a) {
                                           return saveRaw(a.folder, a.rest.value(0).toInt(),
                                                          a.rest.value(1), a.server);
                                       })}),
         parent});
}
