/*
 * Counts stored, deleted and renamed changes with their names until take() hands the names over
 * and zeroes every count.
 */
#include "ui/Changes.h"

#include <algorithm>
#include <utility>

namespace ui {

void Changes::addStored(int count, const QStringList& files) {
    // A negative count adds nothing, though its files are still listed.
    m_stored += std::max(count, 0);
    m_names.storedFiles << files;
}

void Changes::addDeleted(const QStringList& titles) {
    m_deleted += int(titles.size());
    m_names.deletedTitles << titles;
}

void Changes::addRenamed(const QString& line) {
    ++m_renamed;
    m_names.renamedLines << line;
}

Changes::Names Changes::take() {
    m_stored = m_deleted = m_renamed = 0;
    return std::exchange(m_names, {});
}

} // namespace ui
