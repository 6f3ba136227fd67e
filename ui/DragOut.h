#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <vector>

class TfrmSonacrate;

namespace ui {

struct ExportResult;

// Rows dragged out of the window's list arrive in a file manager as files, named as a save
// into a folder names them. The toolkit's drag cannot wait for the engine, so the export job
// writes the copies first, into a private folder of the drag (with the progress bar, and
// Cancel or Escape as for an export); the drag starts once they are ready while the button is
// still down. Its folder goes when the drag ends without a drop, else when the next drag
// starts or the window goes; one left by a program that died goes at the next start.
class DragOut : public QObject {
    Q_OBJECT
public:
    explicit DragOut(TfrmSonacrate& window);
    ~DragOut() override;

    // Where the drags' folders are made: owner only, under ui::userFolder().
    static QString dragsFolder();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void start(const std::vector<qint64>& ids);
    void copiesEnded(const ExportResult& result);
    void runDrag();
    void removeFolder(QString& folder);

    TfrmSonacrate& m_window;
    QString m_folder;  // the drag being prepared or under way
    QString m_dropped; // the last drop's, which its target may still be copying from
    QList<QUrl> m_urls;
    bool m_preparing = false;
    bool m_released = false; // the button went up before the copies were ready
};

} // namespace ui
