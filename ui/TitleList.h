#pragma once

#include "db/ListSql.h"
#include "db/TitleRows.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QPointer>
#include <QTableView>
#include <algorithm>
#include <optional>

class QAction;
class QMenu;

namespace ui {

// The titles of the stored files, as jobs deliver them: the model never reaches the engine.
// It asks for more rows (fetchRequested) and for a row's size (sizeRequested); the answers
// come back through appendRows() and setSize(). Rows are named by their ID.
class TitleModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TitleModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // More rows can be asked for: the list is open, not at its end, and no request is out.
    bool canFetchMore(const QModelIndex& parent) const override;
    // Asks for the next part (nextPart() rows); it arrives later through appendRows().
    void fetchMore(const QModelIndex& parent) override;
    // Asks for every row not fetched yet.
    void fetchAll();

    static constexpr int batch = 256;
    // A list read from its start brings a batch first, so that its first screen comes at
    // once; each fetchMore() then asks for twice as many as the one before, up to this: a
    // long list is fetched in a few dozen hops to the worker, not one per batch. The worker
    // hands a request over in parts of db::Session::fetchPart as they come, so the list grows
    // while the rest is read, and a user's job waits for one part at most.
    static constexpr int largestPart = 16384;
    // While scrolling, the list keeps at least this many rows fetched below the view.
    static constexpr int aheadRows = 4096;
    // The rows the next fetchMore() asks for.
    int nextPart() const { return std::min(2 * m_part, largestPart); }

    // The list as a job read it from the start; the current row stays on its ID, or goes to
    // the fallback's (see setFallback), or stays at its place.
    void resetRows(db::TitleRows&& rows, bool atEnd, const QString& header);
    // The list read again from the start, its first rows only: the rest, up to held, is asked
    // for at once (fetchRequested) and comes through appendRows(). A current row beyond the
    // first rows becomes current once its part arrives (currentRestored); when the list holds
    // as many rows as before without it, it goes to the fallback's or stays at its place.
    void refreshRows(db::TitleRows&& rows, bool atEnd, const QString& header, int held);
    // Where the current row goes at the next reset if its row is gone.
    void setFallback(std::optional<qint64> id) { m_fallback = id; }
    // The row to be current once these rows are gone: the current one if it stays, else the
    // next shown one that stays, else the one before; nothing when none of them stays.
    std::optional<qint64> currentAfterRemoving(const std::vector<qint64>& ids) const;
    // More rows after those shown.
    void appendRows(const db::TitleRows& rows, bool atEnd);
    // The request for rows came back (with or without rows): more may be asked for.
    void fetchEnded();
    // Nothing shown, nothing to fetch: the list is closed.
    void clear();
    bool isOpen() const { return m_open; }
    // The last reset was a refresh: the same list read again, not another one.
    bool readAgain() const { return m_readAgain; }
    bool atEnd() const { return m_atEnd; }
    // The failure of the last request for rows, empty when it succeeded.
    QString lastError() const { return m_lastError; }
    void setLastError(const QString& message);

    const db::TitleRows& rows() const { return m_rows; }
    qint64 idAt(int row) const { return row >= 0 && row < m_rows.size() ? m_rows.id(row) : 0; }
    int rowOf(qint64 id) const;
    // The rows of many IDs in one pass over the list, in the IDs' order; -1 for one not shown.
    std::vector<int> rowsOf(const std::vector<qint64>& ids) const;
    QString titleOf(qint64 id) const;
    std::optional<db::BlobId> fileOf(qint64 id) const;

    // The current row, the one "Save" writes: by ID; -1 / nothing when none.
    int currentRow() const { return m_currentRow; }
    std::optional<qint64> currentId() const;
    void setCurrentRow(int row);
    // The row whose file plays, marked beside the row marker.
    void setPlayingId(std::optional<qint64> id);
    int playingRow() const { return m_playingRow; }
    // The playing row waits for its copy (its first part, or a seek's point): its sign says so.
    void setPlayingLoads(bool loading);
    bool playingLoads() const { return m_playingLoads; }
    // The playing row is paused: its accessible text says so.
    void setPlayingPaused(bool paused);
    std::optional<qint64> playingId() const { return m_playingId; }

    // A row's stored size, once known; the tooltip asks for it.
    void setSize(qint64 id, std::optional<qint64> bytes);
    // "3.0 MB (3,000,000 bytes)"; "empty" for nothing stored.
    static QString sizeText(std::optional<qint64> bytes);

