#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Root reads and writes anything, so cases about permissions run in a child as a normal user
// (uid and gid 65534) when the tests run as root; otherwise the tests already are one and the
// child runs as the same user.
namespace normaluser {

// Whether children must switch to the normal user: this process is root.
bool mustSwitch();

// Why this process cannot start children as the normal user; empty when it can.
QString whyUnavailable();

// Makes the normal user own each path when this process is root; false, with a warning naming
// the path, at the first it cannot hand over.
[[nodiscard]] bool give(const QStringList& paths);

// Starts program with args and env as the normal user, switching when root. A switched child
// gets home as its HOME and none of root's own folders: no runtime folder, and no engine lock
// folder inherited from this process (one the caller chose stays).
void start(QProcess& child, const QString& program, const QStringList& args,
           QProcessEnvironment env, const QString& home);

// For a test case about permissions: when this process is root, runs the current case (and data
// row) of this test binary again as the normal user, with a fresh home, and takes its result as
// the case's: a failure with the child's output, or its skip. Returns whether it did; when
// false, the caller runs the case itself. Return from the case when true.
[[nodiscard]] bool ranCaseInChild();

} // namespace normaluser
