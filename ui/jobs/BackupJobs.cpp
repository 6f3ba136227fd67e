/*
 * Runs a backup or a restore as a transfer job on the worker. Each run first copies its paths into
 * the result and shows its one file to the progress. It then passes the connection's parameters,
 * the progress and the stop token to db::backup or db::restore, and keeps the returned outcome.
 */
#include "ui/jobs/BackupJobs.h"

#include "db/Backup.h"

#include <QFileInfo>

namespace ui {

QString BackupJob::progressName(const QStringList& files, int file) const {
    // Only the file's name is shown; its directory is dropped from the progress text.
    return QFileInfo(files[file]).fileName();
}

void BackupJob::run(JobContext& context, std::stop_token stop) {
    // The path is set before the backup, so the result names it whatever the outcome.
    m_result.path = m_path;
    context.showFiles({m_path});
    // The parameters are the connection's owner's to read, and this is the worker.
    const QStringList params = context.session.connection().params();
    m_result.outcome = db::backup(params, m_path, &context.progress, stop, m_verify);
}

QString RestoreJob::progressName(const QStringList& files, int file) const {
    return QFileInfo(files[file]).fileName();
}

void RestoreJob::run(JobContext& context, std::stop_token stop) {
    m_result.backupPath = m_backupPath;
    m_result.database = m_database;
    context.showFiles({m_backupPath});
    const QStringList params = context.session.connection().params();
    m_result.outcome = db::restore(m_backupPath, m_database, params, &context.progress, stop);
}

} // namespace ui
