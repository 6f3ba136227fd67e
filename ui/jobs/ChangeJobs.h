#pragma once

#include "ui/jobs/Job.h"

#include <vector>

namespace ui {

struct DeleteResult : JobEnd {
    std::vector<qint64> ids;
    qint64 failedId = 0; // the row another transaction held, 0 for none
};

struct RenameResult : JobEnd {
    qint64 id = 0;
    QString title; // as stored
};

struct CommitResult : JobEnd {
    // Sent before the attachment was found gone, so the server may have kept it.
    bool commitSent = false;
    // Stored files committed whose rows wait to be made visible by the next open.
    int waitingFiles = 0;
};

struct ReckonResult : JobEnd {
    db::CommitState commitState = db::CommitState::Unknown;
    int settled = 0;
};

using RollbackResult = JobEnd;

// Rows by ID, all or none.
class DeleteJob : public JobOf<DeleteResult> {
public:
    explicit DeleteJob(std::vector<qint64> ids) : m_ids(std::move(ids)) {}
    void run(JobContext& context, std::stop_token stop) override;

private:
    std::vector<qint64> m_ids;
};

// One row's title, by ID.
class RenameJob : public JobOf<RenameResult> {
public:
    RenameJob(qint64 id, const QString& title) : m_id(id), m_title(title) {}
    void run(JobContext& context, std::stop_token stop) override;

private:
    qint64 m_id;
    QString m_title;
};

// The transaction for good; it is never stopped half way.
class CommitJob : public JobOf<CommitResult> {
public:
    bool isStoppable() const override { return false; }
    void run(JobContext& context, std::stop_token stop) override;

protected:
    void addLost(LostWork& work) const override { work.commitSent = m_result.commitSent; }
};

// Once connected again after a commit that ended in commitSent: what became of it, and what it
// left waiting settled.
class ReckonJob : public JobOf<ReckonResult> {
public:
    // It says itself what became of the commit, whatever the attachment did.
    bool lostConnection() const override { return false; }
    void run(JobContext& context, std::stop_token stop) override;
};

// The transaction's changes undone.
class RollbackJob : public JobOf<RollbackResult> {
public:
    void run(JobContext& context, std::stop_token stop) override;
};

} // namespace ui
