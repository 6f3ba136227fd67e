#include "ui/Opening.h"

#include "db/Connection.h"
#include "ui/Feedback.h"
#include "ui/JobController.h"
#include "ui/Signals.h"
#include "ui/TitleList.h"

#include <QApplication>

namespace ui {

namespace {

// Whether a failed open found the database file held by another program.
bool heldByAnother(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const db::Error& e) {
        return e.isDatabaseInUse();
    } catch (...) {
        return false;
    }
}

} // namespace

Opening::Opening(JobController& jobs, TitleModel& model) : m_jobs(jobs), m_model(model) {
    m_slow.setSingleShot(true);
    connect(&m_slow, &QTimer::timeout, this, &Opening::tookLong);
}

void Opening::setDatabase(const db::Connection& connection) {
    m_local = connection.isLocal();
    const QString path = connection.param(QStringLiteral("PATH"));
    m_label =
        m_local ? path
                : QStringLiteral("%1 on %2").arg(path, connection.param(QStringLiteral("SERVER")));
}

void Opening::activate(int slowOpenMs, const QString& filter) {
    if (m_jobs.has<OpenJob>() || (busy && busy())) return;
    // Open: each activation shows what other desktops committed meanwhile.
    if (m_model.isOpen()) {
        if (!m_jobs.isRunning()) emit refreshWanted();
        return;
    }
    emit statusChanged(openingText(m_label));
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_slowMs = slowOpenMs;
    m_slow.start(slowOpenMs);
    // With the filter typed before the list was open, or kept from before a lost connection.
    m_jobs.start(std::make_unique<OpenJob>(TitleModel::batch, filter), this,
                 std::bind_front(&Opening::openEnded, this));
    // After the first rows, which it does not hold up.
    m_jobs.start(std::make_unique<SettleJob>(), this, std::bind_front(&Opening::settleEnded, this));
}

void Opening::openEnded(const OpenResult& result) {
    showRows(m_model, result);
    emit changed();
    if (caughtSignal()) return;
    m_slow.stop();
    QApplication::restoreOverrideCursor();
    emit statusChanged({});
    // What went with the attachment the controller's connectionLost says next.
    if (result.connectionLost) return;
    if (result.failure) {
        // Closing the error box activates the window again; see activationWanted().
        m_skipActivate = true;
        if (heldByAnother(result.failure)) {
            // Until another program can share it, the database is that program's alone.
            m_heldElsewhere = true;
            emit changed();
            emit statusChanged(heldElsewhereStatus(m_label));
            showErrorBox(databaseInUseMessage(m_label, result.holder));
            return;
        }
        guarded([&] { std::rethrow_exception(result.failure); });
        return;
    }
    m_heldElsewhere = false;
    emit opened(result);
    emit changed();
}

void Opening::settleEnded(const SettleResult& result) {
    emit changed();
    if (caughtSignal() || result.connectionLost) return;
    // Rows committed by parts that waited show now.
    if (!result.failure && result.settled > 0) emit refreshWanted();
    emit changed();
}

void Opening::tookLong() {
    if (m_jobs.has<OpenJob>()) emit statusChanged(slowOpenText(m_label, m_local, m_slowMs / 1000));
}

} // namespace ui
