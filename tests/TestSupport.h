#pragma once

#include "db/Client.h"
#include "db/Store.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

// A child of a test runs the same test code again: under the sanitizers it skips leak
// detection, since GCC 12's LeakSanitizer sometimes crashes at exit walking the TLS that the
// dlopen'ed client library leaves in the engine's threads ("Tracer caught signal 11"). The
// parent suite keeps it. No effect on a build without them.
inline void quietChildLeakCheck(QProcessEnvironment& env) {
    if (!env.contains("ASAN_OPTIONS")) env.insert("ASAN_OPTIONS", "detect_leaks=0");
}

// A fresh temporary folder that is the current folder while the object lives.
class TempFolder {
public:
    TempFolder() : m_previous(QDir::currentPath()) {
        QVERIFY(m_dir.isValid());
        QDir::setCurrent(m_dir.path());
    }
    ~TempFolder() { QDir::setCurrent(m_previous); }
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

inline void loadClient() {
    db::Client::useUserLockFolder();
    QVERIFY(db::Client::load());
}

inline QByteArray randomBytes(qint64 size, quint32 seed = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    qint64 i = 0;
    for (; i + 4 <= size; i += 4) {
        const quint32 v = generator.generate();
        memcpy(bytes.data() + i, &v, 4);
    }
    for (; i < size; ++i)
        bytes[i] = char(generator.generate());
    return bytes;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// in/a.mp3, in/locked/hidden.mp3 and in/z.mp3 in the current folder, with in/locked of mode
// 000 while the object lives: a folder its user may not list.
class LockedTree {
public:
    LockedTree() {
        QVERIFY(QDir().mkpath("in/locked"));
        writeFile("in/a.mp3", "a");
        writeFile("in/locked/hidden.mp3", "h");
        writeFile("in/z.mp3", "z");
        QVERIFY(QFile::setPermissions("in/locked", {}));
    }
    ~LockedTree() {
        QFile::setPermissions("in/locked", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    LockedTree(const LockedTree&) = delete;
    LockedTree& operator=(const LockedTree&) = delete;
};

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Holds the next store after its first segment until release() or a bound of 15 s, so that
// what a test sends meanwhile meets a store under way. The hook goes with the hold.
class StoreHold {
public:
    StoreHold() {
        db::onStoreWritten = [this](qint64) {
            if (m_held.exchange(true)) return;
            QElapsedTimer bound;
            bound.start();
            while (!m_letGo && bound.elapsed() < 15000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    ~StoreHold() { db::onStoreWritten = {}; }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;

    // Runs the events until the store is held.
    void waitHeld() const {
        while (!m_held)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    void release() { m_letGo = true; }

private:
    std::atomic<bool> m_held{false}, m_letGo{false};
};
