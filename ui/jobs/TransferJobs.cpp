#include "ui/jobs/TransferJobs.h"

#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

namespace ui {

void StoreJob::store(JobContext& context, db::StoreRun& run, std::stop_token stop) {
    context.session.store(m_path, run, stop, &context.progress);
}

void StoreJob::addLost(LostWork& work) const {
    work.unstored = m_result.files;
}

bool DropJob::letsJobsBeside(db::Session& session) const {
    return session.connection().isLocal();
}

QString DropJob::progressName(const QStringList& files, int file) const {
    return QFileInfo(files[file]).fileName();
}

void DropJob::store(JobContext& context, db::StoreRun& run, std::stop_token stop) {
    context.session.drop(m_paths, run, stop, &context.progress, context.showFiles);
}

void DropJob::handOver(db::StoreRun& run) {
    StoringJob::handOver(run);
    m_result.failures = std::move(run.failures);
    m_result.unlisted = run.unlisted;
}

void DropJob::addLost(LostWork& work) const {
    // The files it stored went with the transaction; every other file of the run is offered
    // again but those that failed for a reason of their own. Counted, not looked up: a file
    // dropped twice is stored twice.
    work.dropStored = m_result.storedFiles;
    work.dropFailures = m_result.failures;
    QHash<QString, int> told;
    for (const QString& path : m_result.storedFiles)
        ++told[path];
    for (const db::StoreFailure& failure : m_result.failures)
        ++told[failure.path];
    for (const QString& path : m_result.files) {
        int& count = told[path];
        if (count > 0)
            --count;
        else
            work.dropLeft << path;
    }
}

void SaveJob::run(JobContext& context, std::stop_token stop) {
    m_result.id = m_id;
    m_result.path = m_path;
    m_result.outcome = context.session.save(m_id, m_file, m_path, m_title, stop, &context.progress);
}

void ExportJob::run(JobContext& context, std::stop_token stop) {
    m_result.titles = m_titles;
    context.showFiles(m_titles);
    m_result.outcome = context.session.exportFiles(m_items, m_titles, m_existing, m_result.failures,
                                                   stop, &context.progress);
}

void CopyToPlayJob::run(JobContext& context, std::stop_token stop) {
    m_result.id = m_id;
    m_result.path = m_path;
    // Failed unless it gets to the end: a reader waiting for bytes must not wait on.
    auto failed = qScopeGuard([&] { m_feed->state = CopyFeed::Failed; });
    // The job's stop (the window closes) or the player's (its playback is over).
    std::stop_source either;
    std::stop_callback byJob(stop, [&] { either.request_stop(); });
    std::stop_callback byPlayer(m_feed->stop.get_token(), [&] { either.request_stop(); });
    m_result.outcome = context.session.save(m_id, m_file, m_path, m_title, either.get_token(),
                                            &m_feed->progress, db::Durability::Scratch);
    if (m_result.outcome == db::Outcome::Finished) {
        failed.dismiss();
        m_feed->state = CopyFeed::Complete;
    }
}

} // namespace ui
