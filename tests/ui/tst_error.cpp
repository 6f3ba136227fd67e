/*
 * Checks the text the UI layer builds from db::Error values: the engine's code-and-lines message,
 * the error box's closing stop, the message for each kind of file error, the unreachable-server
 * message, and the one-line failures a run reports per file. Each `_data` function adds rows under
 * named columns, and its paired slot fetches each row and compares a ui function's result with the
 * expected text. The slots share no state, and the tests need no GUI.
 */
#include "db/Error.h"
#include "db/Transfer.h"
#include "ui/Feedback.h"

#include <QTest>

class TestError : public QObject {
    Q_OBJECT
private slots:
    void format_data();
    void format();
    void errorBoxText_data();
    void errorBoxText();
    void fileErrors_data();
    void fileErrors();
    void unreachable_data();
    void unreachable();
    void failureLines_data();
    void failureLines();
    void engineFailureLineNamesFile();
};

void TestError::format_data() {
    QTest::addColumn<long>("code");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("expected");
    // The header every engine message starts with: the code, a blank line, then the message label;
    // the lines follow after one more CR LF.
    const QString head = QStringLiteral("ISC ERROR CODE:335544344\r\n\r\nISC ERROR MESSAGE:\r\n");
    QTest::newRow("one line") << 335544344L << QStringList{"I/O error"} << head + "I/O error";
    QTest::newRow("lines joined with CR LF")
        << 335544344L << QStringList{"a", "b", "c"} << head + "a\r\nb\r\nc";
    // Only a line equal to the one just before it is dropped, so the final "a" stays because it
    // follows "b".
    QTest::newRow("a repeat of the line before is dropped")
        << 335544344L << QStringList{"a", "a", "b", "a"} << head + "a\r\nb\r\na";
    // With no lines the text ends at the label's colon, without the CR LF that would precede a
    // first line.
    QTest::newRow("no lines") << 335544344L << QStringList{}
                              << QStringLiteral(
                                     "ISC ERROR CODE:335544344\r\n\r\nISC ERROR MESSAGE:");
    const QString longLine(400, QLatin1Char('x'));
    // The cut counts the header too: it is 48 characters, so 48 + 400 = 448 becomes 255, which
    // keeps 207 x's.
    QTest::newRow("cut to 255") << 335544344L << QStringList{longLine}
                                << (head + longLine).left(255);
}

void TestError::format() {
    QFETCH(long, code);
    QFETCH(QStringList, lines);
    QFETCH(QString, expected);
    // The free function and errorMessage on an Error built from the same code and lines must give
    // identical text.
    QCOMPARE(ui::iscErrorText(code, lines), expected);
    QCOMPARE(ui::errorMessage(db::Error(code, lines)), expected);
}

void TestError::errorBoxText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    // The rows show the rule: a stop is added only when the last character sorts after '.', as
    // letters and digits do; ')' and a blank sort before it, and an empty message stays empty.
    QTest::newRow("letter gets a stop") << "Cannot open file a.mp3"
                                        << "Cannot open file a.mp3.";
    QTest::newRow("stop stays single") << "Done."
                                       << "Done.";
    QTest::newRow("digit sorts after the stop") << "code 7"
                                                << "code 7.";
    QTest::newRow("closing parenthesis sorts before") << "(x)"
                                                      << "(x)";
    QTest::newRow("blank sorts before") << "x "
                                        << "x ";
    QTest::newRow("empty") << ""
                           << "";
}

void TestError::errorBoxText() {
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QCOMPARE(ui::errorBoxText(message), expected);
}

// A file's name is text, whatever it holds.
void TestError::fileErrors_data() {
    using Kind = db::Error::Kind;
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("expected");
    QTest::newRow("open") << int(Kind::CannotOpen) << "a%1.wav"
                          << ""
                          << "Cannot open file a%1.wav";
    // A single store's box keeps its words; the reason is for a run's lines.
    QTest::newRow("open, with a reason") << int(Kind::CannotOpen) << "a.wav"
                                         << "permission denied"
                                         << "Cannot open file a.wav";
    // The 7 in the expected text is the limit that fileErrors passes as the Error's fourth
    // argument.
    QTest::newRow("too large")
        << int(Kind::TooLarge) << "b%2%1.wav"
        << ""
        << "File b%2%1.wav is too large: a stored file holds at most 7 bytes";
    // Unlike CannotOpen, whose reason is left out of the box, CannotWrite appends the reason after
    // a colon.
    QTest::newRow("write") << int(Kind::CannotWrite) << "/t/%1"
                           << "No space left on device"
                           << "Cannot write file /t/%1: No space left on device";
    QTest::newRow("row gone") << int(Kind::RowChanged) << "c%1.mp3"
                              << ""
                              << "c%1.mp3 was deleted or changed by another desktop while it was "
                                 "being saved; nothing was written";
}

