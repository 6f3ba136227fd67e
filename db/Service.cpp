/*
 * Wraps the engine's service manager: attach builds a parameter buffer with the user and password
 * and attaches to the named server's service_mgr, or the local one when no server is given. start
 * sends a request and query reads the answer into a buffer of the given capacity. One Service owns
 * the handle at a time: a move hands it over and zeroes the source. detach gives it up, and
 * attach, move assignment and the destructor all call detach first. Failures throw Error: a full
 * disk becomes NoSpace naming the path start was told it writes, and any other status goes to
 * statusError along with the password.
 */
#include "db/Service.h"

#include "db/Isc_p.h"

#include <cerrno>
#include <utility>

namespace db {

namespace {

void addString(QByteArray& spb, char tag, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    // Each string is a tag, then a one-byte length, then the bytes, so 255 UTF-8 bytes is the most
    // allowed; a 256-byte value would otherwise have its length wrap to 0.
    if (bytes.size() > 255) throw Error(QStringLiteral("Service parameter too long"));
    spb.append(tag);
    spb.append(char(bytes.size()));
    spb.append(bytes);
}

// Whether the engine's status says that the disk it wrote to is full: the system's reason, or
// the backup's own words for it.
bool diskFull(const ISC_STATUS* status) {
    // The last slot is left unread so that item[1] stays inside the array. A cstring argument
    // takes three slots (tag, length, pointer); every other argument takes two.
    const ISC_STATUS* const end = status + ISC_STATUS_LENGTH - 1;
    for (const ISC_STATUS* item = status; item < end && *item != isc_arg_end;) {
        if (item[0] == isc_arg_unix && (item[1] == ENOSPC || item[1] == EDQUOT)) return true;
        if (item[0] == isc_arg_gds && item[1] == isc_gbak_disk_space_ex) return true;
        item += item[0] == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

} // namespace

void Service::fail(const ISC_STATUS* status) const {
    if (diskFull(status)) throw Error(Error::Kind::NoSpace, m_writes);
    throw statusError(status, m_password);
}

Service::~Service() {
    detach();
}

Service::Service(Service&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_password(std::move(other.m_password)),
      m_writes(std::move(other.m_writes)) {}

Service& Service::operator=(Service&& other) noexcept {
    if (this != &other) {
        detach();
        m_handle = std::exchange(other.m_handle, 0);
        m_password = std::move(other.m_password);
        m_writes = std::move(other.m_writes);
    }
    return *this;
}

void Service::attach(const QString& server, const QString& user, const QString& password) {
    detach();
    QByteArray spb;
    spb.append(char(isc_spb_version));
    spb.append(char(isc_spb_current_version));
    addString(spb, isc_spb_user_name, user);
    addString(spb, isc_spb_password, password);
    const QByteArray name =
        server.isEmpty() ? QByteArray("service_mgr") : server.toUtf8() + QByteArray(":service_mgr");
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = 0;
    api().service_attach(status, static_cast<unsigned short>(name.size()), name.constData(),
                         &handle, static_cast<unsigned short>(spb.size()), spb.constData());
    // m_password is not set yet, so the password given is passed on directly.
    if (status[0] == 1 && status[1] != 0) throw statusError(status, password);
    m_handle = handle;
    m_password = password;
}

void Service::detach() noexcept {
    if (!m_handle) return;
    ISC_STATUS_ARRAY status;
    // A failed detach leaves nothing to do: the handle is given up either way.
    if (Client::isLoaded()) api().service_detach(status, &m_handle);
    m_handle = 0;
}

void Service::start(const QByteArray& spb, const QString& writes) {
    // Set before the call so that fail can name the written path when the disk is full.
    m_writes = writes;
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = m_handle;
    api().service_start(status, &handle, nullptr, static_cast<unsigned short>(spb.size()),
                        spb.constData());
    if (status[0] == 1 && status[1] != 0) fail(status);
}

QByteArray Service::query(const QByteArray& send, const QByteArray& items, int capacity) {
    QByteArray answer(capacity, '\0');
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = m_handle;
    api().service_query(status, &handle, nullptr, static_cast<unsigned short>(send.size()),
                        send.constData(), static_cast<unsigned short>(items.size()),
                        items.constData(), static_cast<unsigned short>(capacity), answer.data());
    if (status[0] == 1 && status[1] != 0) fail(status);
    return answer;
}

} // namespace db
