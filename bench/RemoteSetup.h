#pragma once

#include "BenchUtil.h"
#include "Paths.h"

#include "db/Settings.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// What the benchmarks against a Firebird server share: a private server on 127.0.0.1
// (tests/server/start.sh) in the run's folder, bench/latency-proxy.py in front of it, the links
// they make, and the child modes every one of them uses.
namespace bench::remote {

constexpr int kChildTimeout = 900;
constexpr int kDelayMs = 10; // the proxy's delay, each way: a 20 ms round trip
constexpr int kMbit = 100;   // the capped link's rate, each way, shared by its connections

// ---- Child side

// The server's login from ISC_USER and ISC_PASSWORD, as the program reads them; the database
// given, "host/port:path".
db::Settings serverSettings(const QString& database);
// "create DATABASE": the database made with the program's creation script.
ChildMode createMode();
// "tcp-copy PORT SINK_PORT FILE...": a plain TCP copy of the files. A sink listening on
// SINK_PORT reads to the end; the sender connects to PORT (the sink itself, or a proxy in front
// of it) and sends the files one after another over the one connection. Timed: from the first
// write to the sink's end of stream. Figures: seconds, stored.
ChildMode tcpCopyMode();
// The arguments of a mode on the server: a folder to work in, the database as "host/port:path"
// (its settings here), then the mode's own.
struct ServerArgs {
    QString folder;
    db::Settings server;
    QStringList rest;
};
ChildMode serverMode(const char* name, std::function<Figures(const ServerArgs&)> run,
                     bool widgets = false);
// A benchmark's modes: "create", and "tcp-copy" when it copies, before its own.
QList<ChildMode> serverModes(bool tcpCopy, const QList<ChildMode>& own);

// ---- Parent side

// One way to the server: where the clients connect, and the TCP copy's ports for the same way.
struct Link {
    QString label;
    int port;
    int copyTarget; // -1: no copy over this link
    int copySink;
};

// The private server and the proxies asked for; what came up is printed, and stopped when this
// goes (also on SIGINT, SIGTERM, SIGHUP and an abort). The children get the login through
// ISC_USER and ISC_PASSWORD.
class Setup {
public:
    struct Parts {
        bool copies = true; // proxies in front of a TCP copy's sink
        bool capped = true; // the rate-capped link, shared by all its connections
    };
    // Throws db::Error when the server does not start; a proxy that does not come up leaves
    // its links out.
    Setup(const Session& session, Parts parts);
    ~Setup();
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    // Direct, through the proxy and through the capped link, those that came up.
    QList<Link> links() const;
    // A database file in the server's data folder, and the same as "127.0.0.1/port:file" on a
    // port (the server's when 0).
    QString file(const QString& name) const;
    QString path(const QString& file, int port = 0) const;
    // A fresh database made on the server, as the program's creation script makes it.
    bool create(const QString& file) const;

    PrivateServer server;
    Proxy proxy, copyProxy, capped, cappedCopy;
    int copySink = 0;
};

// The TCP copy of the sources over the link's copy path; "seconds" only when all of total
// arrived, nothing when the link has no copy.
Figures copyOver(const Link& link, const QStringList& sources, qint64 total);

// 10^6 bytes a second of bytes in the run's seconds, -1 for a failed run.
double mbs(qint64 bytes, const Figures& f);

} // namespace bench::remote
