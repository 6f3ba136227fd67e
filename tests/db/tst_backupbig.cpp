// A stored file above 2 GiB, which the engine's backup would leave out: the backup refuses it
// and leaves nothing behind; minutes long (CTest labels it "slow").
#include "TestSupport.h"
#include "db/Backup.h"
#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Store.h"
#include "db/Transaction.h"

#include <QDir>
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
        // Firebird 3.0.11's backup, embedded, of this row came out at 1,536 bytes: the row
        // with its file left out, and a restore that succeeds with an empty file. So the backup
        // refuses it, names it and leaves nothing behind.
        try {
            backup(settings.connectionParams(), folder.file("blobs.fbk"));
            QFAIL("a backup of a file above 2 GiB was called good");
        } catch (const Error& e) {
            QCOMPARE(e.kind(), Error::Kind::TooBigToBackUp);
            QCOMPARE(e.subject(), QStringLiteral("big.wav"));
        }
        QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden),
                 QStringList({"big.wav", "blobs.fdb"}));
    }
};

QTEST_GUILESS_MAIN(TestBackupBig)
#include "tst_backupbig.moc"
