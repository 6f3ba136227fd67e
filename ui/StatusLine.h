#pragma once

#include "db/ListSql.h"

#include <QLabel>

namespace ui {

// The line under the list: what was just done ("17 files saved to ~/Music/out"), then how many
// titles the list shows, their size and playing time.
class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);

    // What was just done; it stays until the next one.
    void say(const QString& line);
    // The titles the list shows; all: how many there are without the filter, or -1 when the
    // list is not filtered.
    void showTotals(const db::ListTotals& totals, qint64 all = -1);
    // No totals: the list is closed.
    void clearTotals();

    QString said() const { return m_said; }
    QString totalsText() const { return m_totals; }
    // "3 titles, 12.5 MiB, 10:04"; "3 of 40 titles, …"; with how many of them are not known.
    static QString totalsText(const db::ListTotals& totals, qint64 all);
    // "3:07", "1:02:03".
    static QString lengthText(qint64 ms);
    // What was done: "17 files stored", "17 files saved to ~/Music/out", "2 titles deleted".
    static QString storedLine(int files);
    static QString savedLine(int files, const QString& folder);
    static QString deletedLine(int titles);

private:
    void showText();
    QString m_said, m_totals;
};

} // namespace ui
