#pragma once

#include "db/Blob.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace ui {

class JobController;
struct SaveResult;
class Player;
class TitleModel;

// Plays stored files: one row, or rows one after another in the order given. Owns the player,
// asks the job controller for the copy each row plays from, and says what plays and what could
// not; the window only shows it. Rows are named by ID and read from the title model.
class PlayQueue : public QObject {
    Q_OBJECT
public:
    PlayQueue(const TitleModel& titles, JobController& jobs, QObject* parent = nullptr);

    // Whether the user's jobs hold the run's next row back; the controller's busy state unless
    // set. The run goes on when the controller is no longer busy.
    std::function<bool()> busy;

    // The player, made on first use: a window that never plays loads no media back end.
    Player* player();

    // Plays a row's stored file, stopping what played and ending a run. Throws db::Error when
    // there is nothing to play or no copy can be made.
    void play(qint64 id);
    // Plays the rows one after another, each once the one before ended. Rows that cannot play
    // are skipped and named in one failure when the run is through.
    void playInOrder(const std::vector<qint64>& ids);
    // Stops what plays and ends the run.
    void stop();
    // Within a run: the row after the one that plays, or the one before it.
    void next();
    void previous();
    void pause();
    void resume();
    void togglePause();
    void seek(qint64 ms);
    // These rows are going away: when one of them plays the playback stops, else those still
    // to come are left out of the run.
    void leaveOut(const std::vector<qint64>& ids);

    bool isPlaying() const;
    bool isPaused() const;
    // A run is under way, also between two of its rows.
    bool runActive() const { return m_active; }
    // The run's row that plays or is on its way, from 1, and how many rows the run has; 0 when
    // no run is under way.
    int runPosition() const { return m_active ? m_at + 1 : 0; }
    int runLength() const { return m_active ? int(m_run.size()) : 0; }
    bool hasNext() const { return m_active && m_at + 1 < int(m_run.size()); }
    bool hasPrevious() const { return m_active && m_at > 0; }
    // What plays, or the run's row on its way; empty when neither.
    QString title() const;
    qint64 position() const;
    qint64 duration() const;

signals:
    // The player was made: its own signals tell position, length, pause and loading.
    void playerMade(ui::Player* player);
    // A run began or ended, its next row is on its way, or the playback was stopped.
    void changed();
    // For the error box: a play that failed, or a run's rows that could not play (details,
    // one line each).
    void failed(const QString& message, const QString& details);

private:
    struct RunRow {
        qint64 id;
        QString title;
        std::optional<db::BlobId> file;
    };
    bool isBusy() const;
    void startCopy(qint64 id, const QString& title, std::optional<db::BlobId> file);
    // Starts the next row of the run that can start, or ends the run when none is left.
    void playNext();
    void skip(const QString& why);
    void endRun(bool through);
    void playerFailed(const QString& message);
    // A copy for playing ended: a failed one is skipped in a run, else reported.
    void copyEnded(const SaveResult& result);

    const TitleModel& m_titles;
    JobController& m_jobs;
    Player* m_player = nullptr;
    std::vector<RunRow> m_run; // in order, less those left out before they came
    int m_at = -1;             // the one that plays or is on its way
    bool m_active = false;
    bool m_waiting = false; // the next row waits for the user's job to end
    QString m_title;        // the run's row being copied or played
    QStringList m_skipped;
};

} // namespace ui
