/*
 * Data-driven Qt tests of two text helpers: db::Error::format, which builds an engine error text
 * from a code and message lines, and ui::errorBoxText, which gives a message box line its full
 * stop. Each *_data slot fills a table of rows, and the slot of the same name without the suffix
 * fetches each row and compares.
 */
#include "db/Error.h"
#include "ui/Feedback.h"

#include <QTest>

class TestError : public QObject {
    Q_OBJECT
private slots:
    void format_data();
    void format();
    void errorBoxText_data();
    void errorBoxText();
};

void TestError::format_data() {
    QTest::addColumn<long>("code");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("expected");
    // The prefix shared by every row that has lines; with no lines the CR LF after "MESSAGE:" is
    // absent too.
    const QString head = QStringLiteral("ISC ERROR CODE:335544344\r\n\r\nISC ERROR MESSAGE:\r\n");
    QTest::newRow("one line") << 335544344L << QStringList{"I/O error"} << head + "I/O error";
    QTest::newRow("lines joined with CR LF")
        << 335544344L << QStringList{"a", "b", "c"} << head + "a\r\nb\r\nc";
    // Only a line equal to the one right before it goes: the last "a" stays because "b" precedes
    // it.
    QTest::newRow("a repeat of the line before is dropped")
        << 335544344L << QStringList{"a", "a", "b", "a"} << head + "a\r\nb\r\na";
    QTest::newRow("no lines") << 335544344L << QStringList{}
                              << QStringLiteral(
                                     "ISC ERROR CODE:335544344\r\n\r\nISC ERROR MESSAGE:");
    const QString longLine(400, QLatin1Char('x'));
    // The limit covers the whole text, prefix included, so only the part of the line that fits
    // after the prefix is kept.
    QTest::newRow("cut to 255") << 335544344L << QStringList{longLine}
                                << (head + longLine).left(255);
}

void TestError::format() {
    QFETCH(long, code);
    QFETCH(QStringList, lines);
    QFETCH(QString, expected);
    QCOMPARE(db::Error::format(code, lines), expected);
    // An Error built from the text and its code reports that same code back.
    QCOMPARE(db::Error(db::Error::format(code, lines), code).iscCode(), code);
}

void TestError::errorBoxText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("letter gets a stop") << "Cannot open file a.mp3"
                                        << "Cannot open file a.mp3.";
    QTest::newRow("stop stays single") << "Done."
                                       << "Done.";
    // The rows follow the last character's order against '.': a letter or digit, which sort after
    // it, gets a stop; ')', a blank or '.' itself gets none.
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

QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"
