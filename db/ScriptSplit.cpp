#include "db/Script.h"

#include <optional>

namespace db {

namespace {

// Position just past the next `close` at or after `from`; an unclosed run reaches the end.
qsizetype pastNext(QStringView s, qsizetype from, QStringView close) {
    const qsizetype at = s.indexOf(close, from);
    return at < 0 ? s.size() : at + close.size();
}

// Position just past the comment starting at i, or i when none starts there.
qsizetype skipComment(QStringView s, qsizetype i) {
    const QStringView rest = s.sliced(i);
    if (rest.startsWith(u"/*")) return pastNext(s, i + 2, u"*/");
    if (rest.startsWith(u"--")) return pastNext(s, i + 2, u"\n");
    return i;
}

qsizetype skipBlanksAndComments(QStringView s, qsizetype i) {
    while (i < s.size()) {
        if (s[i].isSpace()) {
            ++i;
            continue;
        }
        const qsizetype next = skipComment(s, i);
        if (next == i) break;
        i = next;
    }
    return i;
}

// The new terminator when the statement is "SET TERM <token>", possibly wrapped in comments.
bool isAsciiWord(QStringView text, QStringView upper) {
    for (qsizetype k = 0; k < upper.size(); ++k) {
        const char16_t c = text[k].unicode();
        if ((c >= u'a' && c <= u'z' ? char16_t(c - 32) : c) != upper[k].unicode()) return false;
    }
    return true;
}

std::optional<QString> setTermOf(QStringView s) {
    qsizetype i = skipBlanksAndComments(s, 0);
    for (const QStringView word : {QStringView(u"SET"), QStringView(u"TERM")}) {
        // ASCII letters only: Unicode folding would take other text for the command.
        const QStringView head = s.sliced(i).first(std::min(word.size(), s.size() - i));
        if (head.size() < word.size() || !isAsciiWord(head, word)) return std::nullopt;
        const qsizetype after = i + word.size();
        i = skipBlanksAndComments(s, after);
        if (i == after) // "SETTERM", "SET TERMINATOR" or nothing after TERM
            return std::nullopt;
    }
    qsizetype end = i;
    while (end < s.size() && !s[end].isSpace())
        ++end;
    // An empty terminator would never end anything.
    if (end == i || skipBlanksAndComments(s, end) != s.size()) return std::nullopt;
    return s.sliced(i, end - i).toString();
}

} // namespace

QStringList splitScript(const QString& text) {
    const QStringView s(text);
    QStringList statements;
    QString terminator = QStringLiteral(";");
    qsizetype start = 0;
    int depth = 0;

    auto finish = [&](qsizetype end) {
        const QStringView statement = s.sliced(start, end - start).trimmed();
        if (statement.isEmpty()) return;
        if (const auto next = setTermOf(statement))
            terminator = *next;
        else
            statements << statement.toString();
    };

    for (qsizetype i = 0; i < s.size();) {
        const QChar c = s[i];
        // A doubled quote simply closes and reopens, so escapes need no special case.
        if (c == u'\'' || c == u'"') {
            i = pastNext(s, i + 1, QStringView(&c, 1));
            continue;
        }
        if (const qsizetype next = skipComment(s, i); next != i) {
            i = next;
            continue;
        }
        if (depth == 0 && s.sliced(i).startsWith(terminator)) {
            // Step past the terminator that ended it, before SET TERM replaces it.
            const qsizetype next = i + terminator.size();
            finish(i);
            start = i = next;
            continue;
        }
        if (c == u'(')
            ++depth;
        else if (c == u')' && depth > 0)
            --depth;
        ++i;
    }
    finish(s.size());
    return statements;
}

bool isCommentOnly(const QString& statement) {
    return !statement.trimmed().isEmpty() &&
           skipBlanksAndComments(statement, 0) == statement.size();
}

} // namespace db