    // The columns beside the title, in order; the rows read for them come with the next read.
    void setColumns(const std::vector<db::ListColumn>& extras);
    const std::vector<db::ListColumn>& columns() const { return m_columns; }
    // The column's name in the header and the menus.
    static QString columnName(db::ListColumn column);
    // A cell of a column beside the title as the list shows it: "3:07", "4.2 MiB", the local
    // time; "unknown" where the info table does not know it (yet).
    static QString cellText(const db::TitleRows& rows, int row, db::ListColumn column);

signals:
    // rows < 0: all that are left.
    void fetchRequested(int rows);
    void sizeRequested(qint64 id, db::BlobId file);
    void sizeKnown(qint64 id);
    void errorOccurred(const QString& message);
    // The last row has arrived.
    void endReached();
    // The current row of before a refresh, found (or replaced) once the rows after the first
    // came.
    void currentRestored(int row);

private:
    void markRows(int a, int b);
    // After rows arrived: the current row of before the refresh, once it is there or the
    // rows of before are.
    void restoreCurrent(int from);
    // "playing", "paused" or "loading", for the playing row's accessible text.
    QString playingState() const;
    // A cell of a column beside the title.
    QVariant extraData(const QModelIndex& index, int role) const;

    db::TitleRows m_rows;
    QString m_header = QStringLiteral("MP3TITLE");
    bool m_open = false;
    bool m_atEnd = true;
    bool m_fetchPending = false;
    bool m_wantAll = false; // every row was asked for while a request was out
    int m_part = batch;     // the last part asked for; a batch after a reset
    QString m_lastError;
    std::optional<qint64> m_currentId, m_playingId, m_fallback;
    int m_currentRow = -1, m_playingRow = -1;
    bool m_playingLoads = false;
    bool m_playingPaused = false;
    // A refresh's rows still to come: up to m_refill rows; the current row waits for its ID
    // (m_wantedId), else for the fallback's (m_wantedFallback), else its old place.
    int m_refill = 0;
    bool m_readAgain = false;
    std::optional<qint64> m_wantedId, m_wantedFallback;
    int m_wantedPlace = -1;
    std::vector<db::ListColumn> m_columns; // beside the title
    QHash<qint64, qint64> m_sizes;         // -1: nothing stored
    mutable QHash<qint64, bool> m_sizeAsked;
};

// The title list: one column, a narrow row-indicator column, no sorting, no editing. While
// the list is empty it can show a line of status ("Opening test.gdb…").
class TitleList : public QTableView {
    Q_OBJECT
public:
    explicit TitleList(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;

    // The IDs of the marked rows, or of the current row when none is marked; in list order.
    std::vector<qint64> chosenIds() const;
    // Marks the playing row by ID (-1 or 0: none); the row indicator holds both signs always, so
    // that no title moves when playback starts.
    void showPlaying(int id);
    // The actions of the context menu, the window's own.
    void setMenuActions(QAction* play, QAction* pause, QAction* stop, QAction* remove,
                        QAction* rename, QAction* refresh);
    // One more of the window's actions for the context menu, after "Rename…".
    void addMenuAction(QAction* action);
    // The context menu for a row: "Play" (or "Pause"/"Resume" and "Stop" for the playing row),
    // "Delete", "Rename…", those added, "Refresh". The play action's data is the row's ID;
    // rename acts on the current row, which the right-click made the row's.
    QMenu* makeContextMenu(int row, QWidget* parent);

    void setStatus(const QString& text);
    QString status() const { return m_status; }

    // The rows a refresh reads before the list changes: through the last one shown, and a
    // batch more.
    int firstScreen() const;

    // The columns and order shown: the header's sections and its sort sign follow.
    void setView(const db::ListView& view);
    const db::ListView& view() const { return m_view; }
    // The header's menu: a check item per column beside the title, and "Sort by" with each
    // shown column ascending and descending, and the stored order. Its items ask for a view
    // (viewRequested); the window reads the list anew.
    QMenu* makeHeaderMenu(QWidget* parent);

signals:
    // The user chose other columns or another order in the header's menu.
    void viewRequested(const db::ListView& view);
    void deleteRequested();
    void playRequested(qint64 id);
    void stopRequested();
    // The marked rows (or the current one) are being dragged out, by ID in list order.
    void dragRequested(const std::vector<qint64>& ids);

protected:
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    TitleModel* titles() const;
    void fetchAllAtEnd(int value);
    // Asks for the next part while fewer than TitleModel::aheadRows rows are left below the
    // view, so that scrolling on finds them there.
    void fetchAhead();
    // Rows arrived, or the last of them: keeps the end in view while asked to.
    void followEnd();
    void showSizeTip(qint64 id);
    void showRestored(int row);
    bool m_marking = false;
    bool m_followEnd = false;    // the end was asked for and the user has not scrolled away
    bool m_currentToEnd = false; // and the current row goes to the last one once it came
    QString m_status;
    QPointer<QAction> m_play, m_pause, m_stop, m_remove, m_rename, m_refresh;
    QList<QPointer<QAction>> m_more;
    qint64 m_tipId = 0; // the row whose size a tooltip waits for
    int m_scrollAtReset = 0;
    db::ListView m_view;
    void showHeaderMenu(const QPoint& globalPos);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace ui
