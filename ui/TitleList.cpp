#include "ui/TitleList.h"

#include "ui/Feedback.h"
#include "ui/Glyphs.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSet>
#include <QStyleOptionHeader>
#include <QToolTip>

namespace ui {

namespace {

// The current row's triangle, on a 7 × 9 grid.
void drawRowMarker(QPainter& painter, const QColor& ink) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    const QPointF triangle[] = {{1, 0.5}, {6.5, 4.5}, {1, 8.5}};
    painter.drawPolygon(triangle, 3);
}

// A small loudspeaker on a 9 × 9 grid, drawn beside the row marker of the playing row; grey
// and silent while the playback waits for its copy.
void drawSpeaker(QPainter& painter, QColor ink, bool loading = false) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    const QPointF cone[] = {{0.5, 3}, {2.5, 3}, {5.5, 0.5}, {5.5, 8.5}, {2.5, 6}, {0.5, 6}};
    painter.drawPolygon(cone, 6);
    if (loading) return;
    painter.setPen(QPen(ink, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(3.5, 2, 5, 5), -60 * 16, 120 * 16);
}

// The header's text colour, so that the marks read on a light and a dark palette alike.
QColor markInk(const QPalette& palette, QIcon::Mode mode) {
    return palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                         QPalette::ButtonText);
}

QIcon markers(bool current, bool playing, bool loading, const QPalette& palette) {
    if (!playing)
        return drawnGlyph({7, 9}, [palette](QPainter& p, QIcon::Mode mode) {
            drawRowMarker(p, markInk(palette, mode));
        });
    // The grey of a silent speaker is the palette's disabled text.
    const QColor waiting = palette.color(QPalette::Disabled, QPalette::ButtonText);
    if (!current)
        return drawnGlyph({9, 9}, [=](QPainter& p, QIcon::Mode mode) {
            drawSpeaker(p, loading ? waiting : markInk(palette, mode), loading);
        });
    return drawnGlyph({16, 9}, [=](QPainter& p, QIcon::Mode mode) {
        drawSpeaker(p, loading ? waiting : markInk(palette, mode), loading);
        p.translate(9, 0);
        drawRowMarker(p, markInk(palette, mode));
    });
}

// Both marks side by side: the header keeps this width whether a row plays or not.
constexpr int markHeaderWidth = 20;

// The row marks are painted here at the screen's pixel ratio: the style would ask the icon
// for a square of its small-icon size and, on a scaled screen, stretch the smaller mark.
class MarkHeader : public QHeaderView {
public:
    explicit MarkHeader(QWidget* parent) : QHeaderView(Qt::Vertical, parent) {}

protected:
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override {
        QHeaderView::initStyleOptionForIndex(option, logicalIndex);
        option->icon = QIcon();
    }
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
        // The style leaves a clip of its own on the painter.
        painter->save();
        QHeaderView::paintSection(painter, rect, logicalIndex);
        painter->restore();
        const auto* titles = qobject_cast<const TitleModel*>(model());
        if (!titles || !rect.isValid()) return;
        const bool current = logicalIndex == titles->currentRow(),
                   playing = logicalIndex == titles->playingRow();
        if (!current && !playing) return;
        const QIcon marks = markers(current, playing, playing && titles->playingLoads(), palette());
        QStyleOptionHeader option;
        initStyleOption(&option);
        initStyleOptionForIndex(&option, logicalIndex);
        option.rect = rect;
        const QRect label = style()->subElementRect(QStyle::SE_HeaderLabel, &option, this);
        const QRect at = QStyle::alignedRect(layoutDirection(), Qt::AlignVCenter,
                                             marks.availableSizes().value(0), label);
        paintGlyph(*painter, at.topLeft(), marks, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
};

} // namespace

QString TitleModel::sizeText(std::optional<qint64> bytes) {
    if (!bytes || *bytes == 0) return QStringLiteral("empty");
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QString exact = english.toString(*bytes);
    if (*bytes == 1) return QStringLiteral("1 byte");
    if (*bytes < 1000) return QStringLiteral("%1 bytes").arg(exact);
    return QStringLiteral("%1 (%2 bytes)")
        .arg(english.formattedDataSize(*bytes, 1, QLocale::DataSizeSIFormat), exact);
}

