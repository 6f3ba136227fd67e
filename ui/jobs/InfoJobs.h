#pragma once

#include "ui/jobs/Job.h"

#include <vector>

namespace ui {

struct VerifyResult : JobEnd {
    db::VerifyRun run;
    bool hasInfo = false;
};

struct BackfillResult : JobEnd {
    int read = 0; // rows read; 0: none is left
};

// Reads the rows with these IDs (none: all) whole and compares them with their checksums.
class VerifyJob : public JobOf<VerifyResult> {
public:
    explicit VerifyJob(std::vector<qint64> ids) : m_ids(std::move(ids)) {}
    bool isTransfer() const override { return true; }
    // It reads in the list's transaction on the session's own attachment.
    bool letsJobsBeside(db::Session&) const override { return false; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    std::vector<qint64> m_ids;
};

// A few of the rows whose info is missing, read and recorded; the user's jobs stop it.
class BackfillJob : public JobOf<BackfillResult> {
public:
    static constexpr int rowsPerJob = 8;
    bool isUsers() const override { return false; }
    bool givesWayToFilter() const override { return true; }
    bool givesWayToRefresh() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;
};

} // namespace ui
