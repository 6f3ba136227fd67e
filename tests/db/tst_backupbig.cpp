// A backup and restore of a stored file above 2 GiB, compared byte for byte; minutes long
// (CTest labels it "slow").
#include "TestSupport.h"
#include "db/Backup.h"
#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Store.h"
#include "db/Transaction.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace db;

class TestBackupBig : public QObject {
    Q_OBJECT
    QTemporaryDir m_lock;
private slots:
    void initTestCase() {
        QVERIFY(m_lock.isValid());
        qputenv("FIREBIRD_LOCK", QFile::encodeName(m_lock.path()));
        loadClient();
    }

    void rowAbove2GiB() {
        TempFolder folder;
        constexpr qint64 size = (2LL << 30) + (3 << 20) + 7;
        {
            // Sparse, with random blocks at the start, across the 2 GiB mark and at the end.
            QFile file("big.wav");
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
            for (qint64 offset : {qint64(0), (2LL << 30) - (512 << 10), size - (1 << 20)}) {
                QVERIFY(file.seek(offset));
                QCOMPARE(file.write(randomBytes(1 << 20, quint32(offset))), qint64(1 << 20));
            }
        }
        Settings settings;
        settings.database = folder.file("blobs.fdb");
        {
            Connection connection;
            connection.setParams(settings.connectionParams());
            Transaction transaction(connection);
            Script script(connection, transaction);
            script.setText(Script::creationScript());
            script.createDatabase();
            connection.connect();
            Query query(transaction);
            query.setSql(QString::fromLatin1(storedfile::selectSql));
            query.open();
            QCOMPARE(storeFile(query, folder.file("big.wav")), Outcome::Finished);
            query.close();
            transaction.commit();
        }
        QCOMPARE(backup(settings.connectionParams(), folder.file("blobs.fbk")), Outcome::Finished);
        // Firebird 3.0.11's backup, embedded, of this row came out at 1,536 bytes: the row
        // with its file left out, and a restore that succeeds with an empty file.
        QVERIFY2(QFileInfo(folder.file("blobs.fbk")).size() > size,
                 "the backup does not hold the file");
        QVERIFY(QFile::remove(folder.file("blobs.fdb")));
        QCOMPARE(restore(folder.file("blobs.fbk"), settings.database, settings.connectionParams()),
                 Outcome::Finished);

        Connection connection;
        connection.setParams(settings.connectionParams());
        connection.connect();
        Transaction reading(connection, Transaction::Mode::SnapshotReadOnly);
        Query query(reading);
        query.setSql(QStringLiteral("SELECT MP3TITLE, MP3FILE FROM TEST"));
        query.open();
        query.fetchAll();
        QCOMPARE(query.rowCount(), 1);
        QCOMPARE(query.value(0, 0).toString(), QStringLiteral("big.wav"));
        BlobReader blob(reading, query.value(0, 1).value<BlobId>());
        QCOMPARE(blob.totalLength(), size);
        QFile source("big.wav");
        QVERIFY(source.open(QIODevice::ReadOnly));
        QByteArray chunk(8 << 20, Qt::Uninitialized);
        qint64 done = 0;
        while (!blob.atEnd()) {
            qint64 got = 0;
            while (got < chunk.size() && !blob.atEnd())
                got += blob.read(chunk.data() + got, chunk.size() - got);
            const QByteArray expected = source.read(got);
            QVERIFY2(expected == QByteArray::fromRawData(chunk.constData(), got),
                     qPrintable(QStringLiteral("differs after %1").arg(done)));
            done += got;
        }
        QCOMPARE(done, size);
    }
};

QTEST_GUILESS_MAIN(TestBackupBig)
#include "tst_backupbig.moc"
