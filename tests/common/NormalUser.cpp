#include "common/NormalUser.h"

#include <QFile>
#include <QStandardPaths>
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
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // Ours is root's, which the child may not write; it then picks its own under home.
    if (env.value(QStringLiteral("FIREBIRD_LOCK")) == qEnvironmentVariable("FIREBIRD_LOCK"))
        env.remove(QStringLiteral("FIREBIRD_LOCK"));
    child.setProcessEnvironment(env);
    const QStringList switched{QStringLiteral("--reuid=%1").arg(kUid),
                               QStringLiteral("--regid=%1").arg(kGid),
                               QStringLiteral("--clear-groups"), program};
    child.start(QStringLiteral("setpriv"), switched + args);
}

} // namespace normaluser