TitleModel::TitleModel(QObject* parent) : QAbstractTableModel(parent) {}

int TitleModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rows.size();
}

int TitleModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 1 + int(m_columns.size());
}

QVariant TitleModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    if (index.column() > 0) return extraData(index, role);
    if (role == Qt::DisplayRole) return m_rows.title(index.row());
    // A screen reader hears which row plays with its title.
    if (role == Qt::AccessibleTextRole)
        return index.row() == m_playingRow
                   ? tr("%1, %2").arg(m_rows.title(index.row()), playingState())
                   : m_rows.title(index.row());
    if (role != Qt::ToolTipRole && role != Qt::AccessibleDescriptionRole) return {};
    // From the BLOB's info, asked once per row by a job: no byte of the file is read, and the
    // view never waits for it.
    const qint64 id = m_rows.id(index.row());
    const auto file = m_rows.file(index.row());
    if (!file) return sizeText(std::nullopt);
    if (const auto known = m_sizes.constFind(id); known != m_sizes.cend())
        return sizeText(*known < 0 ? std::nullopt : std::optional<qint64>(*known));
    if (!m_sizeAsked.value(id)) {
        m_sizeAsked.insert(id, true);
        emit const_cast<TitleModel*>(this)->sizeRequested(id, *file);
    }
    return {};
}

void TitleModel::setSize(qint64 id, std::optional<qint64> bytes) {
    m_sizeAsked.remove(id);
    m_sizes.insert(id, bytes.value_or(-1));
    // The cell's description is the size: a screen reader reads it anew.
    if (const int row = m_rows.rowOf(id); row >= 0) {
        const QModelIndex cell = index(row, 0);
        emit dataChanged(cell, cell, {Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
    }
    emit sizeKnown(id);
}

QString TitleModel::playingState() const {
    if (m_playingLoads) return tr("loading");
    return m_playingPaused ? tr("paused") : tr("playing");
}

QVariant TitleModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        if (role != Qt::DisplayRole) return {};
        if (section > 0 && size_t(section) <= m_columns.size())
            return columnName(m_columns[size_t(section - 1)]);
        return m_header;
    }
    const bool current = section == m_currentRow, playing = section == m_playingRow;
    if (role == Qt::DecorationRole && (current || playing))
        return markers(current, playing, playing && m_playingLoads, QPalette());
    // What the marks show, in words: the row's number, whether it is current, whether it plays.
    if (role == Qt::AccessibleTextRole && section >= 0 && section < m_rows.size()) {
        QStringList words{QString::number(section + 1)};
        if (current) words << tr("current");
        if (playing) words << playingState();
        return words.join(QLatin1String(", "));
    }
    return {};
}

Qt::ItemFlags TitleModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled
                           : Qt::NoItemFlags;
}

bool TitleModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && m_open && !m_atEnd && !m_fetchPending;
}

void TitleModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    m_fetchPending = true;
    m_part = nextPart();
    emit fetchRequested(m_part);
}

void TitleModel::fetchAll() {
    if (m_fetchPending && !m_atEnd) m_wantAll = true;
    if (!canFetchMore({})) return;
    m_fetchPending = true;
    emit fetchRequested(-1);
}

void TitleModel::fetchEnded() {
    m_fetchPending = false;
    if (std::exchange(m_wantAll, false)) fetchAll();
}

void TitleModel::resetRows(db::TitleRows&& rows, bool atEnd, const QString& header) {
    refreshRows(std::move(rows), atEnd, header, 0);
}

