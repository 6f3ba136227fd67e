#include "SplitCheck.h"

#include "db/Script.h"

#include <QStringList>
#include <algorithm>
#include <optional>

namespace fuzz {

namespace {

// The checker reads the script on its own, character by character, so that a slip in the
// splitter's skipping does not repeat here. Keywords are plain ASCII, as the engine reads them.
bool isAsciiWordAt(QStringView s, qsizetype i, QLatin1StringView word) {
    if (s.size() - i < word.size()) return false;
    for (qsizetype k = 0; k < word.size(); ++k) {
        const char16_t c = s[i + k].unicode();
        // Only ASCII a-z is raised, so word must be given in upper case. "set" at i matches "SET",
        // while non-ASCII letters never match.
        const char16_t upper = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
        if (upper != word[k].unicode()) return false;
    }
    return true;
}

// Past blanks and comments from i; an unclosed comment runs to the end.
qsizetype pastFiller(QStringView s, qsizetype i) {
    const qsizetype n = s.size();
    while (i < n) {
        if (s[i].isSpace()) {
            ++i;
        } else if (i + 1 < n && s[i] == u'/' && s[i + 1] == u'*') {
            i += 2;
            while (i < n && !(s[i] == u'*' && i + 1 < n && s[i + 1] == u'/'))
                ++i;
            i = std::min(n, i + 2);
        } else if (i + 1 < n && s[i] == u'-' && s[i + 1] == u'-') {
            while (i < n && s[i] != u'\n')
                ++i;
            // The newline ends the comment and is consumed with it.
            i = std::min(n, i + 1);
        } else {
            break;
        }
    }
    return i;
}

// Where the first terminator outside quotes, comments and parentheses starts, or -1.
qsizetype firstTerminator(QStringView s, qsizetype from, QStringView terminator) {
    enum class In { Code, Quote, Block, Line } state = In::Code;
    QChar quote;
    int depth = 0;
    const qsizetype n = s.size();
    for (qsizetype i = from; i < n;) {
        const QChar c = s[i];
        const bool pair = i + 1 < n;
        switch (state) {
        case In::Quote:
            // A doubled quote closes and at once reopens, so '' inside a string keeps the state in
            // Quote.
            if (c == quote) state = In::Code;
            ++i;
            break;
        case In::Block:
            if (c == u'*' && pair && s[i + 1] == u'/') {
                state = In::Code;
                i += 2;
            } else {
                ++i;
            }
            break;
        case In::Line:
            if (c == u'\n') state = In::Code;
            ++i;
            break;
        case In::Code:
            if (c == u'\'' || c == u'"') {
                quote = c;
                state = In::Quote;
                ++i;
            } else if (c == u'/' && pair && s[i + 1] == u'*') {
                state = In::Block;
                i += 2;
            } else if (c == u'-' && pair && s[i + 1] == u'-') {
                state = In::Line;
                i += 2;
            } else if (depth == 0 && s.sliced(i).startsWith(terminator)) {
                return i;
            } else {
                if (c == u'(') ++depth;
                // An unmatched ')' leaves depth at 0, so it cannot hide later terminators.
                if (c == u')' && depth > 0) --depth;
                ++i;
            }
            break;
        }
    }
    return -1;
}

// The new terminator when the piece is "SET TERM <token>" with only blanks and comments around.
std::optional<QString> setTermToken(QStringView piece) {
    qsizetype i = pastFiller(piece, 0);
    for (const QLatin1StringView word : {QLatin1StringView("SET"), QLatin1StringView("TERM")}) {
        if (!isAsciiWordAt(piece, i, word)) return std::nullopt;
        const qsizetype after = i + word.size();
        i = pastFiller(piece, after);
        // Filler must follow each word, so "SETTERM ^" is rejected.
        if (i == after) return std::nullopt;
    }
    qsizetype end = i;
    while (end < piece.size() && !piece[end].isSpace())
        ++end;
    // The token runs to the next blank, and only filler may follow it. "SET TERM ^ -- x" gives
    // "^", while "SET TERM" alone gives nothing.
    if (end == i || pastFiller(piece, end) != piece.size()) return std::nullopt;
    return piece.sliced(i, end - i).toString();
}

bool commentOnly(QStringView s) {
    // A blank text is not comment-only, even though pastFiller passes over all of it.
    return !s.trimmed().isEmpty() && pastFiller(s, 0) == s.size();
}

QString shown(QStringView s) {
    QString out = s.left(120).toString();
    out.replace(u'\r', QLatin1String("\\r")).replace(u'\n', QLatin1String("\\n"));
    // Caps the shown text at 120 characters, escapes line breaks so the fault stays on one line,
    // and marks a cut with "...".
    return u'"' + out + (s.size() > 120 ? QLatin1String("...\"") : QLatin1String("\""));
}

// Accounts for every character of the script: blank, terminator, SET TERM command, or part of
// the next returned statement, which must be exactly the text found there.
QString walkFault(QStringView s, const QStringList& got) {
    QString terminator = QStringLiteral(";");
    qsizetype k = 0;
    const qsizetype n = s.size();
    for (qsizetype pos = 0, next = 0; pos < n; pos = next) {
        while (pos < n && s[pos].isSpace())
            ++pos;
        if (pos == n) break;
        qsizetype end = firstTerminator(s, pos, terminator);
        if (end < 0) end = n;
        // The terminator is consumed with its piece. In "SET TERM ^;select 1^", the first piece
        // ends at ";", then switches to "^", and "select 1" is the next statement expected.
        next = end == n ? n : end + terminator.size();
        const QStringView piece = s.sliced(pos, end - pos).trimmed();
        if (piece.isEmpty()) continue;
        if (const auto token = setTermToken(piece)) {
            terminator = *token;
            // A SET TERM command is consumed here and must not appear among the returned
            // statements.
            continue;
        }
        if (k == got.size()) return QStringLiteral("statement lost: ") + shown(piece);
        if (got[k] != piece)
            return QStringLiteral("statement %1 is %2, expected %3")
                .arg(k)
                .arg(shown(got[k]), shown(piece));
        ++k;
    }
    // Statements left over after the whole script is read are ones the splitter made up.
    if (k != got.size()) return QStringLiteral("statement made up: ") + shown(got[k]);
    return {};
}

} // namespace

QString splitFault(const QString& script) {
    const QStringList got = db::splitScript(script);
    // The split must be deterministic; a second call on the same text has to give the same list.
    if (db::splitScript(script) != got) return QStringLiteral("a second split differs");
    for (const QString& statement : got) {
        if (statement.trimmed().isEmpty()) return QStringLiteral("blank statement returned");
        if (statement.trimmed() != statement)
            return QStringLiteral("statement keeps outer blanks: ") + shown(statement);
        if (db::isCommentOnly(statement) != commentOnly(statement))
            return QStringLiteral("isCommentOnly is wrong on ") + shown(statement);
    }
    if (db::isCommentOnly(script) != commentOnly(script))
        return QStringLiteral("isCommentOnly is wrong on the whole script");
    return walkFault(script, got);
}

} // namespace fuzz
