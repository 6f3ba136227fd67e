#pragma once

#include <QString>
#include <QStringList>
#include <ibase.h>
#include <stdexcept>

namespace db {

// The one exception type of the data-access layer: a database error carries its ISC code,
// a plain failure (no database involved) has code 0.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& text, long iscCode = 0);

    long iscCode() const noexcept { return m_code; }
    QString text() const { return QString::fromUtf8(what()); }

    // "ISC ERROR CODE:<n>\r\n\r\nISC ERROR MESSAGE:\r\n<lines>", repeats dropped, cut to 255.
    static QString format(long iscCode, const QStringList& lines);
    // Builds the error from a failed status vector; a secret (a password) is masked in the
    // server's lines, also in its quoted form, before anything is cut.
    static Error fromStatus(const ISC_STATUS* status, const QString& secret = {});

private:
    long m_code;
};

// Throws the status vector's error if the call it came from failed.
inline void check(const ISC_STATUS* status) {
    if (status[0] == 1 && status[1] != 0) throw Error::fromStatus(status);
}

} // namespace db
