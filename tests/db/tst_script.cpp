/*
 * Checks db::splitScript and db::isCommentOnly against data-driven tables, then runs both on the
 * program's own creation script. split_data pins how a script is cut at terminators. Blanks and
 * empty pieces drop out, and quotes, comments and parentheses hide a terminator. SET TERM changes
 * the terminator, and anything left unterminated runs to the script's end. creationScript sorts
 * each statement by kind with kindOf, then checks that the SET TERM block around the trigger comes
 * out as one statement.
 */
#include "db/Script.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// A statement's first two words, after the comments before it: what kind of statement it is.
QString kindOf(const QString& statement) {
    // Block comments match lazily and, with DotMatchesEverythingOption, across lines; a line
    // comment stops before its newline. Static, so the pattern is compiled once for all calls.
    static const QRegularExpression comments(QStringLiteral("/\\*.*?\\*/|--[^\\n]*"),
                                             QRegularExpression::DotMatchesEverythingOption);
    QString text = statement;
    text.remove(comments);
    return text.simplified().section(u' ', 0, 1).toUpper();
}

} // namespace

class TestScript : public QObject {
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void commentOnly_data();
    void commentOnly();
    void creationScript();
};

void TestScript::split_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty") << QString() << QStringList{};
    // Pieces that are blank between terminators give no statement at all, not empty strings.
    QTest::newRow("only blanks and terminators") << "  \r\n ; ;\t;" << QStringList{};
    QTest::newRow("blank statements") << ";; a;;  ; b" << QStringList{"a", "b"};
    QTest::newRow("last without terminator") << "a;\n  b  " << QStringList{"a", "b"};
    QTest::newRow("blank tail") << "a;  \r\n\t" << QStringList{"a"};
    // Each statement is trimmed at both ends, but a CRLF inside one is kept as it stands.
    QTest::newRow("CRLF line ends") << "\r\na\r\n  x;\r\nb;\r\n" << QStringList{"a\r\n  x", "b"};

    QTest::newRow("quote holds terminator")
        << "INSERT INTO T VALUES ('a;b'); x" << QStringList{"INSERT INTO T VALUES ('a;b')", "x"};
    // A doubled quote stays inside the string, so the ";" after it does not end the statement.
    QTest::newRow("doubled quote")
        << "SELECT 'it''s;' FROM T; x" << QStringList{"SELECT 'it''s;' FROM T", "x"};
    QTest::newRow("quotes right at terminator") << "'a';'b'" << QStringList{"'a'", "'b'"};
    QTest::newRow("double-quoted name")
        << "SELECT \"a;b\" FROM T; x" << QStringList{"SELECT \"a;b\" FROM T", "x"};
    QTest::newRow("doubled double quote")
        << "SELECT \"a\"\";b\" FROM T; x" << QStringList{"SELECT \"a\"\";b\" FROM T", "x"};
    QTest::newRow("other quote inside quote")
        << "SELECT '\";' FROM T; x" << QStringList{"SELECT '\";' FROM T", "x"};
    QTest::newRow("comment markers inside quote")
        << "SELECT '/*', '--' FROM T; x" << QStringList{"SELECT '/*', '--' FROM T", "x"};

    QTest::newRow("block comment")
        << "/* a; b */ SELECT 1; x" << QStringList{"/* a; b */ SELECT 1", "x"};
    QTest::newRow("quote inside comment") << "/* it's */ a; b" << QStringList{"/* it's */ a", "b"};
    // The block comment ends exactly at its close, so a terminator right after it still splits.
    QTest::newRow("comment closes at terminator") << "/* x */;b" << QStringList{"/* x */", "b"};
    QTest::newRow("line comment") << "SELECT 1 -- a; b\n; x"
                                  << QStringList{"SELECT 1 -- a; b", "x"};
    // The line comment ends at the LF, so its ";" is comment text; trimming then drops the CR.
    QTest::newRow("line comment CRLF") << "a -- x;\r\n; b" << QStringList{"a -- x;", "b"};
    // A piece holding only a comment is still returned; isCommentOnly tells such pieces apart.
    QTest::newRow("line comment at end")
        << "SELECT 1; -- done;" << QStringList{"SELECT 1", "-- done;"};
    QTest::newRow("single dash and slash") << "a - 1 / 2; b" << QStringList{"a - 1 / 2", "b"};

    // Parentheses are counted by depth: no ";" splits until the outermost ")" has closed.
    QTest::newRow("parentheses") << "a (b; c); d" << QStringList{"a (b; c)", "d"};
    QTest::newRow("nested parentheses") << "a ((b; c); d); e" << QStringList{"a ((b; c); d)", "e"};
    QTest::newRow("quoted parenthesis") << "a ')'; b" << QStringList{"a ')'", "b"};
    // An unmatched ")" changes nothing, and the ";" after it still splits.
    QTest::newRow("stray closing parenthesis") << "a ) ; b" << QStringList{"a )", "b"};

    // SET TERM commands are taken out and never returned, and the current terminator is cut from
    // the statement it ends; here "^" is set, then ";" again.
    QTest::newRow("SET TERM both directions")
        << "SET TERM ^ ;\r\nCREATE PROCEDURE P AS BEGIN x; y; END ^\r\nSET TERM ; ^\r\na; b;"
        << QStringList{"CREATE PROCEDURE P AS BEGIN x; y; END", "a", "b"};
    // SET and TERM match in any ASCII case with any blanks between them; the old ";" right after
    // the new "^" ends the command.
    QTest::newRow("SET TERM any case and blanks")
        << "set\tTerm\r\n^ ;a; b^c" << QStringList{"a; b", "c"};
    QTest::newRow("SET TERM after comment") << "/* c */ SET TERM ^ ;a;b^" << QStringList{"a;b"};
    // A terminator may be several characters long, and a lone "!" is then plain text.
    QTest::newRow("multi-char terminator")
        << "SET TERM !! ;a ! b; c!!SET TERM ; !!d;e" << QStringList{"a ! b; c", "d", "e"};
    QTest::newRow("multi-char terminator in quote")
        << "SET TERM !! ;SELECT '!!' FROM T!!x" << QStringList{"SELECT '!!' FROM T", "x"};
    QTest::newRow("SET without TERM")
        << "SET GENERATOR G TO 5; a" << QStringList{"SET GENERATOR G TO 5", "a"};
    // With no token after TERM, or only a comment where the token would be, the statement passes
    // through as an ordinary one and ";" stays the terminator.
    QTest::newRow("SET TERM without token") << "SET TERM; a" << QStringList{"SET TERM", "a"};
    QTest::newRow("SET TERM with only a comment for token")
        << "SET TERM /**/;a;" << QStringList{"SET TERM /**/", "a"};
    QTest::newRow("SET TERM with a line comment for token")
        << "a;SET TERM -- x" << QStringList{"a", "SET TERM -- x"};
    // A non-ASCII first letter that folds onto S under case folding is not taken as SET, so ";"
    // still splits and "^" stays text.
    QTest::newRow("SET TERM spelled with a folding letter")
        << QString::fromUtf8("\xC5\xBF"
                             "ET TERM ^ ;a^")
        << QStringList{QString::fromUtf8("\xC5\xBF"
                                         "ET TERM ^"),
                       "a^"};
    // Only the exact word TERM followed by a single token counts; TERMINATOR here and the extra
    // words below pass through as plain statements.
    QTest::newRow("SET TERMINATOR")
        << "SET TERMINATOR ^; a" << QStringList{"SET TERMINATOR ^", "a"};
    QTest::newRow("SET TERM with extra words")
        << "SET TERM ^ x; a" << QStringList{"SET TERM ^ x", "a"};

    // A quote, quoted name or comment that is never closed runs to the script's end and comes back
    // as the last statement rather than being dropped.
    QTest::newRow("unterminated quote") << "a; SELECT 'x; y" << QStringList{"a", "SELECT 'x; y"};
    QTest::newRow("unterminated name") << "a; \"x; y" << QStringList{"a", "\"x; y"};
    QTest::newRow("unterminated comment") << "a; /* x; y" << QStringList{"a", "/* x; y"};
    QTest::newRow("unclosed parenthesis") << "a (b; c" << QStringList{"a (b; c"};
    QTest::newRow("lone quote at end") << "a;'" << QStringList{"a", "'"};
}