void TestError::fileErrors() {
    QFETCH(int, kind);
    QFETCH(QString, subject);
    QFETCH(QString, reason);
    QFETCH(QString, expected);
    QCOMPARE(ui::errorMessage(db::Error(db::Error::Kind(kind), subject, reason, 7)), expected);
    // An Error made from plain text alone is shown exactly as given, with no prefix added.
    QCOMPARE(ui::errorMessage(db::Error(QStringLiteral("Cannot Insert a new Row"))),
             QStringLiteral("Cannot Insert a new Row"));
}

void TestError::unreachable_data() {
    QTest::addColumn<QString>("subject");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default timeout")
        << "127.0.0.1:3050" << 15LL
        << "Cannot reach the database server 127.0.0.1:3050: no answer within 15 s";
    QTest::newRow("IPv6 host, its own port")
        << "[::1]:3051" << 2LL
        << "Cannot reach the database server [::1]:3051: no answer within 2 s";
}

void TestError::unreachable() {
    QFETCH(QString, subject);
    QFETCH(qint64, seconds);
    QFETCH(QString, expected);
    // The last argument is the engine's code; the message itself is built only from the subject
    // and the seconds.
    const db::Error error(db::Error::Kind::Unreachable, subject, {}, seconds, 335544421L);
    QCOMPARE(ui::errorMessage(error), expected);
    // The message ends in "s", a letter, so the box text gains a stop.
    QCOMPARE(ui::errorBoxText(ui::errorMessage(error)), expected + '.');
    // The error's own text carries the timeout too, so a log line made from it shows the same
    // seconds.
    QVERIFY2(error.text().contains(QStringLiteral("within %1 s").arg(seconds)),
             qPrintable(error.text()));
}

void TestError::failureLines_data() {
    using Kind = db::Error::Kind;
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("expected");
    QTest::newRow("permission") << int(Kind::CannotOpen) << "x.mp3"
                                << "permission denied"
                                << "x.mp3: permission denied";
    QTest::newRow("not a file") << int(Kind::CannotOpen) << "pipe.wav"
                                << "not a regular file"
                                << "pipe.wav: not a regular file";
    // Without a reason, a CannotOpen line falls back to the words "cannot open".
    QTest::newRow("open, no reason") << int(Kind::CannotOpen) << "x.mp3"
                                     << ""
                                     << "x.mp3: cannot open";
    QTest::newRow("folder") << int(Kind::CannotList) << "locked"
                            << "permission denied"
                            << "locked: cannot list the folder: permission denied";
    // The limit of 7 appears in parentheses here, while the box's message for the same kind states
    // it after a colon.
    QTest::newRow("too large, % in the name") << int(Kind::TooLarge) << "big%1.wav"
                                              << ""
                                              << "big%1.wav: too large (the limit is 7 bytes)";
    QTest::newRow("read") << int(Kind::CannotRead) << "a.wav"
                          << "Input/output error"
                          << "a.wav: cannot read: Input/output error";
    QTest::newRow("changed") << int(Kind::Changed) << "c.wav"
                             << ""
                             << "c.wav: changed while it was read";
    QTest::newRow("the database") << int(Kind::StoreDatabase) << "test.gdb"
                                  << ""
                                  << "test.gdb: it is the database that holds the stored files";
}

void TestError::failureLines() {
    QFETCH(int, kind);
    QFETCH(QString, subject);
    QFETCH(QString, reason);
    QFETCH(QString, expected);
    const db::Error error(db::Error::Kind(kind), subject, reason, 7);
    QCOMPARE(ui::failureLine(error), expected);
    // The failure's path does not add to a line that names its file already.
    QCOMPARE(ui::failureLine(db::StoreFailure{"/in/" + subject, error}), expected);
}

// The engine's lines name no file: the run's line adds it, all on one line.
void TestError::engineFailureLineNamesFile() {
    // Only the adjacent repeat of "I/O error" is dropped; the rest are joined with "; ", after the
    // path's file name without its "/in/" folder.
    const db::Error error(335544344L, {"I/O error", "I/O error", "No space left on device"});
    QCOMPARE(ui::failureLine(db::StoreFailure{"/in/a%1.mp3", error}),
             QStringLiteral("a%1.mp3: I/O error; No space left on device"));
}

QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"
