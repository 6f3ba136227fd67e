#include "ui/PlayQueue.h"

#include "ui/Feedback.h"
#include "ui/JobController.h"
#include "ui/Player.h"
#include "ui/Signals.h"
#include "ui/TitleList.h"
#include "ui/jobs/TransferJobs.h"

#include <QTimer>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace ui {

PlayQueue::PlayQueue(const TitleModel& titles, JobController& jobs, QObject* parent)
    : QObject(parent), m_titles(titles), m_jobs(jobs) {
    // A rename or a delete the user started ran first; the run goes on once it is over.
    connect(&m_jobs, &JobController::busyChanged, this, [this] {
        if (m_waiting && !isBusy())
            QTimer::singleShot(0, this, [this] {
                if (m_waiting && !isBusy()) playNext();
            });
    });
}

bool PlayQueue::isBusy() const {
    return busy ? busy() : m_jobs.isBusy();
}

Player* PlayQueue::player() {
    if (!m_player) {
        m_player = new Player(this);
        connect(m_player, &Player::failed, this, &PlayQueue::playerFailed);
        connect(m_player, &Player::ended, this, &PlayQueue::playNext);
        emit playerMade(m_player);
    }
    return m_player;
}

bool PlayQueue::isPlaying() const {
    return m_player && m_player->isPlaying();
}

bool PlayQueue::isPaused() const {
    return m_player && m_player->isPaused();
}

qint64 PlayQueue::position() const {
    return m_player ? m_player->position() : 0;
}

qint64 PlayQueue::duration() const {
    return m_player ? m_player->duration() : 0;
}

QString PlayQueue::title() const {
    // Between two rows of a run, the one on its way.
    return isPlaying() ? m_titles.titleOf(m_player->playingRow()) : m_title;
}

void PlayQueue::play(qint64 id) {
    stop();
    startCopy(id, m_titles.titleOf(id), m_titles.fileOf(id));
}

void PlayQueue::startCopy(qint64 id, const QString& title, std::optional<db::BlobId> file) {
    if (!file) throw db::Error(tr("%1 is empty: there is nothing to play").arg(title));
    QString copy;
    try {
        copy = Player::createTemporaryFile();
    } catch (const std::runtime_error& e) {
        throw db::Error(QString::fromUtf8(e.what()));
    }
    // The player reads the copy as the worker writes it: the sound starts with its first part.
    // It takes the file first: a copy that fails at once removes it.
    auto feed = std::make_shared<CopyFeed>();
    player()->play(copy, int(id), feed);
    if (m_player->isPlaying())
        m_jobs.start(std::make_unique<CopyToPlayJob>(id, *file, copy, title, std::move(feed)), this,
                     [this](const SaveResult& result) { copyEnded(result); });
}

void PlayQueue::playInOrder(const std::vector<qint64>& ids) {
    stop();
    if (ids.empty()) return;
    // Taken now: a refresh meanwhile unmarks the rows, and a filter may hide them.
    for (qint64 id : ids)
        m_run.push_back({id, m_titles.titleOf(id), m_titles.fileOf(id)});
    m_at = -1;
    m_skipped.clear();
    m_active = true;
    playNext();
}

void PlayQueue::playNext() {
    if (!m_active) return;
    m_waiting = false;
    if (isBusy()) {
        m_waiting = true;
        return;
    }
    while (++m_at < int(m_run.size())) {
        const RunRow next = m_run[size_t(m_at)];
        m_title = next.title;
        try {
            startCopy(next.id, next.title, next.file);
            emit changed();
            return;
        } catch (const db::Error& e) {
            m_skipped << errorMessage(e);
        }
    }
    endRun(true);
}

// A row of the run could not play: named at the end, and the next one starts.
void PlayQueue::skip(const QString& why) {
    m_skipped << tr("%1: %2").arg(m_title, why);
    playNext();
}

void PlayQueue::endRun(bool through) {
    if (!m_active) return;
    m_active = m_waiting = false;
    const int size = int(m_run.size());
    m_run.clear();
    m_at = -1;
    m_title.clear();
    const QStringList skipped = std::exchange(m_skipped, {});
    emit changed();
    if (through && !skipped.isEmpty())
        emit failed(tr("%1 of %2 files were not played:").arg(skipped.size()).arg(size),
                    skipped.join(QLatin1Char('\n')));
}

void PlayQueue::stop() {
    endRun(false);
    if (m_player) m_player->stop();
    emit changed();
}

void PlayQueue::next() {
    if (!hasNext()) return;
    // The player's stop ends the copy of the row it leaves, and is no end of the media.
    if (m_player) m_player->stop();
    playNext();
}

void PlayQueue::previous() {
    if (!hasPrevious()) return;
    m_at -= 2;
    if (m_player) m_player->stop();
    playNext();
}

void PlayQueue::pause() {
    if (m_player) m_player->pause();
}

void PlayQueue::resume() {
    if (m_player) m_player->resume();
}

void PlayQueue::togglePause() {
    if (!isPlaying()) return;
    if (m_player->isPaused())
        m_player->resume();
    else
        m_player->pause();
}

void PlayQueue::seek(qint64 ms) {
    if (m_player) m_player->seek(ms);
}

void PlayQueue::leaveOut(const std::vector<qint64>& ids) {
    const auto among = [&](qint64 id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    if (isPlaying() && among(m_player->playingRow())) {
        stop();
        return;
    }
    // Neither played nor skipped: the run's count leaves them out too. Those played stay, for
    // Previous.
    const auto ahead = m_run.begin() + std::clamp<qsizetype>(m_at + 1, 0, qsizetype(m_run.size()));
    m_run.erase(std::remove_if(ahead, m_run.end(), [&](const RunRow& r) { return among(r.id); }),
                m_run.end());
    emit changed();
}

void PlayQueue::copyEnded(const SaveResult& result) {
    emit changed();
    // After a signal the program ends without a word; a lost attachment the controller reports.
    if (caughtSignal() || result.connectionLost) return;
    // The player already plays the copy, and stops on its own when it failed; the copy is its
    // to remove. In a run the row is skipped and the next one plays, unless another row plays
    // already.
    if (!result.failure) return;
    QString message;
    try {
        std::rethrow_exception(result.failure);
    } catch (const db::Error& e) {
        message = errorMessage(e);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    }
    if (m_active && (!isPlaying() || m_player->playingRow() == result.id))
        skip(message);
    else
        emit failed(message, {});
}

void PlayQueue::playerFailed(const QString& message) {
    if (m_active)
        skip(message);
    else
        emit failed(message, {});
}

} // namespace ui