void TitleModel::refreshRows(db::TitleRows&& rows, bool atEnd, const QString& header, int held) {
    // A current row still waited for by the refresh before is this one's to find.
    const bool waited = m_wantedId.has_value();
    std::optional<qint64> fallback = std::exchange(m_fallback, std::nullopt);
    if (!fallback && waited) fallback = m_wantedFallback;
    const std::optional<qint64> wanted = waited ? m_wantedId : m_currentId;
    const int place = waited ? m_wantedPlace : m_currentRow;
    const bool more = !atEnd && rows.size() < held;
    beginResetModel();
    // The old rows are freed after the view has let go of them.
    db::TitleRows old = std::exchange(m_rows, std::move(rows));
    m_atEnd = atEnd;
    m_open = true;
    m_fetchPending = m_wantAll = false;
    m_part = batch;
    m_lastError.clear();
    if (!header.isEmpty()) m_header = header;
    m_sizes.clear();
    m_sizeAsked.clear();
    m_refill = more ? held : 0;
    m_readAgain = held > 0;
    m_wantedId = m_wantedFallback = std::nullopt;
    m_currentRow = wanted ? m_rows.rowOf(*wanted) : -1;
    if (m_currentRow < 0 && wanted && more) {
        // Not among the first rows: no row is current until its part comes, so that no
        // command acts on a row the user did not choose.
        m_wantedId = wanted;
        m_wantedFallback = fallback;
        m_wantedPlace = place;
    } else {
        if (m_currentRow < 0 && fallback) m_currentRow = m_rows.rowOf(*fallback);
        if (m_currentRow < 0 && !m_rows.isEmpty())
            m_currentRow = std::clamp(place, 0, m_rows.size() - 1);
    }
    m_currentId = m_currentRow >= 0 ? std::optional<qint64>(m_rows.id(m_currentRow)) : std::nullopt;
    m_playingRow = m_playingId ? m_rows.rowOf(*m_playingId) : -1;
    if (more) m_fetchPending = true;
    endResetModel();
    if (more) emit fetchRequested(held - m_rows.size());
}

std::optional<qint64> TitleModel::currentAfterRemoving(const std::vector<qint64>& ids) const {
    if (m_currentRow < 0) return std::nullopt;
    const QSet<qint64> gone(ids.begin(), ids.end());
    for (int r = m_currentRow; r < m_rows.size(); ++r)
        if (!gone.contains(m_rows.id(r))) return m_rows.id(r);
    for (int r = m_currentRow - 1; r >= 0; --r)
        if (!gone.contains(m_rows.id(r))) return m_rows.id(r);
    return std::nullopt;
}

void TitleModel::appendRows(const db::TitleRows& rows, bool atEnd) {
    const bool ended = atEnd && !m_atEnd;
    m_atEnd = atEnd;
    auto announce = qScopeGuard([&] {
        if (!ended) return;
        m_rows.squeeze();
        emit endReached();
    });
    if (rows.isEmpty()) {
        // The end came without the row a refresh waited for.
        if (m_wantedId && m_atEnd && !m_rows.isEmpty()) restoreCurrent(m_rows.size());
        return;
    }
    const int first = m_rows.size();
    beginInsertRows({}, first, first + rows.size() - 1);
    m_rows.append(rows);
    endInsertRows();
    if (m_wantedId) {
        restoreCurrent(first);
    } else if (m_currentRow < 0) {
        m_currentRow = 0;
        m_currentId = m_rows.id(0);
        markRows(0, 0);
    }
    if (m_playingId && m_playingRow < 0) {
        m_playingRow = m_rows.rowOf(*m_playingId, first);
        markRows(m_playingRow, m_playingRow);
    }
}

void TitleModel::restoreCurrent(int from) {
    int row = m_rows.rowOf(*m_wantedId, from);
    if (row < 0) {
        if (m_rows.size() < m_refill && !m_atEnd) return;
        // As many rows as before, or all there are, and it is gone.
        if (m_wantedFallback) row = m_rows.rowOf(*m_wantedFallback);
        if (row < 0) row = std::clamp(m_wantedPlace, 0, m_rows.size() - 1);
    }
    m_wantedId = m_wantedFallback = std::nullopt;
    m_currentRow = row;
    m_currentId = m_rows.id(row);
    markRows(row, row);
    emit currentRestored(row);
}

void TitleModel::clear() {
    beginResetModel();
    m_rows.clear();
    m_open = false;
    m_atEnd = true;
    m_fetchPending = m_wantAll = false;
    m_part = batch;
    m_currentRow = m_playingRow = -1;
    m_refill = 0;
    m_readAgain = false;
    m_wantedId = m_wantedFallback = std::nullopt;
    m_sizes.clear();
    m_sizeAsked.clear();
    endResetModel();
}

void TitleModel::setLastError(const QString& message) {
    m_lastError = message;
    if (!message.isEmpty()) emit errorOccurred(message);
}

int TitleModel::rowOf(qint64 id) const {
    if (m_currentId == id) return m_currentRow;
    if (m_playingId == id) return m_playingRow;
    return m_rows.rowOf(id);
}

