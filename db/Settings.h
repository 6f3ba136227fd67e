#pragma once

#include <QString>
#include <QStringList>

namespace db {

// The stored-file row: table TEST, one row per stored file.
namespace storedfile {
inline constexpr char table[] = "TEST";
inline constexpr char id[] = "ID";                 // assigned by the trigger on every insert
inline constexpr char title[] = "MP3TITLE";        // the file's name, at most 200 characters
inline constexpr char file[] = "MP3FILE";          // the file's bytes; null for an empty file
inline constexpr char generator[] = "TEST_ID_GEN"; // where the trigger takes each ID from
inline constexpr char selectSql[] = "SELECT *\r\nFROM TEST";
// The rows whose title contains the parameter, ASCII letters in either case. The parameter
// is taken as the column's type, so that the engine prepares its search once per statement
// (a cast of it would be redone on every row); it holds no more than a title.
inline constexpr int titleBytes = 200;
inline constexpr char filteredSql[] = "SELECT *\r\nFROM TEST\r\nWHERE MP3TITLE CONTAINING ?";
inline constexpr char filteredCountSql[] = "SELECT COUNT(*) FROM TEST WHERE MP3TITLE CONTAINING ?";
} // namespace storedfile

// What the user may set: the administrator login, where the database is and how long a server
// may take to answer.
struct Settings {
    static constexpr int defaultConnectTimeout = 15;

    QString user = QStringLiteral("SYSDBA");
    QString password = QStringLiteral("bluegrove");
    // Empty: the embedded "test.gdb" in the current folder. Otherwise "host/port:path" or
    // "host:path" of a server reached over TCP/IP, or a plain local path.
    QString database;
    // Seconds a server connection waits for the server's answer; the embedded engine has none.
    int connectTimeout = defaultConnectTimeout;

    // ISC_USER, ISC_PASSWORD and BLOBINSERTS_DATABASE, where set and not empty;
    // BLOBINSERTS_CONNECT_TIMEOUT where it is a whole number above 0.
    static Settings fromEnvironment();
    // The connection's NAME=value parameter list; a connectTimeout not above 0 is the default.
    QStringList connectionParams() const;
};

} // namespace db
