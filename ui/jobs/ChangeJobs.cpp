/*
 * Runs of the jobs that change rows or end the transaction. Each passes its inputs to one call on
 * context.session and records the answer in m_result, which the GUI-thread handler reads after the
 * job ends.
 */
#include "ui/jobs/ChangeJobs.h"

#include <QScopeGuard>

namespace ui {

void DeleteJob::run(JobContext& context, std::stop_token) {
    // Set before remove, so the handler learns which rows were meant even if remove throws.
    m_result.ids = m_ids;
    context.session.remove(m_ids, &m_result.failedId);
}

void RenameJob::run(JobContext& context, std::stop_token) {
    m_result.id = m_id;
    m_result.title = context.session.rename(m_id, m_title);
}

void CommitJob::run(JobContext& context, std::stop_token) {
    db::CommitRun run;
    // The guard copies run's fields even when commit throws, so addLost still sees commitSent.
    auto hand = qScopeGuard([&] {
        m_result.commitSent = run.sent;
        // ORed, so a connectionLost the session already raised through lostFlag is kept.
        m_result.connectionLost = m_result.connectionLost || run.connectionLost;
        m_result.waitingFiles = run.waitingFiles;
    });
    context.session.commit(run);
}

void ReckonJob::run(JobContext& context, std::stop_token) {
    const db::Reckoning reckoning = context.session.reckon();
    m_result.commitState = reckoning.state;
    m_result.settled = reckoning.settled;
}

void RollbackJob::run(JobContext& context, std::stop_token) {
    context.session.rollback();
}

} // namespace ui
