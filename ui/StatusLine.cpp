/*
 * Keeps two texts, the last action said and the list's totals, and shows them joined on one label.
 * say, showTotals and clearTotals each replace one part and then call showText, which rebuilds the
 * label and its accessible description from both. The static helpers only format text, so other
 * code can build action lines, lengths and totals without a label.
 */
#include "ui/StatusLine.h"

#include <QDir>
#include <QLocale>

namespace ui {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("statusLine"));
    setAccessibleName(tr("Status"));
    setTextFormat(Qt::PlainText);
    // The list's totals come and go as it is read; the text must never widen the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void StatusLine::say(const QString& line) {
    m_said = line;
    showText();
}

void StatusLine::showTotals(const db::ListTotals& totals, qint64 all) {
    m_totals = totalsText(totals, all);
    showText();
}

void StatusLine::clearTotals() {
    m_totals.clear();
    showText();
}

QString StatusLine::lengthText(qint64 ms) {
    // Rounds to the nearest second: 59 500 ms gives 60 s and "1:00", and 3 723 400 ms gives 3723 s
    // and "1:02:03".
    const qint64 seconds = (ms + 500) / 1000;
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString StatusLine::totalsText(const db::ListTotals& totals, qint64 all) {
    const QLocale locale;
    // A non-negative all means the list is filtered, so both counts are shown: "3 of 40 titles".
    QString text =
        all >= 0 ? tr("%1 of %2 titles").arg(locale.toString(totals.count), locale.toString(all))
        : totals.count == 1 ? tr("1 title")
                            : tr("%1 titles").arg(locale.toString(totals.count));
    if (totals.count == 0) return text;
    // The size or length is added only when at least one title has it known.
    if (totals.sizeUnknown < totals.count)
        text += QStringLiteral(", ") + locale.formattedDataSize(totals.bytes);
    if (totals.lengthUnknown < totals.count)
        text += QStringLiteral(", ") + lengthText(totals.lengthMs);
    // The larger of the two unknown counts is reported: with 5 titles, 1 size and 2 lengths
    // unknown, the text ends "(2 of them not known)".
    const qint64 unknown = std::max(totals.sizeUnknown, totals.lengthUnknown);
    if (unknown == totals.count)
        text += tr(" (size and length not known)");
    else if (unknown > 0)
        text += tr(" (%1 of them not known)").arg(locale.toString(unknown));
    return text;
}

QString StatusLine::storedLine(int files) {
    return files == 1 ? tr("1 file stored") : tr("%1 files stored").arg(QLocale().toString(files));
}

QString StatusLine::savedLine(int files, const QString& folder) {
    // The home folder as a shell names it: the line is short, the path still exact.
    QString where = QDir::cleanPath(folder);
    const QString home = QDir::homePath();
    // The check on home plus '/' keeps a sibling such as "/home/user2" from turning into "~2".
    if (where == home)
        where = QStringLiteral("~");
    else if (where.startsWith(home + QLatin1Char('/')))
        where = QStringLiteral("~") + where.mid(home.size());
    where = QDir::toNativeSeparators(where);
    return files == 1 ? tr("1 file saved to %1").arg(where)
                      : tr("%1 files saved to %2").arg(QLocale().toString(files), where);
}

QString StatusLine::deletedLine(int titles) {
    return titles == 1 ? tr("1 title deleted")
                       : tr("%1 titles deleted").arg(QLocale().toString(titles));
}

void StatusLine::showText() {
    // With one part empty the other is shown alone; with both empty the label is empty.
    if (m_said.isEmpty() || m_totals.isEmpty())
        setText(m_said.isEmpty() ? m_totals : m_said);
    else
        setText(m_said + QStringLiteral(" — ") + m_totals);
    setAccessibleDescription(text());
}

} // namespace ui
