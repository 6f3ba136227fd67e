#pragma once

#include <QString>
#include <QStringList>

namespace db {

class Connection;
class Transaction;

// Splits a script into the statements to send, in order. Statements end at the current
// terminator (";" at the start) outside quotes, double-quoted names, comments and parentheses;
// "SET TERM x" switches the terminator and is not returned; comments stay in the text;
// blank statements are dropped; a non-blank tail without terminator is a last statement.
QStringList splitScript(const QString& text);

// True when the statement is nothing but comments and blanks.
bool isCommentOnly(const QString& statement);

// Runs a script: CREATE DATABASE without an attachment (the connection takes over the new
// attachment), every other statement at once in the transaction. Stops at the first failure.
class Script {
public:
    Script(Connection& connection, Transaction& transaction);

    void setText(const QString& text) { m_text = text; }
    const QString& text() const { return m_text; }
    void execute();
    // Creates the connection's local database with this script so that the file appears under
    // its name only once every statement ran and was committed: the script builds a temporary
    // file beside it, which is renamed into place. On failure the temporary is removed and the
    // connection is left unattached; either way the caller attaches by the real name.
    void createDatabase();
    // The first-run rule: creates the connection's database as above when it is local and its
    // file does not exist yet; whether it did.
    bool createDatabaseIfMissing();

    // The creation script carried by the program, lines joined with CR LF.
    static QString creationScript();

private:
    // Runs the script with databaseName in its CREATE DATABASE; file: the local file that makes,
    // when not the connection's own.
    void run(const QString& databaseName, const QString& file);

    Connection& m_connection;
    Transaction& m_transaction;
    QString m_text;
};

} // namespace db
