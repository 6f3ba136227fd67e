#pragma once

#include "ui/jobs/Job.h"

#include <QString>

namespace ui {

struct BackupResult : JobEnd {
    QString path;
};

struct RestoreResult : JobEnd {
    QString backupPath;
    QString database; // the new database, as the restore named it
};

// A backup of the session's database to a local file, read back before it is kept unless
// verify is off. It runs beside the session's own attachment and holds none of its handles.
class BackupJob : public JobOf<BackupResult> {
public:
    BackupJob(const QString& path, bool verify = true) : m_path(path), m_verify(verify) {}
    bool isTransfer() const override { return true; }
    QString progressName(const QStringList& files, int file) const override;
    void run(JobContext& context, std::stop_token stop) override;

private:
    QString m_path;
    bool m_verify;
};

// A new database made from a local backup: on this computer for a local session, on its
// server otherwise.
class RestoreJob : public JobOf<RestoreResult> {
public:
    RestoreJob(const QString& backupPath, const QString& database)
        : m_backupPath(backupPath), m_database(database) {}
    bool isTransfer() const override { return true; }
    QString progressName(const QStringList& files, int file) const override;
    void run(JobContext& context, std::stop_token stop) override;

private:
    QString m_backupPath;
    QString m_database;
};

} // namespace ui
