#pragma once

#include <QString>
#include <QStringList>

namespace db {

// The stored-file row: table TEST, one row per stored file.
namespace storedfile {
inline constexpr char table[] = "TEST";
inline constexpr char id[] = "ID";          // assigned by the trigger on every insert
inline constexpr char title[] = "MP3TITLE"; // the file's name, at most 200 characters
inline constexpr char file[] = "MP3FILE";   // the file's bytes; null for an empty file
inline constexpr char selectSql[] = "SELECT *\r\nFROM TEST";
} // namespace storedfile

// What the user may set: the administrator login and where the database is.
struct Settings {
    QString user = QStringLiteral("SYSDBA");
    QString password = QStringLiteral("bluegrove");
    // Empty: the embedded "test.gdb" in the current folder. Otherwise "host/port:path" or
    // "host:path" of a server reached over TCP/IP, or a plain local path.
    QString database;

    // ISC_USER, ISC_PASSWORD and BLOBINSERTS_DATABASE, where set and not empty.
    static Settings fromEnvironment();
    // The connection's NAME=value parameter list.
    QStringList connectionParams() const;
};

} // namespace db