void TestScript::split() {
    QFETCH(QString, script);
    QFETCH(QStringList, expected);
    QCOMPARE(db::splitScript(script), expected);
}

void TestScript::commentOnly_data() {
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("expected");

    // Empty or blank text is not comment-only: there must be at least one comment.
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("blanks") << " \r\n\t" << false;
    QTest::newRow("block comment") << "/* x; y */" << true;
    QTest::newRow("empty block comment") << "/**/" << true;
    QTest::newRow("line comment") << "-- x" << true;
    QTest::newRow("mixed comments and blanks") << "\r\n-- x\r\n  /* y */ -- z\r\n" << true;
    // A block comment that is never closed counts as a comment to the end of the text.
    QTest::newRow("unterminated comment") << "/* x" << true;
    QTest::newRow("comment then statement") << "/* x */ SELECT 1" << false;
    QTest::newRow("statement then comment") << "SELECT 1 -- x" << false;
    QTest::newRow("statement after line comment") << "-- x\nSELECT 1" << false;
    // Comment markers inside a quote are text, so the statement has content.
    QTest::newRow("comment inside quotes") << "'/* x */'" << false;
    QTest::newRow("split markers") << "/ * x * /" << false;
}

void TestScript::commentOnly() {
    QFETCH(QString, statement);
    QFETCH(bool, expected);
    QCOMPARE(db::isCommentOnly(statement), expected);
}

