#pragma once

#include "TestSupport.h"
#include "db/Connection.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Transfer.h"

#include <QDir>
#include <QTest>

namespace fixture {
using namespace db;

// The database components as the window holds them, created on first connect.
struct Database {
    Connection connection;
    Transaction transaction{connection};
    Script script{connection, transaction};
    Query query{transaction};
    int scriptRuns = 0;

    explicit Database(const Settings& settings = {}) {
        connection.setParams(settings.connectionParams());
        script.setText(Script::creationScript());
        // Counts each run of the creation script, a failed one too.
        connection.beforeConnect = [this](Connection&) {
            try {
                if (script.createDatabaseIfMissing()) ++scriptRuns;
            } catch (...) {
                ++scriptRuns;
                throw;
            }
        };
        query.setSql(QLatin1String(storedfile::selectSql));
    }

    int column(const char* name) const { return query.columnIndex(QLatin1String(name)); }

    // Stores bytes as the file "files/<title>" through the program's store; throws on failure.
    void store(const QString& title, const QByteArray& bytes) {
        QDir().mkpath(QStringLiteral("files"));
        const QString path = QDir::current().filePath(QStringLiteral("files/") + title);
        writeFile(path, bytes);
        query.open();
        QCOMPARE(storeFile(query, path), Outcome::Finished);
    }

    // A row with nothing but a title, inserted through the query itself.
    void insertTitle(const QString& title) {
        query.insert();
        query.setValue(column(storedfile::id), 1);
        query.setValue(column(storedfile::title), title);
        query.post();
    }

    // The row's stored bytes, written out by the program's save.
    QByteArray readBlob(int row) {
        const QString path = QDir::current().filePath(QStringLiteral("saved.bin"));
        const auto id = query.blobId(row, column(storedfile::file));
        if (saveBlob(transaction, id, path, {}, nullptr, Durability::Scratch) != Outcome::Finished)
            return {};
        return readFile(path);
    }

    // One statement's single integer result, read through a throwaway query.
    int scalar(const QString& sql) {
        Query q(transaction);
        q.setSql(sql);
        q.open();
        q.fetch(1);
        return q.value(0, 0).toInt();
    }
};

} // namespace fixture

using fixture::Database;
