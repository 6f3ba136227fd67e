#pragma once

#include "db/ListSql.h"
#include "db/TitleRows.h"
#include "ui/jobs/Job.h"

#include <algorithm>

#include <optional>

namespace ui {

// The list's rows as a read brought them, also when it failed part way.
struct ListResult : JobEnd {
    // Mutable: the list takes them over instead of copying a hundred thousand rows.
    mutable db::TitleRows rows;
    bool atEnd = false;
    QString header; // the title column's name as the database reports it
};

struct RefreshResult : ListResult {
    int held = 0; // the rows the list held, which it fetches again after the first ones
};

struct OpenResult : ListResult {
    QString filter;
    // When another program has the local database open, the process, if it is known.
    std::optional<qint64> holder;
};

struct FilterResult : ListResult {
    QString filter;
};

struct CountResult : JobEnd {
    QString filter;
    qint64 count = 0;
    // Their sizes and playing times, as far as known; all: the titles without the filter (-1
    // when there is none).
    db::ListTotals totals;
    qint64 all = -1;
};

struct SizeResult : JobEnd {
    qint64 id = 0;
    std::optional<qint64> size;
};

struct SettleResult : JobEnd {
    int settled = 0; // waiting parts committed or rolled back
};

// Connects (the first-run creation included), opens the list and reads its first rows, with
// filter set before the list is first read.
class OpenJob : public JobOf<OpenResult> {
public:
    explicit OpenJob(int rows, const QString& filter = {}) : m_rows(rows), m_filter(filter) {}
    bool isUsers() const override { return false; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    int m_rows;
    QString m_filter;
};

// More rows for the list; rows < 0 means all of them, delivered in parts to onRows.
class FetchJob : public JobOf<ListResult> {
public:
    explicit FetchJob(int rows) : m_rows(rows) {}
    bool isUsers() const override { return false; }
    bool runsBeside() const override { return true; }
    bool givesWayToFilter() const override { return true; }
    // What it would still add to the list is not needed once the list is read anew.
    bool givesWayToRefresh() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

    // On the GUI thread, before the job's end; its result holds the rows not delivered here.
    std::function<void(const db::TitleRows& rows, bool atEnd)> onRows;

private:
    int m_rows;
};

// The list again from the start, up to the rows it held: the job reads the first rows (what
// the list shows and a batch more); the list fetches the rest after it, in parts (showRows).
class RefreshJob : public JobOf<RefreshResult> {
public:
    // The rows a refresh reads first unless told: a batch of the list's.
    static constexpr int firstRows = 256;
    explicit RefreshJob(int rows, int first = firstRows)
        : m_rows(std::max(rows, 1)), m_first(std::min(m_rows, std::max(first, 1))) {}
    bool isUsers() const override { return false; }
    bool runsBeside() const override { return true; }
    bool readsListAnew() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    int m_rows;
    int m_first;
};

// The list again, only the titles that contain text (ASCII letters in either case; empty shows
// all). The filter stays for every later read of the list.
class FilterJob : public JobOf<FilterResult> {
public:
    FilterJob(const QString& text, int rows) : m_text(text), m_rows(rows) {}
    bool isUsers() const override { return false; }
    bool runsBeside() const override { return true; }
    bool givesWayToFilter() const override { return true; }
    bool dropsListJobs() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    QString m_text;
    int m_rows;
};

// How many titles the filter lets through, in the list's transaction.
class CountJob : public JobOf<CountResult> {
public:
    explicit CountJob(const QString& text) : m_text(text) {}
    bool isUsers() const override { return false; }
    bool runsBeside() const override { return true; }
    bool givesWayToFilter() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    QString m_text;
};

// One BLOB's stored length.
class SizeJob : public JobOf<SizeResult> {
public:
    SizeJob(qint64 id, db::BlobId file) : m_id(id), m_file(file) {}
    bool isUsers() const override { return false; }
    bool runsBeside() const override { return true; }
    void run(JobContext& context, std::stop_token stop) override;

private:
    qint64 m_id;
    db::BlobId m_file;
};

// What another program left between a commit's two phases, after an open.
class SettleJob : public JobOf<SettleResult> {
public:
    bool isUsers() const override { return false; }
    void run(JobContext& context, std::stop_token stop) override;
};

} // namespace ui
