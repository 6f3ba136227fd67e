// What recording each file's info costs a store: the same store with and without the
// checksum, TagLib's read and the TEST_INFO row, in alternating order, each in a fresh embedded
// database made beforehand. --quick: smaller files, fewer of them.

#include "db/Client.h"
#include "db/Connection.h"
#include "db/Info.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Session.h"
#include "db/Settings.h"
#include "db/Store.h"
#include "db/Transaction.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// A WAV of size bytes: a PCM header, then noise.
void makeWav(const QString& path, qint64 size, quint32 seed) {
    // The file is opened for writing, so any old file at path is replaced. size counts the 44-byte
    // header, so 16 MiB gives a data part of 16,777,216 - 44 = 16,777,172 bytes.
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    const auto u32 = [&](quint32 v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](quint16 v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    const quint32 data = quint32(size - 44);
    file.write("RIFF");
    // The RIFF length counts what follows its own 8 bytes: the 36 remaining header bytes plus the
    // data.
    u32(36 + data);
    file.write("WAVEfmt ");
    // A 16-byte fmt chunk: format 1 (PCM), 2 channels, 44,100 Hz, a byte rate of 44,100 × 4 and a
    // block of 4 bytes, which is 16-bit stereo.
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    file.write("data");
    u32(data);
    // Seeded, so the same seed gives the same noise on each run.
    QRandomGenerator random(seed);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 left = size - 44; left > 0;) {
        // Each pass refills the whole 1 MiB buffer with fresh random 32-bit words, chunk.size() /
        // 4 of them.
        random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        // The last pass writes only what is left: a 16 MiB file takes 15 full chunks, then
        // 1,048,532 bytes.
        const qint64 n = std::min<qint64>(left, chunk.size());
        file.write(chunk.constData(), n);
        left -= n;
    }
}

// Seconds to store the files and commit, in a fresh database in folder.
double storeOnce(const QString& folder, const QStringList& files, bool withInfo) {
    // Each call wipes and recreates the folder and makes it the working folder, so every round
    // starts without the last round's database.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QDir::setCurrent(folder);
    db::Connection connection;
    db::Transaction transaction(connection);
    db::Script script(connection, transaction);
    db::Query query(transaction);
    connection.setParams(db::Settings{}.connectionParams());
    script.setText(db::Script::creationScript());
    // The first connect runs the creation script when the database is missing.
    connection.beforeConnect = [&](db::Connection&) { script.createDatabaseIfMissing(); };
    query.setSql(QLatin1String(db::storedfile::selectSql));
    // The query is opened before the clock starts, so attaching and creating the database are not
    // timed.
    query.open();
    // With info, the setup from db::info::ensure must succeed first; if it does not, the round
    // returns -1.
    if (withInfo && !db::info::ensure(connection)) return -1;
    ::sync();
    db::StoreNotes notes;
    std::vector<db::StoreFailure> failures;
    QElapsedTimer clock;
    clock.start();
    // Only the store and the commit are timed; the notes are passed only for the with-info run,
    // and a null pointer otherwise.
    const db::Outcome outcome =
        db::storeFiles(query, files, {}, nullptr, failures, {}, withInfo ? &notes : nullptr);
    transaction.commit();
    const double seconds = clock.nsecsElapsed() / 1e9;
    connection.disconnect();
    // A store that did not finish, or that failed on any file, returns -1 instead of a time.
    return outcome == db::Outcome::Finished && failures.empty() ? seconds : -1;
}

// Sorts its own copy of the list. An even count takes the upper middle value, so {1, 2, 3, 4}
// gives 3; an empty list gives -1.
double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v[v.size() / 2];
}

// Runs uptime and returns its output line, printed with each summary as the machine's load.
QString load() {
    QProcess up;
    up.start(QStringLiteral("uptime"));
    up.waitForFinished();
    return QString::fromUtf8(up.readAll()).trimmed();
}

void compare(const QString& label, const QString& folder, const QStringList& files, int rounds) {
    QList<double> plain, info, ratios;
    for (int r = 0; r < rounds; ++r) {
        // Alternating which goes first, so that neither always finds the cache warmer.
        double a, b;
        if (r % 2 == 0) {
            a = storeOnce(folder, files, false);
            b = storeOnce(folder, files, true);
        } else {
            b = storeOnce(folder, files, true);
            a = storeOnce(folder, files, false);
        }
        plain << a;
        info << b;
        // A ratio of 1.04 means the with-info store took 4% longer.
        ratios << b / a;
        std::printf("  %s round %d: without info %.3f s, with info %.3f s, ratio %.3f\n",
                    qPrintable(label), r + 1, a, b, b / a);
    }
    // The target is met when the median ratio is at most 1.05, that is, info adds at most 5%.
    const double m = median(ratios);
    std::printf("%s: median without %.3f s, with %.3f s, with/without %.3f (target <= 1.05: %s)\n"
                "  load: %s\n",
                qPrintable(label), median(plain), median(info), m, m <= 1.05 ? "met" : "MISSED",
                qPrintable(load()));
}

