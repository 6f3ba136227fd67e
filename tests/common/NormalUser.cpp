/*
 * Runs test cases about permissions as uid and gid 65534 when this process is root, and directly
 * otherwise. give hands paths to that user with chown, start launches a program through setpriv
 * with an environment stripped of root's folders, and ranCaseInChild combines them. It runs the
 * current case in a fresh copy of this test binary, then turns the child's exit and output into
 * the case's fail or skip. A home must be handed over with give before start uses it.
 */
#include "common/NormalUser.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace normaluser {

namespace {
constexpr uid_t kUid = 65534;
constexpr gid_t kGid = 65534;
} // namespace

bool mustSwitch() {
    return geteuid() == 0;
}

QString whyUnavailable() {
    if (mustSwitch() && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("needs setpriv to drop root");
    return {};
}

bool give(const QStringList& paths) {
    if (!mustSwitch()) return true;
    for (const QString& path : paths) {
        // Stops at the first path that fails; the paths before it stay handed over.
        if (chown(QFile::encodeName(path).constData(), kUid, kGid) != 0) {
            qWarning("cannot hand %s to the normal user: %s", qPrintable(path),
                     std::strerror(errno));
            return false;
        }
    }
    return true;
}

void start(QProcess& child, const QString& program, const QStringList& args,
           QProcessEnvironment env, const QString& home) {
    if (!mustSwitch()) {
        child.setProcessEnvironment(env);
        child.start(program, args);
        return;
    }
    env.insert(QStringLiteral("HOME"), home);
    quietChildLeakCheck(env);
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // Ours is root's, which the child may not write; it then picks its own under home.
    if (env.value(QStringLiteral("FIREBIRD_LOCK")) == qEnvironmentVariable("FIREBIRD_LOCK"))
        env.remove(QStringLiteral("FIREBIRD_LOCK"));
    // Likewise the shared engine's root, which the child may not even read.
    if (env.value(QStringLiteral("FIREBIRD")) == db::Client::sharedEngineRoot())
        env.remove(QStringLiteral("FIREBIRD"));
    child.setProcessEnvironment(env);
    const QStringList switched{QStringLiteral("--reuid=%1").arg(kUid),
                               QStringLiteral("--regid=%1").arg(kGid),
                               QStringLiteral("--clear-groups"), program};
    child.start(QStringLiteral("setpriv"), switched + args);
}

bool ranCaseInChild() {
    if (!mustSwitch()) return false;
    if (const QString why = whyUnavailable(); !why.isEmpty()) {
        QTest::qSkip(qPrintable(why), __FILE__, __LINE__);
        return true;
    }
    // Qt Test takes "function:tag" as an argument that runs just that function and data row.
    QString testCase = QString::fromLatin1(QTest::currentTestFunction());
    if (const char* tag = QTest::currentDataTag()) testCase += QLatin1Char(':') + tag;
    QTemporaryDir home;
    if (!home.isValid() || !give({home.path()})) {
        QTest::qFail("cannot make a home for the normal user", __FILE__, __LINE__);
        return true;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    start(child, QCoreApplication::applicationFilePath(), {testCase},
          QProcessEnvironment::systemEnvironment(), home.path());
    const bool finished = child.waitForFinished(120000);
    QByteArray output = child.readAll();
    // With no output, as when the child never started, QProcess's error text becomes the message.
    if (output.isEmpty()) output = child.errorString().toLocal8Bit();
    // A timeout after 120 s, a crash or a non-zero exit fails the case; otherwise a "SKIP" line in
    // the output skips it.
    if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        QTest::qFail(output.constData(), __FILE__, __LINE__);
    else if (output.contains("\nSKIP"))
        QTest::qSkip(output.constData(), __FILE__, __LINE__);
    return true;
}

} // namespace normaluser
