/*
 * Runs the job that reads the list again in another view, through the kept filter.
 */
#include "ui/jobs/ViewJobs.h"

#include <QScopeGuard>

namespace ui {

void ShowJob::run(JobContext& context, std::stop_token) {
    m_result.filter = m_filter;
    db::ListRows list;
    // The guard fills the rows even when show throws part way.
    auto hand = qScopeGuard([&] {
        m_result.rows = std::move(list.rows);
        m_result.atEnd = list.atEnd;
        m_result.header = list.header;
    });
    context.session.show(m_view, m_rows, list);
}

} // namespace ui
