#pragma once

#include <QAbstractTableModel>
#include <QTableView>

namespace db {
class Query;
}

namespace ui {

// The titles of a query's rows, fetched from the query as the view asks for them.
class TitleModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TitleModel(db::Query& query, const QString& column, QObject* parent = nullptr);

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

private:
    int titleColumn() const;

    db::Query& m_query;
    QString m_column;
    int m_rows = 0;          // rows the model has announced; the query may hold more
    bool m_fetching = false; // inside fetchMore: no more is offered or fetched
};

// The title list: one column, a narrow row-indicator column, no sorting, no editing.
class TitleList : public QTableView {
    Q_OBJECT
public:
    explicit TitleList(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void fetchAllAtEnd(int value);
    bool m_marking = false;
};

} // namespace ui
