// Runs the fuzz harness's check over saved inputs, so that a build without clang covers them.
#include "SplitCheck.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

namespace {

QStringList inputs(const QString& path) {
    if (!QFileInfo(path).isDir()) return {path};
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

} // namespace

int main(int argc, char** argv) {
    int checked = 0, failed = 0;
    for (int a = 1; a < argc; ++a) {
        for (const QString& name : inputs(QFile::decodeName(argv[a]))) {
            QFile file(name);
            if (!file.open(QIODevice::ReadOnly)) {
                fprintf(stderr, "%s: cannot read\n", qPrintable(name));
                ++failed;
                continue;
            }
            // Named first: an input that never finishes shows in the log of the timed-out run.
            printf("%s\n", qPrintable(name));
            fflush(stdout);
            const QString fault = fuzz::splitFault(QString::fromUtf8(file.readAll()));
            ++checked;
            if (!fault.isEmpty()) {
                printf("  FAIL: %s\n", qPrintable(fault));
                ++failed;
            }
        }
    }
    printf("%d inputs, %d failed\n", checked, failed);
    return checked == 0 || failed ? 1 : 0;
}
