#pragma once

#include "db/ListSql.h"
#include "ui/jobs/ListJobs.h"

namespace ui {

// The list again in other columns or another order, through the filter kept; the view stays
// for every later read of the list.
class ShowJob : public JobOf<FilterResult> {
public:
    ShowJob(const db::ListView& view, const QString& filter, int rows)
        : m_view(view), m_filter(filter), m_rows(rows) {}
    bool isUsers() const override { return false; }
    bool runsBeside() const override { return true; }
    bool givesWayToFilter() const override { return true; }
    bool dropsListJobs() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    db::ListView m_view;
    QString m_filter;
    int m_rows;
};

} // namespace ui