std::vector<int> TitleModel::rowsOf(const std::vector<qint64>& ids) const {
    std::vector<int> rows(ids.size(), -1);
    QHash<qint64, size_t> wanted;
    wanted.reserve(qsizetype(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i)
        wanted.insert(ids[i], i);
    for (int r = 0; r < m_rows.size() && !wanted.isEmpty(); ++r)
        if (const auto it = wanted.constFind(m_rows.id(r)); it != wanted.cend()) {
            rows[*it] = r;
            wanted.erase(it);
        }
    return rows;
}

QString TitleModel::titleOf(qint64 id) const {
    const int row = rowOf(id);
    return row >= 0 ? m_rows.title(row) : QString();
}

std::optional<db::BlobId> TitleModel::fileOf(qint64 id) const {
    const int row = rowOf(id);
    return row >= 0 ? m_rows.file(row) : std::nullopt;
}

std::optional<qint64> TitleModel::currentId() const {
    return m_currentId;
}

void TitleModel::markRows(int a, int b) {
    for (int section : {a, b})
        if (section >= 0 && section < m_rows.size()) {
            emit headerDataChanged(Qt::Vertical, section, section);
            // The cell's accessible text says whether it plays.
            emit dataChanged(index(section, 0), index(section, 0), {Qt::AccessibleTextRole});
        }
}

void TitleModel::setPlayingLoads(bool loading) {
    if (loading == m_playingLoads) return;
    m_playingLoads = loading;
    markRows(m_playingRow, m_playingRow);
}

void TitleModel::setPlayingPaused(bool paused) {
    if (paused == m_playingPaused) return;
    m_playingPaused = paused;
    markRows(m_playingRow, m_playingRow);
}

void TitleModel::setPlayingId(std::optional<qint64> id) {
    const int previous = m_playingRow;
    if (id != m_playingId) m_playingPaused = false;
    m_playingId = id;
    m_playingRow = id ? m_rows.rowOf(*id) : -1;
    markRows(previous, m_playingRow);
}

void TitleModel::setCurrentRow(int row) {
    if (row < 0 || row >= m_rows.size()) return;
    // The user's choice, over the one a refresh waits for.
    m_wantedId = m_wantedFallback = std::nullopt;
    const int previous = m_currentRow;
    m_currentRow = row;
    m_currentId = m_rows.id(row);
    if (previous != row) markRows(previous, row);
}

TitleList::TitleList(QWidget* parent) : QTableView(parent) {
    setVerticalHeader(new MarkHeader(this));
    setEditTriggers(NoEditTriggers);
    setSelectionBehavior(SelectRows);
    setSelectionMode(ExtendedSelection);
    // Rows go out as files; nothing is dropped onto the list itself.
    setDragDropMode(DragOnly);
    setSortingEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWordWrap(false);
    setShowGrid(true);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(17);
    verticalHeader()->setMinimumSectionSize(17);
    verticalHeader()->setFixedWidth(markHeaderWidth);
    verticalHeader()->setSectionsClickable(false);
    verticalHeader()->setHighlightSections(false);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TitleList::fetchAllAtEnd);
    // Tab leaves the list as it leaves any other control; the arrow keys move the current row.
    setTabKeyNavigation(false);
    setAccessibleName(tr("Stored titles"));
    // Its menu chooses the columns and the order; a left click still does nothing.
    horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    horizontalHeader()->setAccessibleName(tr("Columns"));
    connect(horizontalHeader(), &QHeaderView::customContextMenuRequested, this,
            [this](const QPoint& at) { showHeaderMenu(horizontalHeader()->mapToGlobal(at)); });
    horizontalHeader()->installEventFilter(this);
}

TitleModel* TitleList::titles() const {
    return qobject_cast<TitleModel*>(model());
}

