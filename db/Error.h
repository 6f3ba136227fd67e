#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace db {

// The one exception type of the data-access layer. A database error carries the engine's ISC
// code and lines; a file transfer's failure says what failed and on which file; any other
// failure is a text of its own. How each is worded for the user is the window's business.
class Error : public std::runtime_error {
public:
    enum class Kind {
        Message,       // text() says it all
        Database,      // iscCode() and lines()
        NoClient,      // the client library is not installed
        CannotOpen,    // subject(), reason(): a file to store that is no readable regular file
        CannotList,    // subject(), reason(): a dropped folder or subfolder that cannot be listed
        StoreDatabase, // subject(): the file to store is the open database itself
        TooLarge,      // subject(), limit(): more bytes than one BLOB holds
        CannotRead,    // subject(), reason()
        Changed,       // subject(): its size changed while it was stored
        SaveDatabase,  // subject(): the save's target is the open database itself
        CannotCreate,  // subject(): the save's target cannot be created
        CannotWrite,   // subject(), reason()
        Unreachable,   // subject(): "HOST:PORT" of a server that gave no answer in limit()
                       // seconds; iscCode(): the engine's code for it
        NoSuchRow,     // subject(): the key of a row to change that is not there (any more)
        RowChanged,    // subject(): the key of a row whose file another transaction deleted or
                       // replaced while it was saved; nothing was written
        InUse,      // subject(): a local database file that a program with another lock folder has
                    // open (another user's, in effect)
        EmptyTitle, // a rename to a title of nothing but blanks
        NoSpace,    // subject(): the file (or folder) a backup or restore writes, on a full disk
        NoBackupRight,  // subject(): the database, which only its owner or an administrator may
                        // back up; iscCode(): the engine's code for it
        DatabaseExists, // subject(): the new database of a restore, which is there already
        BadBackup,      // subject(): a backup that was written but could not be restored; reason():
                        // the engine's account
        TooBigToBackUp, // subject(): the title of a stored file of 2 GiB or more, which the
                        // engine's backup would leave out
        Differs,        // subject(): the file written from a stored file whose bytes are not
                        // those its recorded SHA-256 was taken of; the file was not kept
    };

    explicit Error(const QString& text);
    // codes: every error code of the engine's status vector, iscCode first.
    Error(long iscCode, const QStringList& lines, const QList<long>& codes = {});
    Error(Kind kind, const QString& subject, const QString& reason = {}, qint64 limit = 0,
          long iscCode = 0);

    Kind kind() const noexcept { return m_kind; }
    long iscCode() const noexcept { return m_code; }
    const QStringList& lines() const noexcept { return m_lines; }
    // Every error code of the engine's status vector, iscCode() first.
    const QList<long>& codes() const noexcept { return m_codes; }
    const QString& subject() const noexcept { return m_subject; }
    const QString& reason() const noexcept { return m_reason; }
    qint64 limit() const noexcept { return m_limit; }
    // An engine error that means the attachment is gone: the network failed, the server or
    // the database was shut down.
    bool isConnectionLost() const noexcept;
    // An engine error that means another transaction changed or deleted the row first.
    bool isConflict() const noexcept;
    // An engine error that means another program's engine has the local database file open
    // and locked, or Kind::InUse: it cannot be opened until that one ends.
    bool isDatabaseInUse() const noexcept;
    // A plain account for logs and tests: the text, the engine's lines, or kind and subject.
    QString text() const { return QString::fromUtf8(what()); }

private:
    Kind m_kind;
    long m_code = 0;
    QStringList m_lines;
    QList<long> m_codes;
    QString m_subject, m_reason;
    qint64 m_limit = 0;
};

} // namespace db