// A verify's read of one stored file beside a save of it, in one database.
void verifyBesideSave(const QString& folder, const QString& source, int rounds) {
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QDir::setCurrent(folder);
    db::Session s;
    s.connection().setParams(db::Settings{}.connectionParams());
    s.script().setText(db::Script::creationScript());
    s.connection().beforeConnect = [&](db::Connection&) { s.script().createDatabaseIfMissing(); };
    db::ListRows list;
    s.open(10, {}, list);
    db::StoreRun run;
    s.store(source, run);
    db::CommitRun committed;
    s.commit(committed);
    // The row is found by the source's file name; the first row's id and file are used by every
    // save and verify.
    const db::TitleRows rows = s.rowsTitled(QFileInfo(source).fileName());
    const qint64 id = rows.id(0);
    const qint64 size = QFileInfo(source).size();
    QList<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double saved = 0, verified = 0;
        for (int k = 0; k < 2; ++k) {
            QElapsedTimer clock;
            clock.start();
            // Round 0 saves and then verifies, round 1 verifies and then saves, and so on,
            // alternating.
            if ((k + r) % 2 == 0) {
                s.save(id, rows.file(0), QDir(folder).filePath(QStringLiteral("saved.bin")), {});
                saved = clock.nsecsElapsed() / 1e9;
            } else {
                const db::VerifyRun v = s.verify({id});
                verified = clock.nsecsElapsed() / 1e9;
                // A verify counts as failed unless it checked exactly one file and found no
                // difference.
                if (v.checked != 1 || !v.differs.isEmpty()) verified = -1;
            }
        }
        // Both steps handle the same size bytes, so saved / verified is the verify's rate over the
        // save's: save 1.0 s and verify 1.1 s give 0.909, which meets the 0.9 target.
        ratios << saved / verified;
        std::printf("  verify round %d: save %.3f s (%.0f MB/s), verify %.3f s (%.0f MB/s), "
                    "verify/save rate %.3f\n",
                    r + 1, saved, size / saved / 1e6, verified, size / verified / 1e6,
                    ratios.last());
    }
    const double m = median(ratios);
    std::printf(
        "verify of %lld MiB: median verify/save rate %.3f (target >= 0.9: %s)\n  load: %s\n",
        size >> 20, m, m >= 0.9 ? "met" : "MISSED", qPrintable(load()));
    s.end();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    QTemporaryDir base;
    QTemporaryDir lock;
    // FIREBIRD_LOCK points the embedded engine's lock files at a private temporary folder; it is
    // set before the client library loads.
    qputenv("FIREBIRD_LOCK", QFile::encodeName(lock.path()));
    if (!db::Client::load()) return 1;
    const int rounds = 3;
    for (const qint64 mib : quick ? QList<qint64>{16} : QList<qint64>{64, 512}) {
        const QString source = base.filePath(QStringLiteral("source.wav"));
        // The seed is the size in MiB, so each size has its own reproducible noise.
        makeWav(source, mib << 20, quint32(mib));
        compare(QStringLiteral("%1 MiB").arg(mib), base.filePath(QStringLiteral("db")), {source},
                rounds);
        // The verify runs only once, at the first size of the list.
        if (mib == (quick ? 16 : 64))
            verifyBesideSave(base.filePath(QStringLiteral("db")), source, rounds);
        QFile::remove(source);
    }
    // Songs of about 100 KB: one MP3 made by lame (a WAV where it is missing), each copy with
    // bytes of its own at the end, as a player would not mind.
    const int count = quick ? 200 : 1000;
    QDir().mkpath(base.filePath(QStringLiteral("many")));
    const QString wav = base.filePath(QStringLiteral("song.wav"));
    const QString mp3 = base.filePath(QStringLiteral("song.mp3"));
    // A WAV of 1.1 MB, of which only the first 100,000 bytes of it or its MP3 are used.
    makeWav(wav, 1'100'000, 3);
    const bool encoded =
        QProcess::execute(QStringLiteral("lame"),
                          {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("128"),
                           QStringLiteral("--tt"), QStringLiteral("Song"), wav, mp3}) == 0;
    QFile songFile(encoded ? mp3 : wav);
    songFile.open(QIODevice::ReadOnly);
    const QByteArray song = songFile.read(100'000);
    std::printf("small files: %s of %lld bytes\n", encoded ? "MP3" : "WAV", qint64(song.size()));
    QStringList files;
    for (int i = 0; i < count; ++i) {
        files << base.filePath(QStringLiteral("many/f%1.%2").arg(i).arg(encoded ? "mp3" : "wav"));
        QFile out(files.last());
        out.open(QIODevice::WriteOnly);
        out.write(song);
        // Appends the 4 bytes of the index, so no two files have the same content.
        out.write(reinterpret_cast<const char*>(&i), sizeof i);
    }
    compare(QStringLiteral("%1 x 100 KB").arg(count), base.filePath(QStringLiteral("db")), files,
            rounds);
    return 0;
}
