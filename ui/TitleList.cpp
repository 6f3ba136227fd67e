#include "ui/TitleList.h"

#include "db/Query.h"
#include "ui/Feedback.h"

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

} // namespace

TitleModel::TitleModel(db::Query& query, const QString& column, QObject* parent)
    : QAbstractTableModel(parent), m_query(query), m_column(column) {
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
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return m_query.value(index.row(), titleColumn()).toString();
}

QVariant TitleModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        if (role != Qt::DisplayRole) return {};
        const int column = titleColumn();
        return column >= 0 ? m_query.columnName(column) : m_column;
    }
    if (role == Qt::DecorationRole && section == m_query.currentRow()) {
        static const QPixmap marker = rowMarker();
        return marker;
    }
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

void TitleList::keyPressEvent(QKeyEvent* event) {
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
