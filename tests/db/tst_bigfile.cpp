#include "TestSupport.h"
#include "WindowDriver.h"
#include "db/Blob.h"
#include "ui/Feedback.h"

#include <QProgressBar>
#include <QTest>
#include <QTimer>

// One real round trip above 2 GiB, where the engine reports a BLOB's length in 8 bytes. It
// takes minutes: CTest labels it "slow".
class TestBigFile : public QObject, public CaughtFeedback {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }

    void roundTripAbove2GiB() {
        TempFolder folder;
        constexpr qint64 size = (2LL << 30) + (3 << 20) + 7;
        {
            // Sparse, with random blocks at the start, across the 2 GiB mark and at the end.
            QFile file("big.wav");
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
            const qint64 offsets[] = {0, (2LL << 30) - (512 << 10), size - (1 << 20)};
            for (qint64 offset : offsets) {
                QVERIFY(file.seek(offset));
                QCOMPARE(file.write(randomBytes(1 << 20, quint32(offset))), qint64(1 << 20));
            }
        }
        writeFile("out.wav", "the old file");
        auto w = makeWindow();
        openList(*w);
        store(*w, folder.file("big.wav"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        const auto id = w->dsMP3.rows().file(w->dsMP3.currentRow());
        QVERIFY(id);
        QCOMPARE(db::BlobReader(w->IB_Transaction, *id).totalLength(), size);

        // The progress starts low and rises: the length was read right.
        w->progressDelayMs = 0;
        int first = -1;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (first < 0 && !w->pbProgress->isHidden()) first = w->pbProgress->value();
        });
        watch.start(0);
        saveCurrent(*w, folder.file("out.wav"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QVERIFY2(first >= 0 && first < 500, qPrintable(QString::number(first)));

        QFile a("big.wav"), b("out.wav");
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(b.size(), size);
        for (qint64 done = 0; done < size;) {
            const QByteArray x = a.read(8 << 20), y = b.read(8 << 20);
            QVERIFY2(x == y, qPrintable(QStringLiteral("differs after %1").arg(done)));
            done += x.size();
        }
    }
};

QTEST_MAIN(TestBigFile)
#include "tst_bigfile.moc"