void TestScript::creationScript() {
    // The script the program carries, split as the program splits it.
    const QStringList statements = db::splitScript(db::Script::creationScript());
    QStringList kinds;
    for (const QString& statement : statements)
        kinds << kindOf(statement);
    // Seven statements in this order; no SET TERM line appears, since splitScript takes those out.
    const QStringList expected{
        "CREATE DATABASE", "CREATE DOMAIN",  "CREATE TABLE", "CREATE GENERATOR",
        "COMMIT WORK",     "CREATE TRIGGER", "COMMIT WORK",
    };
    QCOMPARE(kinds, expected);

    for (const QString& statement : statements) {
        QVERIFY2(!db::isCommentOnly(statement), qPrintable(statement));
        // The terminator SET TERM gave is cut off, and never part of a statement.
        QVERIFY2(!statement.contains(u'^'), qPrintable(statement));
    }
    // Under SET TERM ^ the trigger's body stays one statement, its inner ";" kept.
    const QString trigger = statements.value(5).trimmed();
    // statements.value(5) is the CREATE TRIGGER entry of the expected list, and an empty string if
    // the list is short, so the checks fail rather than crash; trimming lets endsWith ignore
    // trailing blanks.
    QVERIFY2(trigger.contains(QStringLiteral("NEW.ID = GEN_ID(TEST_ID_GEN, 1);")),
             qPrintable(trigger));
    QVERIFY2(trigger.endsWith(QStringLiteral("END")), qPrintable(trigger));
    // Only the trigger holds a ";": the others ended at theirs.
    for (int i = 0; i < statements.size(); ++i)
        if (i != 5) QVERIFY2(!statements[i].contains(u';'), qPrintable(statements[i]));
}

// Runs each private slot once per row of its _data table, with no GUI.
QTEST_GUILESS_MAIN(TestScript)
#include "tst_script.moc"
