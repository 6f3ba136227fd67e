#pragma once

// Where saves and exports write. Nothing outside db/ includes this.

#include "db/Export.h"
#include "db/Save.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <memory>

namespace db {

// Where a save's bytes go: a file open for writing at handle() that becomes the target only on
// commit(). Destroyed before that, it is dropped and the old file stays as it was.
class Target {
public:
    virtual ~Target() = default;
    virtual int handle() const = 0;
    // Throws CannotWrite.
    virtual void commit() = 0;
};

// The file at a path the user named, links followed as QSaveFile follows them. Synced: written
// beside the target and renamed over it once complete. Scratch: written in place and removed
// unless complete.
class PathTarget final : public Target {
public:
    PathTarget(const QString& path, Durability durability);
    ~PathTarget() override;
    PathTarget(const PathTarget&) = delete;
    PathTarget& operator=(const PathTarget&) = delete;

    // Written past Qt's buffer so that a failure keeps the system's reason.
    int handle() const override { return m_file->handle(); }

    void commit() override;

private:
    QString m_path;
    std::unique_ptr<QFileDevice> m_file;
    bool m_committed = false;
};

// A file of an export, made in its folder and nowhere else. The bytes go to a temporary of its
// own in the folder and, synced, are renamed over the file's name: rename replaces a link
// there itself, dangling or not, never its target. Skip: a name that appeared meanwhile is
// kept, the new file dropped.
class FolderTarget final : public Target {
public:
    FolderTarget(const QString& path, ExistingPolicy existing);
    ~FolderTarget() override;
    FolderTarget(const FolderTarget&) = delete;
    FolderTarget& operator=(const FolderTarget&) = delete;

    int handle() const override { return m_fd; }

    void commit() override;

private:
    // The temporary, O_EXCL under a fresh name: nothing planted in the folder is opened.
    void create();

    [[noreturn]] void fail(Error::Kind kind, int error) const;

    QString m_path;
    ExistingPolicy m_existing;
    QByteArray m_name, m_temp;
    int m_folder = -1;
    int m_fd = -1;
};

} // namespace db
