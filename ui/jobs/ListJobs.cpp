/*
 * Runs of the jobs that read the list or its counts. Each read fills a local db::ListRows through
 * one session call. The listInto guard then moves that into the result on every exit, including a
 * throw.
 */
#include "ui/jobs/ListJobs.h"

#include "ui/TitleList.h"

#include <QScopeGuard>

namespace ui {

namespace {

// What a read of the list brought goes into the job's result, also when it failed part way: a
// fetch's rows before the failure still reach the list.
auto listInto(db::ListRows& list, ListResult& result) {
    // The guard fires when run's scope closes, after the session call returns or throws.
    return qScopeGuard([&list, &result] {
        result.rows = std::move(list.rows);
        result.atEnd = list.atEnd;
        result.header = list.header;
    });
}

} // namespace

void OpenJob::run(JobContext& context, std::stop_token) {
    m_result.filter = m_filter;
    db::ListRows list;
    auto hand = listInto(list, m_result);
    context.session.open(m_rows, m_filter, list, &m_result.holder);
}

void FetchJob::run(JobContext& context, std::stop_token stop) {
    db::ListRows list;
    auto hand = listInto(list, m_result);
    // Each part is moved into a task that runs on the GUI thread, in order before the job's end.
    // The task captures this, so onRows is read there and not on the worker.
    context.session.fetch(m_rows, list, stop, [this, &context](db::TitleRows&& part, bool atEnd) {
        context.toGui([this, part = std::move(part), atEnd] {
            if (onRows) onRows(part, atEnd);
        });
    });
}

void RefreshJob::run(JobContext& context, std::stop_token stop) {
    db::ListRows list;
    auto hand = listInto(list, m_result);
    // The constructor clamps both counts: RefreshJob(1000) holds 1000 and reads 256 first, and
    // RefreshJob(0) holds 1 and reads 1.
    m_result.held = m_rows;
    context.session.refresh(m_first, m_first, list, stop);
}

void FilterJob::run(JobContext& context, std::stop_token) {
    m_result.filter = m_text;
    db::ListRows list;
    auto hand = listInto(list, m_result);
    context.session.filter(m_text, m_rows, list);
}

void CountJob::run(JobContext& context, std::stop_token) {
    m_result.filter = m_text;
    m_result.totals = context.session.totals(m_text);
    m_result.count = m_result.totals.count;
    // A second, unfiltered count only when a filter is set; otherwise all stays -1.
    if (!m_text.isEmpty()) m_result.all = context.session.count({});
}

void SizeJob::run(JobContext& context, std::stop_token) {
    m_result.id = m_id;
    m_result.size = context.session.blobSize(m_id, m_file);
}

void SettleJob::run(JobContext& context, std::stop_token) {
    m_result.settled = context.session.settle();
}

} // namespace ui
