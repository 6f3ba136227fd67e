#pragma once

#include <QString>
#include <QStringList>

namespace ui {

// What the session holds uncommitted: the files stored, the rows deleted and renamed since the
// last commit, counted and named.
class Changes {
public:
    // Named one each, for when they are lost with the attachment.
    struct Names {
        QStringList storedFiles;
        QStringList deletedTitles;
        QStringList renamedLines; // each as "old (renamed to new)"
    };

    // A store's or a drop's count and the files now held by the transaction.
    void addStored(int count, const QStringList& files);
    void addDeleted(const QStringList& titles);
    void addRenamed(const QString& line);

    bool any() const { return m_stored + m_deleted + m_renamed > 0; }
    int stored() const { return m_stored; }
    int deleted() const { return m_deleted; }
    int renamed() const { return m_renamed; }

    // Hands over their names and forgets them: committed, rolled back or lost.
    Names take();
    void forget() { take(); }

private:
    int m_stored = 0, m_deleted = 0, m_renamed = 0;
    Names m_names;
};

} // namespace ui
