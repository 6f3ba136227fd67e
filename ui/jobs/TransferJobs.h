#pragma once

#include "db/Export.h"
#include "ui/GrowingFile.h"
#include "ui/jobs/Job.h"

#include <QScopeGuard>
#include <memory>
#include <optional>
#include <vector>

namespace ui {

// The files a store tried and those of them now held by the transaction.
struct StoreResult : JobEnd {
    QStringList files;
    int stored = 0;
    QStringList storedFiles;
    // Stored files whose bytes another row holds already, and that row's title.
    std::vector<std::pair<QString, QString>> alreadyStored;
};

struct DropResult : StoreResult {
    std::vector<db::StoreFailure> failures; // the folders that could not be listed first
    int unlisted = 0;                       // how many of those
};

struct SaveResult : JobEnd {
    qint64 id = 0;
    QString path;
};

struct ExportResult : JobEnd {
    QStringList titles;
    std::vector<db::StoreFailure> failures;
};

// A job that stores files as new rows. What its run did goes into the result also when it
// failed: the files it tried are offered again should the attachment go.
template <class R> class StoringJob : public JobOf<R> {
public:
    bool isTransfer() const override { return true; }
    void run(JobContext& context, std::stop_token stop) final {
        db::StoreRun run;
        auto hand = qScopeGuard([&] { handOver(run); });
        store(context, run, stop);
    }

protected:
    virtual void store(JobContext& context, db::StoreRun& run, std::stop_token stop) = 0;
    virtual void handOver(db::StoreRun& run) {
        this->m_result.outcome = run.outcome;
        this->m_result.files = run.files;
        this->m_result.stored = run.stored;
        this->m_result.storedFiles = run.storedFiles;
        this->m_result.alreadyStored = run.alreadyStored;
    }
};

// One file as a new row.
class StoreJob : public StoringJob<StoreResult> {
public:
    explicit StoreJob(const QString& path) : m_path(path) {}

protected:
    void store(JobContext& context, db::StoreRun& run, std::stop_token stop) override;
    void addLost(LostWork& work) const override;

private:
    QString m_path;
};

// The files and folders of a drop, walked on the worker and stored one after another.
class DropJob : public StoringJob<DropResult> {
public:
    explicit DropJob(const QStringList& paths) : m_paths(paths) {}
    // Over a server it may store over the writers, whose rows the list reads: nothing beside.
    bool letsJobsBeside(db::Session& session) const override;
    QString progressName(const QStringList& files, int file) const override;

protected:
    void store(JobContext& context, db::StoreRun& run, std::stop_token stop) override;
    void handOver(db::StoreRun& run) override;
    void addLost(LostWork& work) const override;

private:
    QStringList m_paths;
};

// One BLOB to a file; title names the row where its failure does (another desktop deleted it
// meanwhile).
class SaveJob : public JobOf<SaveResult> {
public:
    SaveJob(qint64 id, std::optional<db::BlobId> file, const QString& path, const QString& title)
        : m_id(id), m_file(file), m_path(path), m_title(title) {}
    bool isTransfer() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    qint64 m_id;
    std::optional<db::BlobId> m_file;
    QString m_path;
    QString m_title;
};

// Rows' BLOBs into files of one folder in one run; titles (one per item) name them in the
// progress and in the failures.
class ExportJob : public JobOf<ExportResult> {
public:
    ExportJob(std::vector<db::ExportItem> items, const QStringList& titles,
              db::ExistingPolicy existing)
        : m_items(std::move(items)), m_titles(titles), m_existing(existing) {}
    bool isTransfer() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    std::vector<db::ExportItem> m_items;
    QStringList m_titles;
    db::ExistingPolicy m_existing;
};

// One BLOB to the player's scratch copy while it plays: counts the bytes copied in feed and
// tells there how the copy ended; feed's stop ends it early (Cancelled).
class CopyToPlayJob : public JobOf<SaveResult> {
public:
    CopyToPlayJob(qint64 id, db::BlobId file, const QString& path, const QString& title,
                  std::shared_ptr<CopyFeed> feed)
        : m_id(id), m_file(file), m_path(path), m_title(title), m_feed(std::move(feed)) {}
    // It goes on while the sound plays; what the user asks for next ends both.
    bool isUsers() const override { return false; }
    bool runsBeside() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    qint64 m_id;
    db::BlobId m_file;
    QString m_path;
    QString m_title;
    std::shared_ptr<CopyFeed> m_feed;
};

} // namespace ui
