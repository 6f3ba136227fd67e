#include "ui/TitleList.h"

#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Query.h"
#include "db/Transaction.h"
#include "ui/Feedback.h"

#include <QContextMenuEvent>
#include <QLocale>
#include <QMenu>

#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScopedValueRollback>
#include <QScrollBar>

namespace ui {

namespace {

QPixmap rowMarker() {
    QPixmap pixmap(7, 9);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    const QPointF triangle[] = {{1, 0.5}, {6.5, 4.5}, {1, 8.5}};
    painter.drawPolygon(triangle, 3);
    return pixmap;
}

// A small loudspeaker, drawn beside the row marker of the playing row.
QPixmap speaker() {
    QPixmap pixmap(9, 9);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    const QPointF cone[] = {{0.5, 3}, {2.5, 3}, {5.5, 0.5}, {5.5, 8.5}, {2.5, 6}, {0.5, 6}};
    painter.drawPolygon(cone, 6);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(3.5, 2, 5, 5), -60 * 16, 120 * 16);
    return pixmap;
}

QPixmap markers(bool current, bool playing) {
    static const QPixmap marker = rowMarker(), sound = speaker();
    if (!playing) return marker;
    QPixmap both(current ? 16 : 9, 9);
    both.fill(Qt::transparent);
    QPainter painter(&both);
    painter.drawPixmap(0, 0, sound);
    if (current) painter.drawPixmap(9, 0, marker);
    return both;
}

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

TitleModel::TitleModel(db::Query& query, const QString& column, const QString& fileColumn,
                       QObject* parent)
    : QAbstractTableModel(parent), m_query(query), m_column(column), m_fileColumn(fileColumn) {
    connect(&m_query, &db::Query::aboutToReset, this, [this] { beginResetModel(); });
    connect(&m_query, &db::Query::resetDone, this, [this] {
        m_rows = m_query.rowCount();
        endResetModel();
    });
}

int TitleModel::titleColumn() const {
    return m_query.columnIndex(m_column);
}

int TitleModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rows;
}

int TitleModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 1;
}

QVariant TitleModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return m_query.value(index.row(), titleColumn()).toString();
    if (role != Qt::ToolTipRole || m_fileColumn.isEmpty()) return {};
    // Asked for one row at a time, from the BLOB's info: no byte of the file is read. While a
    // job holds the connection there is no answer.
    if (!m_query.transaction().connection().isOwnedByThisThread()) return {};
    const auto id = m_query.blobId(index.row(), m_query.columnIndex(m_fileColumn));
    std::optional<qint64> size;
    try {
        if (id) size = db::BlobReader(m_query.transaction(), *id).totalLength();
    } catch (const std::exception&) {
        return {}; // a tooltip is no place for an error
    }
    return sizeText(size);
}

QVariant TitleModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        if (role != Qt::DisplayRole) return {};
        const int column = titleColumn();
        return column >= 0 ? m_query.columnName(column) : m_column;
    }
    const bool current = section == m_query.currentRow(), playing = section == m_playing;
    if (role == Qt::DecorationRole && (current || playing)) return markers(current, playing);
    return {};
}

Qt::ItemFlags TitleModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

bool TitleModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !m_fetching && (m_query.rowCount() > m_rows || m_query.canFetch());
}

void TitleModel::fetchMore(const QModelIndex& parent) {
    // A listener of the row signals below may ask for more (the model tester does): the range
    // is chosen before they are sent, so a nested call would announce the same rows twice.
    if (parent.isValid() || m_fetching) return;
    const QScopedValueRollback fetching(m_fetching, true);
    const int markerBefore = m_query.currentRow();
    const int wanted = m_rows + batch;
    // Called by the view, outside any handler: a failed fetch is shown, not thrown.
    if (m_query.rowCount() < wanted) guarded([&] { m_query.fetch(wanted - m_query.rowCount()); });
    const int available = std::min(m_query.rowCount(), wanted);
    if (available <= m_rows) return;
    beginInsertRows({}, m_rows, available - 1);
    m_rows = available;
    endInsertRows();
    if (markerBefore != m_query.currentRow())
        emit headerDataChanged(Qt::Vertical, m_query.currentRow(), m_query.currentRow());
}

