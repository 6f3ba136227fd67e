#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <optional>

class QMenu;

namespace db {
class Query;
}

namespace ui {

// The titles of a query's rows, fetched from the query as the view asks for them.
class TitleModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // column: the titles shown; fileColumn: the stored bytes, whose size a tooltip tells.
    TitleModel(db::Query& query, const QString& column, const QString& fileColumn = {},
               QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    static constexpr int batch = 256;

    db::Query& query() const { return m_query; }
    // Makes a row the query's current row and moves the row marker to it.
    void setCurrentRow(int row);
    // The row whose file plays, marked beside the row marker; -1 for none.
    void setPlayingRow(int row);
    int playingRow() const { return m_playing; }

    // "3.0 MB (3,000,000 bytes)"; "empty" for nothing stored.
    static QString sizeText(std::optional<qint64> bytes);

private:
    int titleColumn() const;

    db::Query& m_query;
    QString m_column;
    QString m_fileColumn;
    int m_rows = 0;          // rows the model has announced; the query may hold more
    bool m_fetching = false; // inside fetchMore: no more is offered or fetched
    int m_playing = -1;
};

// The title list: one column, a narrow row-indicator column, no sorting, no editing.
class TitleList : public QTableView {
    Q_OBJECT
public:
    explicit TitleList(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;

    // The marked rows, or the current row when none is marked; in order.
    std::vector<int> chosenRows() const;
    // Marks the playing row (-1: none); the row indicator widens to hold the sign.
    void showPlaying(int row);
    // The context menu for a row: "Play" or "Stop", and "Delete".
    QMenu* makeContextMenu(int row, QWidget* parent);

signals:
    void deleteRequested();
    void playRequested(int row);
    void stopRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void fetchAllAtEnd(int value);
    bool m_marking = false;
};

} // namespace ui
