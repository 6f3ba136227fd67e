#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace db {
struct Settings;
}

// The program's verbs: `blobinserts store|list|save|export|delete|rename ...` work on the
// collection without a window.
namespace cli {

struct Verb;

// What the arguments ask for.
struct Request {
    enum class Kind {
        Window, // no verb: the window, with the paths given to store in it
        Verb,   // a verb to run
        Done,   // answered already (--help, --version, a usage error): exit with status
    };
    Kind kind = Kind::Window;
    int status = 0;
    QStringList files; // Window: the paths given, Qt's own options left out

    const Verb* verb = nullptr;
    QStringList arguments;           // the verb's operands
    QHash<QString, QString> options; // the verb's options given, by long name; flags hold ""
    int verbosity = 1;               // 0: -q, 2: -v
};

// Reads the arguments; prints help, the version or a usage error (to standard error, with a
// hint to --help) itself.
Request parse(int argc, char* argv[]);

// Runs a verb on the database the settings name, without a display: 0 done, 1 something
// failed (said on standard error), 128 + N ended by signal N with nothing uncommitted left.
// The engine's lock folder and root must be set up, and the client loaded, before.
int run(const Request& request, int& argc, char* argv[], const db::Settings& settings);

// run()'s verb on the calling thread, without an application of its own or the signals' end:
// for a caller that sets db/'s hooks in this process.
int runHere(const Request& request, const db::Settings& settings);

// A title as one line of text: backslash, newline, tab and the other control characters
// escaped ("\\", "\n", "\t", "\r", "\x1b", "\u2028").
QString escapedTitle(const QString& title);

} // namespace cli
