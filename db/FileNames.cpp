#include "db/FileNames.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QTextBoundaryFinder>

namespace db {

namespace {

// Where a name's extension starts: its last dot, unless that starts the name or what follows
// is no short word ("Live. At the hall" has none); the name's end when there is none.
qsizetype extensionAt(const QString& name) {
    constexpr qsizetype longest = 16;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1 || name.size() - dot - 1 > longest) return name.size();
    for (qsizetype i = dot + 1; i < name.size(); ++i)
        if (name[i].isSpace()) return name.size();
    return dot;
}

int utf8Length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The longest start of text of at most budget bytes of UTF-8, ending between two characters
// as the user sees them (an accent stays with its letter), else between two code points.
QString cut(const QString& text, int budget) {
    qsizetype fit = 0;
    int used = 0;
    for (qsizetype i = 0; i < text.size();) {
        const bool pair =
            text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        used += utf8Length(c);
        if (used > budget) break;
        i += pair ? 2 : 1;
        fit = i;
    }
    if (fit == text.size()) return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(fit);
    if (!graphemes.isAtBoundary()) {
        const qsizetype before = graphemes.toPreviousBoundary();
        if (before > 0) fit = before;
    }
    return text.left(fit);
}

// The name with suffix before its extension, its stem cut so that all of it fits.
QString fitted(const QString& name, const QString& suffix) {
    const qsizetype at = extensionAt(name);
    const QString extension = name.mid(at);
    const int budget = maxNameBytes - int(QFile::encodeName(extension).size()) -
                       int(QFile::encodeName(suffix).size());
    return cut(name.left(at), budget) + suffix + extension;
}

// A row's own name, before duplicates are told apart.
QString naturalName(qint64 id, const QString& title) {
    // As the file system will hold it: a lone surrogate is written as U+FFFD.
    QString name = QFile::decodeName(QFile::encodeName(title));
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QChar(u'\0'), QLatin1Char('_'));
    if (name.trimmed().isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("untitled-%1").arg(id);
    return QFile::encodeName(name).size() <= maxNameBytes ? name : fitted(name, {});
}

} // namespace

QStringList exportNames(const std::vector<std::pair<qint64, QString>>& rows) {
    QStringList natural;
    natural.reserve(qsizetype(rows.size()));
    QSet<QByteArray> own; // every row's own name stays its row's
    for (const auto& [id, title] : rows) {
        natural << naturalName(id, title);
        own.insert(QFile::encodeName(natural.last()));
    }
    QStringList names;
    names.reserve(natural.size());
    QSet<QByteArray> taken;
    QHash<QByteArray, int> next; // the next number to try for a name
    for (const QString& name : natural) {
        const QByteArray bytes = QFile::encodeName(name);
        if (!taken.contains(bytes)) {
            taken.insert(bytes);
            names << name;
            continue;
        }
        int& n = next[bytes];
        for (n = std::max(n, 2);; ++n) {
            const QString numbered = fitted(name, QStringLiteral(" (%1)").arg(n));
            const QByteArray key = QFile::encodeName(numbered);
            if (own.contains(key) || taken.contains(key)) continue;
            taken.insert(key);
            names << numbered;
            ++n;
            break;
        }
    }
    return names;
}

} // namespace db
