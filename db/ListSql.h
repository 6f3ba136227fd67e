#pragma once

// The list's statements: the stored-file rows with what the info table knows of them, the
// columns the user shows, in the order chosen, through the filter.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

namespace db {

// The list's columns; the title is always shown, first.
enum class ListColumn { Title, Length, Size, Format, Artist, Album, Stored };

// What the list shows and in which order.
struct ListView {
    std::vector<ListColumn> extras;   // beside the title, in this order
    std::optional<ListColumn> sortBy; // nothing: the order the rows are stored in
    bool descending = false;
    bool operator==(const ListView&) const = default;
};

// What the filter lets through: how many titles, and of them the bytes and the playing time
// the info table knows, with how many it knows neither of.
struct ListTotals {
    qint64 count = 0;
    qint64 bytes = 0;
    qint64 lengthMs = 0;
    qint64 sizeUnknown = 0;
    qint64 lengthUnknown = 0;
};

namespace listsql {

// How a filtered read finds its rows.
struct FilterPlan {
    // Empty: a scan of the folded texts. Otherwise the gram that drives the read (the rarest
    // found), then the others each row must have; FOLDED CONTAINING keeps the result exact.
    std::vector<QByteArray> grams;
    // Whether some stored file may have no info row (or no folded text) yet: then its title is
    // matched as well, by a scan of TEST.
    bool unknownRows = true;
};

// The distinct 3-byte pieces of the folded text's UTF-8 bytes, in the order they first come,
// as the triggers on the info table store them.
std::vector<QByteArray> grams(const QString& foldedText);
// How many rows have a gram, counted up to a number: parameters the number, then the gram.
QString gramCount();
// Past this many rows a gram is common: a text none of whose grams is rarer is scanned for.
inline constexpr int gramCap = 10000;

// The list's statement; info: the info table is there; filtered: one parameter set (see
// parameters()). Without the info table, or with one column, no sort and no filter, it is the
// plain statement on TEST of before.
QString select(const ListView& view, bool info, bool filtered, const FilterPlan& plan = {});
// COUNT, SUM(size), SUM(length), COUNT(size), COUNT(length) through the filter; without the
// info table the sums are null.
// Unfiltered with the info table, a sixth column: how many info rows have a folded text.
QString totals(bool info, bool filtered, const FilterPlan& plan = {});
// The filter's parameters for select() and totals(): the folded text for the info table's
// FOLDED, the text as typed for a title without info.
std::vector<QVariant> parameters(const QString& text, bool info, const FilterPlan& plan = {});
// The condition a writer's own rows (TEST, unaliased) meet for the filter, and its parameters.
QString ownRowsCondition(bool info);

} // namespace listsql
} // namespace db
