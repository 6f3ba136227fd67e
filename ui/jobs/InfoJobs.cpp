/*
 * Runs the checksum verification and the missing-info backfill, each driven by the job's stop
 * token.
 */
#include "ui/jobs/InfoJobs.h"

namespace ui {

void VerifyJob::run(JobContext& context, std::stop_token stop) {
    m_result.hasInfo = context.session.hasInfo();
    m_result.run = context.session.verify(m_ids, stop, &context.progress);
    m_result.outcome = m_result.run.outcome;
}

void BackfillJob::run(JobContext& context, std::stop_token stop) {
    m_result.read = context.session.backfill(rowsPerJob, stop);
    // Backfill returns only a count, so a stop shows up in the outcome only from this check.
    if (stop.stop_requested()) m_result.outcome = db::Outcome::Cancelled;
}

} // namespace ui
