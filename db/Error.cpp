/*
 * Builds the text of each db::Error, the one exception of the data-access layer, in three forms:
 * free text, an engine status as a code with its interpreted lines, or a Kind worded by describe
 * from subject, reason and limit. statusError turns an engine status vector into a Database error,
 * masking a given secret in its lines and collecting the codes of its error clusters. The
 * predicates sort only Database errors by their code, and isDatabaseInUse also looks through every
 * collected code.
 */
#include "db/Error.h"

#include "db/Isc_p.h"

#include <iterator>

namespace db {

namespace {

// Gives "subject: what" or "subject: what: reason", where what is looked up by the Kind's value;
// for example, Unreachable with subject "h:1" and limit 5 gives "h:1: no answer within 5 s".
std::string describe(Error::Kind kind, const QString& subject, const QString& reason,
                     qint64 limit) {
    // The table is indexed by the Kind's value, so its order must follow the enum; Message and
    // Database have empty entries because their own constructors word them.
    static const char* const names[] = {"",
                                        "",
                                        "no client library",
                                        "cannot open",
                                        "cannot list",
                                        "is the database",
                                        "too large",
                                        "cannot read",
                                        "changed",
                                        "is the database",
                                        "cannot create",
                                        "cannot write",
                                        "no answer within %1 s",
                                        "no such row",
                                        "deleted or changed while it was saved",
                                        "open in a program with another lock folder",
                                        "empty title",
                                        "no space left",
                                        "only its owner or an administrator may back it up",
                                        "exists already",
                                        "the backup does not restore",
                                        "2 GiB or more, which the engine's backup leaves out",
                                        "differs from its recorded checksum"};
    // A Kind added after Differs without a name here fails to compile; a name inserted out of
    // place would still compile but misname the kinds after it.
    static_assert(std::size(names) == int(Error::Kind::Differs) + 1);
    QString what = QString::fromLatin1(names[int(kind)]);
    // Only this name has a %1, and it is filled with limit as seconds.
    if (kind == Error::Kind::Unreachable) what = what.arg(limit);
    QString text = subject + QLatin1String(": ") + what;
    if (!reason.isEmpty()) text += QLatin1String(": ") + reason;
    return text.toStdString();
}

} // namespace

Error::Error(const QString& text) : std::runtime_error(text.toStdString()), m_kind(Kind::Message) {}

// what() reads "code: line; line". With no codes given, codes() still holds iscCode, so a lookup
// in it sees at least the primary code.
Error::Error(long iscCode, const QStringList& lines, const QList<long>& codes)
    : std::runtime_error(
          (QString::number(iscCode) + QLatin1String(": ") + lines.join(QLatin1String("; ")))
              .toStdString()),
      m_kind(Kind::Database), m_code(iscCode), m_lines(lines),
      m_codes(codes.isEmpty() ? QList<long>{iscCode} : codes) {}

Error::Error(Kind kind, const QString& subject, const QString& reason, qint64 limit, long iscCode)
    : std::runtime_error(describe(kind, subject, reason, limit)), m_kind(kind), m_code(iscCode),
      m_subject(subject), m_reason(reason), m_limit(limit) {}

// The secret is masked in each line in two forms: as written, and with its single quotes doubled
// as in an SQL string literal.
Error statusError(const ISC_STATUS* status, const QString& secret) {
    QStringList lines;
    const ISC_STATUS* cursor = status;
    char buffer[1024];
    // interpret fills buffer with one message of at most 1024 bytes and moves cursor past it; the
    // loop ends when it returns 0 or less.
    while (api().interpret(buffer, sizeof buffer, &cursor) > 0) {
        QString line = QString::fromUtf8(buffer);
        if (!secret.isEmpty()) {
            QString quoted = secret;
            quoted.replace(QLatin1Char('\''), QLatin1String("''"));
            line.replace(quoted, QLatin1String("********"));
            line.replace(secret, QLatin1String("********"));
        }
        lines << line;
    }
    // The codes of the error's clusters, up to its warnings; each argument is skipped by its
    // kind (a counted string takes two places).
    QList<long> codes;
    // Stops one slot before the vector's end, so item[1] stays inside it.
    const ISC_STATUS* const end = status + ISC_STATUS_LENGTH - 1;
    for (const ISC_STATUS* item = status;
         item < end && *item != isc_arg_end && *item != isc_arg_warning;) {
        if (item[0] == isc_arg_gds) codes << long(item[1]);
        // For example, {isc_arg_gds, isc_io_error, isc_arg_string, p, isc_arg_gds,
        // isc_already_opened, isc_arg_end} gives codes {isc_io_error, isc_already_opened}.
        item += item[0] == isc_arg_cstring ? 3 : 2;
    }
    // status[1] is the first cluster's code, the only one the predicates compare against their
    // lists.
    return Error(status[1], lines, codes);
}

bool Error::isConnectionLost() const noexcept {
    // An error built from a Kind that carries an engine code, such as Unreachable, is never
    // counted as a lost connection.
    if (m_kind != Kind::Database) return false;
    switch (m_code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_att_shutdown:
    case isc_shutdown:
        return true;
    default:
        return false;
    }
}

bool Error::isConflict() const noexcept {
    return m_kind == Kind::Database &&
           (m_code == isc_deadlock || m_code == isc_update_conflict || m_code == isc_lock_conflict);
}

// Only the primary code must be isc_io_error; isc_already_opened may be in any later cluster.
bool Error::isDatabaseInUse() const noexcept {
    // The engine's file lock failed because another engine instance holds the file.
    return m_kind == Kind::InUse || (m_kind == Kind::Database && m_code == isc_io_error &&
                                     m_codes.contains(long(isc_already_opened)));
}

} // namespace db