void TitleModel::setPlayingRow(int row) {
    const int previous = m_playing;
    m_playing = row;
    for (int section : {previous, row})
        if (section >= 0 && section < m_rows)
            emit headerDataChanged(Qt::Vertical, section, section);
}

void TitleModel::setCurrentRow(int row) {
    const int previous = m_query.currentRow();
    m_query.setCurrentRow(row);
    const int current = m_query.currentRow();
    if (current == previous) return;
    for (int section : {previous, current})
        if (section >= 0) emit headerDataChanged(Qt::Vertical, section, section);
}

TitleList::TitleList(QWidget* parent) : QTableView(parent) {
    setEditTriggers(NoEditTriggers);
    setSelectionBehavior(SelectRows);
    setSelectionMode(ExtendedSelection);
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
    verticalHeader()->setFixedWidth(11);
    verticalHeader()->setSectionsClickable(false);
    verticalHeader()->setHighlightSections(false);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TitleList::fetchAllAtEnd);
}

void TitleList::setModel(QAbstractItemModel* model) {
    QTableView::setModel(model);
    if (auto* titles = qobject_cast<TitleModel*>(model))
        connect(titles, &QAbstractItemModel::modelReset, this, [this] { setCurrentIndex({}); });
}

void TitleList::fetchAllAtEnd(int value) {
    if (value < verticalScrollBar()->maximum() || !model()) return;
    while (model()->canFetchMore({}))
        model()->fetchMore({});
}

std::vector<int> TitleList::chosenRows() const {
    std::vector<int> rows;
    if (selectionModel())
        for (const QModelIndex& index : selectionModel()->selectedRows())
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    if (rows.empty())
        if (auto* titles = qobject_cast<TitleModel*>(model());
            titles && titles->query().currentRow() >= 0)
            rows.push_back(titles->query().currentRow());
    return rows;
}

void TitleList::showPlaying(int row) {
    verticalHeader()->setFixedWidth(row >= 0 ? 20 : 11);
    if (auto* titles = qobject_cast<TitleModel*>(model())) titles->setPlayingRow(row);
}

QMenu* TitleList::makeContextMenu(int row, QWidget* parent) {
    auto* menu = new QMenu(parent);
    auto* titles = qobject_cast<TitleModel*>(model());
    if (titles && row >= 0 && row == titles->playingRow())
        connect(menu->addAction(tr("Stop")), &QAction::triggered, this, &TitleList::stopRequested);
    else if (row >= 0)
        connect(menu->addAction(tr("Play")), &QAction::triggered, this,
                [this, row] { emit playRequested(row); });
    QAction* remove = menu->addAction(tr("Delete"));
    remove->setEnabled(!chosenRows().empty());
    connect(remove, &QAction::triggered, this, &TitleList::deleteRequested);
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
    if (row >= 0 && event->button() == Qt::LeftButton) {
        auto* titles = qobject_cast<TitleModel*>(model());
        // The playing title's double-click stops it.
        if (titles && row == titles->playingRow())
            emit stopRequested();
        else
            emit playRequested(row);
    }
}

void TitleList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        emit deleteRequested();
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
}

void TitleList::mousePressEvent(QMouseEvent* event) {
    m_marking = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
    QTableView::mousePressEvent(event);
    m_marking = false;
}

void TitleList::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // Ctrl- and Shift-clicks only mark rows; the query's row follows plain clicks and keys.
    if (m_marking || !current.isValid()) return;
    if (auto* titles = qobject_cast<TitleModel*>(model())) titles->setCurrentRow(current.row());
}

} // namespace ui