void TitleList::setModel(QAbstractItemModel* model) {
    QTableView::setModel(model);
    if (auto* t = qobject_cast<TitleModel*>(model)) {
        connect(t, &QAbstractItemModel::modelReset, this, [this] {
            setCurrentIndex({});
            viewport()->update();
        });
        connect(t, &TitleModel::sizeKnown, this, &TitleList::showSizeTip);
        connect(t, &QAbstractItemModel::modelReset, this,
                [this] { m_followEnd = m_currentToEnd = false; });
        connect(t, &QAbstractItemModel::rowsInserted, this, &TitleList::followEnd,
                Qt::QueuedConnection);
        connect(t, &TitleModel::endReached, this, &TitleList::followEnd, Qt::QueuedConnection);
        connect(t, &QAbstractItemModel::modelAboutToBeReset, this,
                [this] { m_scrollAtReset = verticalScrollBar()->value(); });
        // A refresh's first rows reach through what the view shows: it stays there.
        connect(t, &QAbstractItemModel::modelReset, this, [this, t] {
            if (t->readAgain()) {
                // The scroll bar's range follows the rows only at the next layout.
                updateGeometries();
                verticalScrollBar()->setValue(m_scrollAtReset);
            }
            m_scrollAtReset = verticalScrollBar()->value();
        });
        connect(t, &TitleModel::currentRestored, this, &TitleList::showRestored);
    }
}

int TitleList::firstScreen() const {
    const int rowHeight = std::max(1, verticalHeader()->defaultSectionSize());
    return (verticalHeader()->offset() + viewport()->height()) / rowHeight + 1 + TitleModel::batch;
}

void TitleList::showRestored(int row) {
    TitleModel* t = titles();
    if (!t || !selectionModel()) return;
    // Scrolled since the refresh: the user's place is kept; else the row is brought into view,
    // as when it came with the first rows.
    const bool scrolled = verticalScrollBar()->value() != m_scrollAtReset;
    const int at = verticalScrollBar()->value();
    updateGeometries();
    selectionModel()->setCurrentIndex(t->index(row, 0), QItemSelectionModel::NoUpdate);
    if (scrolled) verticalScrollBar()->setValue(at);
}

void TitleList::fetchAllAtEnd(int value) {
    // Scrolled away from the end: the rows still coming no longer pull the list along.
    if (value < verticalScrollBar()->maximum()) {
        m_followEnd = m_currentToEnd = false;
        fetchAhead();
        return;
    }
    TitleModel* t = titles();
    if (!t || t->atEnd()) return;
    m_followEnd = true;
    t->fetchAll();
}

void TitleList::fetchAhead() {
    TitleModel* t = titles();
    if (!t || !t->canFetchMore({})) return;
    const int rowHeight = std::max(1, verticalHeader()->defaultSectionSize());
    const int below =
        t->rowCount() - (verticalHeader()->offset() + viewport()->height()) / rowHeight;
    if (below < TitleModel::aheadRows) t->fetchMore({});
}

void TitleList::followEnd() {
    TitleModel* t = titles();
    if (!t || !m_followEnd) return;
    if (m_currentToEnd && t->atEnd() && t->rowCount() > 0) {
        m_currentToEnd = false;
        setCurrentIndex(t->index(t->rowCount() - 1, 0));
    }
    scrollToBottom();
    if (t->atEnd()) m_followEnd = false;
}

std::vector<qint64> TitleList::chosenIds() const {
    std::vector<qint64> ids;
    TitleModel* t = titles();
    if (!t) return ids;
    std::vector<int> rows;
    if (selectionModel())
        for (const QModelIndex& index : selectionModel()->selectedRows())
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    for (int row : rows)
        ids.push_back(t->idAt(row));
    if (ids.empty())
        if (const auto current = t->currentId()) ids.push_back(*current);
    return ids;
}

void TitleList::showPlaying(int id) {
    if (TitleModel* t = titles())
        t->setPlayingId(id > 0 ? std::optional<qint64>(id) : std::nullopt);
}

void TitleList::setMenuActions(QAction* play, QAction* pause, QAction* stop, QAction* remove,
                               QAction* rename, QAction* refresh) {
    m_play = play;
    m_pause = pause;
    m_stop = stop;
    m_remove = remove;
    m_rename = rename;
    m_refresh = refresh;
}

void TitleList::addMenuAction(QAction* action) {
    m_more << action;
}

