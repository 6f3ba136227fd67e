#include "db/Script.h"

#include <QTest>

namespace {

// The creation script's exact 31 lines, the one copy of its text in the tests: trailing blanks
// kept; the program joins them with CR LF.
const QStringList& scriptLines() {
    static const QStringList lines{
        QString(),
        QStringLiteral("CREATE DATABASE \"Test.gdb\""),
        QStringLiteral("  USER \"SYSDBA\""),
        QStringLiteral("  PASSWORD \"bluegrove\""),
        QStringLiteral("  PAGE_SIZE 4096;"),
        QString(),
        QStringLiteral("/* Domain definitions */"),
        QStringLiteral("CREATE DOMAIN TABLE_ID AS INTEGER NOT NULL;"),
        QString(),
        QStringLiteral("/* Table: TEST, Owner: SYSDBA */"),
        QStringLiteral("CREATE TABLE TEST (ID TABLE_ID,"),
        QStringLiteral("        mp3title VARCHAR(200),"),
        QStringLiteral("        mp3file BLOB SUB_TYPE 0 SEGMENT SIZE 80,"),
        QStringLiteral("PRIMARY KEY (ID));"),
        QString(),
        QStringLiteral("CREATE GENERATOR TEST_ID_GEN;"),
        QString(),
        QStringLiteral("COMMIT WORK;"),
        QString(),
        QStringLiteral("SET TERM ^ ;"),
        QString(),
        QStringLiteral("/* Triggers only will work for SQL triggers */"),
        QStringLiteral("CREATE TRIGGER SET_TEST_ID FOR TEST") + QString(28, u' '),
        QStringLiteral("ACTIVE BEFORE INSERT POSITION 0 "),
        QStringLiteral("AS"),
        QStringLiteral("BEGIN"),
        QStringLiteral("  NEW.ID = GEN_ID(TEST_ID_GEN, 1);"),
        QStringLiteral("END"),
        QStringLiteral(" ^"),
        QStringLiteral("COMMIT WORK ^"),
        QStringLiteral("SET TERM ; ^"),
    };
    return lines;
}

// Lines first to last of the script as one statement: joined with CR LF, the terminator that
// ends the last one cut off.
QString statementOf(int first, int last, const QString& terminator = QStringLiteral(";")) {
    QString text = scriptLines().mid(first, last - first + 1).join(QStringLiteral("\r\n"));
    text.chop(terminator.size());
    return text;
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
    QTest::newRow("only blanks and terminators") << "  \r\n ; ;\t;" << QStringList{};
    QTest::newRow("blank statements") << ";; a;;  ; b" << QStringList{"a", "b"};
    QTest::newRow("last without terminator") << "a;\n  b  " << QStringList{"a", "b"};
    QTest::newRow("blank tail") << "a;  \r\n\t" << QStringList{"a"};
    QTest::newRow("CRLF line ends") << "\r\na\r\n  x;\r\nb;\r\n" << QStringList{"a\r\n  x", "b"};

    QTest::newRow("quote holds terminator")
        << "INSERT INTO T VALUES ('a;b'); x" << QStringList{"INSERT INTO T VALUES ('a;b')", "x"};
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
    QTest::newRow("comment closes at terminator") << "/* x */;b" << QStringList{"/* x */", "b"};
    QTest::newRow("line comment") << "SELECT 1 -- a; b\n; x"
                                  << QStringList{"SELECT 1 -- a; b", "x"};
    QTest::newRow("line comment CRLF") << "a -- x;\r\n; b" << QStringList{"a -- x;", "b"};
    QTest::newRow("line comment at end")
        << "SELECT 1; -- done;" << QStringList{"SELECT 1", "-- done;"};
    QTest::newRow("single dash and slash") << "a - 1 / 2; b" << QStringList{"a - 1 / 2", "b"};

    QTest::newRow("parentheses") << "a (b; c); d" << QStringList{"a (b; c)", "d"};
    QTest::newRow("nested parentheses") << "a ((b; c); d); e" << QStringList{"a ((b; c); d)", "e"};
    QTest::newRow("quoted parenthesis") << "a ')'; b" << QStringList{"a ')'", "b"};
    QTest::newRow("stray closing parenthesis") << "a ) ; b" << QStringList{"a )", "b"};

    QTest::newRow("SET TERM both directions")
        << "SET TERM ^ ;\r\nCREATE PROCEDURE P AS BEGIN x; y; END ^\r\nSET TERM ; ^\r\na; b;"
        << QStringList{"CREATE PROCEDURE P AS BEGIN x; y; END", "a", "b"};
    QTest::newRow("SET TERM any case and blanks")
        << "set\tTerm\r\n^ ;a; b^c" << QStringList{"a; b", "c"};
    QTest::newRow("SET TERM after comment") << "/* c */ SET TERM ^ ;a;b^" << QStringList{"a;b"};
    QTest::newRow("multi-char terminator")
        << "SET TERM !! ;a ! b; c!!SET TERM ; !!d;e" << QStringList{"a ! b; c", "d", "e"};
    QTest::newRow("multi-char terminator in quote")
        << "SET TERM !! ;SELECT '!!' FROM T!!x" << QStringList{"SELECT '!!' FROM T", "x"};
    QTest::newRow("SET without TERM")
        << "SET GENERATOR G TO 5; a" << QStringList{"SET GENERATOR G TO 5", "a"};
    QTest::newRow("SET TERM without token") << "SET TERM; a" << QStringList{"SET TERM", "a"};
    QTest::newRow("SET TERM with only a comment for token")
        << "SET TERM /**/;a;" << QStringList{"SET TERM /**/", "a"};
    QTest::newRow("SET TERM with a line comment for token")
        << "a;SET TERM -- x" << QStringList{"a", "SET TERM -- x"};
    QTest::newRow("SET TERM spelled with a folding letter")
        << QString::fromUtf8("\xC5\xBF"
                             "ET TERM ^ ;a^")
        << QStringList{QString::fromUtf8("\xC5\xBF"
                                         "ET TERM ^"),
                       "a^"};
    QTest::newRow("SET TERMINATOR")
        << "SET TERMINATOR ^; a" << QStringList{"SET TERMINATOR ^", "a"};
    QTest::newRow("SET TERM with extra words")
        << "SET TERM ^ x; a" << QStringList{"SET TERM ^ x", "a"};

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

    QTest::newRow("empty") << QString() << false;
    QTest::newRow("blanks") << " \r\n\t" << false;
    QTest::newRow("block comment") << "/* x; y */" << true;
    QTest::newRow("empty block comment") << "/**/" << true;
    QTest::newRow("line comment") << "-- x" << true;
    QTest::newRow("mixed comments and blanks") << "\r\n-- x\r\n  /* y */ -- z\r\n" << true;
    QTest::newRow("unterminated comment") << "/* x" << true;
    QTest::newRow("comment then statement") << "/* x */ SELECT 1" << false;
    QTest::newRow("statement then comment") << "SELECT 1 -- x" << false;
    QTest::newRow("statement after line comment") << "-- x\nSELECT 1" << false;
    QTest::newRow("comment inside quotes") << "'/* x */'" << false;
    QTest::newRow("split markers") << "/ * x * /" << false;
}

void TestScript::commentOnly() {
    QFETCH(QString, statement);
    QFETCH(bool, expected);
    QCOMPARE(db::isCommentOnly(statement), expected);
}

void TestScript::creationScript() {
    // Each statement is a run of the script's lines; the trigger's ends on the line before " ^",
    // so its body keeps the ";" inside it.
    const QStringList expected{
        statementOf(1, 4),                         // CREATE DATABASE
        statementOf(6, 7),                         // the domain, after its comment
        statementOf(9, 13),                        // the table, after its comment
        statementOf(15, 15),                       // the generator
        statementOf(17, 17),                       // COMMIT WORK
        statementOf(21, 27, {}),                   // the trigger, up to its END
        statementOf(29, 29, QStringLiteral(" ^")), // COMMIT WORK under the other terminator
    };
    // The script the program carries, not a copy of it.
    const QString shipped = db::Script::creationScript();
    QCOMPARE(shipped, scriptLines().join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    const QStringList statements = db::splitScript(shipped);
    QCOMPARE(statements, expected);
    for (const QString& statement : statements)
        QVERIFY2(!db::isCommentOnly(statement), qPrintable(statement));
}

QTEST_GUILESS_MAIN(TestScript)
#include "tst_script.moc"
