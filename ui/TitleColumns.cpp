// The list's columns beside the title and the header's menu that chooses them and the order.

#include "ui/StatusLine.h"
#include "ui/TitleList.h"

#include <QActionGroup>
#include <QDateTime>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>

namespace ui {

namespace {

// The optional columns in the menu's order; the title is always section 0 and is not among them.
constexpr db::ListColumn kExtras[] = {db::ListColumn::Length, db::ListColumn::Size,
                                      db::ListColumn::Format, db::ListColumn::Artist,
                                      db::ListColumn::Album,  db::ListColumn::Stored};

// Widths in pixels that setView gives each extra column; Artist and Album take the default 130.
int defaultWidth(db::ListColumn column) {
    switch (column) {
    case db::ListColumn::Length:
    case db::ListColumn::Format:
        return 60;
    case db::ListColumn::Size:
        return 75;
    case db::ListColumn::Stored:
        return 120;
    default:
        return 130;
    }
}

} // namespace

void TitleModel::setColumns(const std::vector<db::ListColumn>& extras) {
    // An equal list returns early: a reset would clear the view's current index through the list's
    // modelReset handlers.
    if (extras == m_columns) return;
    beginResetModel();
    m_columns = extras;
    endResetModel();
}

QString TitleModel::columnName(db::ListColumn column) {
    switch (column) {
    case db::ListColumn::Title:
        return tr("Title");
    case db::ListColumn::Length:
        return tr("Length");
    case db::ListColumn::Size:
        return tr("Size");
    case db::ListColumn::Format:
        return tr("Format");
    case db::ListColumn::Artist:
        return tr("Artist");
    case db::ListColumn::Album:
        return tr("Album");
    case db::ListColumn::Stored:
        return tr("Stored");
    }
    return {};
}

// Static so that extraData can use one text both for the cell and to decide on the tooltip.
QString TitleModel::cellText(const db::TitleRows& rows, int row, db::ListColumn column) {
    const QString unknown = tr("unknown");
    // An info row always has the size; a row without one is not known at all yet.
    const bool hasInfo = rows.size(row) >= 0;
    switch (column) {
    case db::ListColumn::Title:
        return rows.title(row);
    case db::ListColumn::Length: {
        const qint32 ms = rows.lengthMs(row);
        // A negative length means it is not known.
        return ms >= 0 ? StatusLine::lengthText(ms) : unknown;
    }
    case db::ListColumn::Size:
        return hasInfo ? QLocale().formattedDataSize(rows.size(row)) : unknown;
    case db::ListColumn::Format: {
        const QString format = rows.format(row);
        return format.isEmpty() ? unknown : format;
    }
    case db::ListColumn::Artist:
    case db::ListColumn::Album: {
        const QString text = column == db::ListColumn::Artist ? rows.artist(row) : rows.album(row);
        // For a row with info, an empty tag stays blank; "unknown" only where no info exists yet.
        return text.isEmpty() && !hasInfo ? unknown : text;
    }
    case db::ListColumn::Stored: {
        const qint64 at = rows.storedAtMs(row);
        if (at < 0) return unknown;
        return QLocale().toString(QDateTime::fromMSecsSinceEpoch(at), QLocale::ShortFormat);
    }
    }
    return {};
}

QVariant TitleModel::extraData(const QModelIndex& index, int role) const {
    // Extra section n shows m_columns[n - 1]; column 0 never reaches here, since data handles it
    // itself.
    if (size_t(index.column()) > m_columns.size()) return {};
    const db::ListColumn column = m_columns[size_t(index.column() - 1)];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return cellText(m_rows, index.row(), column);
    if (role == Qt::TextAlignmentRole &&
        (column == db::ListColumn::Length || column == db::ListColumn::Size))
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    // The tooltip appears exactly for cells whose text is the translated "unknown".
    if (role == Qt::ToolTipRole && cellText(m_rows, index.row(), column) == tr("unknown"))
        return tr("Not known yet: the file was stored before this was kept, or is being read.");
    return {};
}

void TitleList::setView(const db::ListView& view) {
    // m_view is the only state the header menus read; this is where it changes.
    m_view = view;
    if (TitleModel* t = titles()) t->setColumns(view.extras);
    QHeaderView* header = horizontalHeader();
    // The title takes the room the other columns leave.
    header->setStretchLastSection(view.extras.empty());
    if (header->count() > 0)
        header->setSectionResizeMode(0, view.extras.empty() ? QHeaderView::Interactive
                                                            : QHeaderView::Stretch);
    // Bounded by the header's count in case it has fewer sections than the view names.
    for (size_t i = 0; i < view.extras.size() && int(i) + 1 < header->count(); ++i)
        header->resizeSection(int(i) + 1, defaultWidth(view.extras[i]));
    // Title maps to section 0 and extra i to i + 1: with extras {Size, Artist} and sortBy Artist,
    // section 2; stored order or an unshown column hides the indicator.
    int sorted = -1;
    if (view.sortBy == db::ListColumn::Title) sorted = 0;
    for (size_t i = 0; i < view.extras.size(); ++i)
        if (view.sortBy == view.extras[i]) sorted = int(i) + 1;
    header->setSortIndicatorShown(sorted >= 0);
    if (sorted >= 0)
        header->setSortIndicator(sorted,
                                 view.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// Built anew at each opening from m_view; its items never change m_view, they emit viewRequested
// with an edited copy.
QMenu* TitleList::makeHeaderMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("headerMenu"));
    for (const db::ListColumn column : kExtras) {
        QAction* item = menu->addAction(TitleModel::columnName(column));
        item->setCheckable(true);
        const bool shown =
            std::find(m_view.extras.begin(), m_view.extras.end(), column) != m_view.extras.end();
        item->setChecked(shown);
        // shown is fixed when the menu is built, which holds because each opening builds a new
        // menu.
        connect(item, &QAction::triggered, this, [this, column, shown] {
            db::ListView view = m_view;
            if (shown) {
                std::erase(view.extras, column);
                // The order follows what is shown: a hidden column's goes back to stored.
                if (view.sortBy == column) view.sortBy.reset();
            } else {
                // Kept in the menu's order, whatever order they were checked in.
                view.extras.clear();
                // With {Size, Album} shown, checking Length gives {Length, Size, Album}.
                for (const db::ListColumn c : kExtras)
                    if (c == column || std::find(m_view.extras.begin(), m_view.extras.end(), c) !=
                                           m_view.extras.end())
                        view.extras.push_back(c);
            }
            emit viewRequested(view);
        });
    }
    menu->addSeparator();
    QMenu* sort = menu->addMenu(tr("Sort by"));
    sort->setObjectName(QStringLiteral("sortMenu"));
    auto* group = new QActionGroup(sort);
    const auto sortItem = [&](const QString& text, std::optional<db::ListColumn> column,
                              bool descending) {
        QAction* item = sort->addAction(text);
        item->setCheckable(true);
        item->setActionGroup(group);
        // The stored-order item is checked whenever sortBy is empty, whatever descending holds.
        item->setChecked(m_view.sortBy == column && (!column || m_view.descending == descending));
        connect(item, &QAction::triggered, this, [this, column, descending] {
            db::ListView view = m_view;
            view.sortBy = column;
            // Stored order is always ascending: descending is false without a column.
            view.descending = column && descending;
            emit viewRequested(view);
        });
    };
    // Only shown columns can be sorted on, the title first.
    std::vector<db::ListColumn> shown{db::ListColumn::Title};
    shown.insert(shown.end(), m_view.extras.begin(), m_view.extras.end());
    for (const db::ListColumn column : shown) {
        const QString name = TitleModel::columnName(column);
        sortItem(tr("%1, ascending").arg(name), column, false);
        sortItem(tr("%1, descending").arg(name), column, true);
    }
    sort->addSeparator();
    sortItem(tr("Stored order"), std::nullopt, false);
    return menu;
}

void TitleList::showHeaderMenu(const QPoint& globalPos) {
    QMenu* menu = makeHeaderMenu(this);
    // popup does not block; the menu deletes itself once closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

bool TitleList::eventFilter(QObject* watched, QEvent* event) {
    // Shift+F10 opens the header's menu as the menu key does.
    if (watched == horizontalHeader() && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
            showHeaderMenu(
                horizontalHeader()->mapToGlobal(QPoint(0, horizontalHeader()->height())));
            return true;
        }
    }
    return QTableView::eventFilter(watched, event);
}

} // namespace ui