QMenu* TitleList::makeContextMenu(int row, QWidget* parent) {
    auto* menu = new QMenu(parent);
    TitleModel* t = titles();
    if (t && row >= 0 && row == t->playingRow()) {
        if (m_pause) menu->addAction(m_pause);
        if (m_stop) menu->addAction(m_stop);
    } else {
        if (t && row >= 0 && m_play) {
            m_play->setData(t->idAt(row));
            menu->addAction(m_play);
        }
        // What plays can be stopped from any row.
        if (m_stop && m_stop->isEnabled()) menu->addAction(m_stop);
    }
    if (m_remove) menu->addAction(m_remove);
    if (m_rename) menu->addAction(m_rename);
    for (const QPointer<QAction>& action : m_more)
        if (action) menu->addAction(action);
    if (m_refresh) {
        menu->addSeparator();
        menu->addAction(m_refresh);
    }
    // The header's menu, for the keyboard: the header itself takes no focus.
    QMenu* columns = makeHeaderMenu(menu);
    columns->setTitle(tr("Columns and order"));
    menu->addMenu(columns);
    return menu;
}

void TitleList::contextMenuEvent(QContextMenuEvent* event) {
    const int row = rowAt(event->pos().y());
    QMenu* menu = makeContextMenu(row, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void TitleList::mouseDoubleClickEvent(QMouseEvent* event) {
    const int row = rowAt(event->position().toPoint().y());
    QTableView::mouseDoubleClickEvent(event);
    TitleModel* t = titles();
    if (t && row >= 0 && event->button() == Qt::LeftButton) {
        // The playing title's double-click stops it.
        if (row == t->playingRow())
            emit stopRequested();
        else
            emit playRequested(t->idAt(row));
    }
}

void TitleList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        emit deleteRequested();
        event->accept();
        return;
    }
    // Ctrl+Tab leaves the list too, as it leaves a text field.
    if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) &&
        (event->modifiers() & Qt::ControlModifier)) {
        focusNextPrevChild(event->key() == Qt::Key_Tab &&
                           !(event->modifiers() & Qt::ShiftModifier));
        event->accept();
        return;
    }
    // Typing a character searches nothing here; say so.
    const QString text = event->text();
    if (!text.isEmpty() && text.at(0).isPrint() && !(event->modifiers() & Qt::ControlModifier)) {
        beep();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->ignore();
        return;
    }
    QTableView::keyPressEvent(event);
    // The end of the list, not of the rows fetched so far: the rest comes on the worker.
    if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        TitleModel* t = titles();
        if (t && !t->atEnd()) {
            m_followEnd = m_currentToEnd = true;
            t->fetchAll();
        }
    }
}

void TitleList::mousePressEvent(QMouseEvent* event) {
    m_marking = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
    QTableView::mousePressEvent(event);
    m_marking = false;
}

void TitleList::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // Ctrl- and Shift-clicks only mark rows; the current row follows plain clicks and keys.
    if (m_marking || !current.isValid()) return;
    if (TitleModel* t = titles()) t->setCurrentRow(current.row());
}

void TitleList::startDrag(Qt::DropActions) {
    // The window makes the files first; the drag itself starts once they are there.
    const std::vector<qint64> ids = chosenIds();
    if (!ids.empty()) emit dragRequested(ids);
}

void TitleList::setStatus(const QString& text) {
    if (text == m_status) return;
    m_status = text;
    viewport()->update();
}

void TitleList::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    if (m_status.isEmpty() || (model() && model()->rowCount() > 0)) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_status);
}

bool TitleList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        TitleModel* t = titles();
        m_tipId = 0;
        if (t && index.isValid()) {
            const QVariant tip = t->data(index, Qt::ToolTipRole);
            if (tip.isNull()) {
                // Asked for; shown when the answer comes, if the pointer is still there.
                m_tipId = t->idAt(index.row());
                QToolTip::hideText();
            } else {
                QToolTip::showText(help->globalPos(), tip.toString(), viewport(),
                                   visualRect(index));
            }
        } else {
            QToolTip::hideText();
        }
        event->accept();
        return true;
    }
    return QTableView::viewportEvent(event);
}

void TitleList::showSizeTip(qint64 id) {
    TitleModel* t = titles();
    if (!t || id != m_tipId) return;
    m_tipId = 0;
    const QPoint pointer = viewport()->mapFromGlobal(QCursor::pos());
    const QModelIndex index = indexAt(pointer);
    if (!index.isValid() || t->idAt(index.row()) != id || !viewport()->rect().contains(pointer))
        return;
    QToolTip::showText(QCursor::pos(), t->data(index, Qt::ToolTipRole).toString(), viewport(),
                       visualRect(index));
}

} // namespace ui
