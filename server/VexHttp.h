#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/VexEndpoint.h"
#include "server/VexAccess.h"
#include "server/VexMetrics.h"

struct MHD_Daemon;

namespace VexServer {

// --http ADDR:PORT: metrics (/metrics), the statistics as JSON (/status.json) and a status page (/) over
// HTTP, GET and HEAD only, from libmicrohttpd's one thread of its own. That thread waits in epoll over
// the listening socket, its connections and its wake-up pipe: with no connection open it has no deadline
// and never wakes. At most MaxConnections at once; one that says nothing for IdleSeconds is closed.
// The relay never waits for it: a page reads the statistics, which are atomics or behind a leaf lock.
class TVexHttp {
public:
    static constexpr unsigned MaxConnections = 16;
    static constexpr unsigned IdleSeconds = 10;
    // A fresh reading for each request, on the HTTP thread; the per-second history only when the page
    // shows it (a scrape need not walk it).
    using TSource = std::function<TVexStatusView(bool history)>;

    // access: only its networks may connect (every address while it is empty); it outlives this.
    TVexHttp(TSource source, const TVexAccess& access);
    // Stops the thread and closes every connection.
    ~TVexHttp();
    TVexHttp(const TVexHttp&) = delete;
    TVexHttp& operator=(const TVexHttp&) = delete;

    // Listens on the address and port (0: one of the system's choice) and starts the thread; empty on
    // success, else why not, for the operator. An IPv6 address serves IPv6 alone.
    std::string Start(const TVexEndpoint& where);
    // The port listened on, once started.
    uint16_t Port() const { return FPort; }

    // What a request gets: status, content type, body (a HEAD's is left out by the library).
    struct TReply {
        unsigned Status = 200;
        std::string ContentType;
        std::string Body;
    };
    static TReply Answer(const std::string& method, const std::string& path, const TSource& source);

private:
    struct TStop {
        void operator()(MHD_Daemon* daemon) const;
    };
    TSource FSource;
    const TVexAccess& FAccess;
    uint16_t FPort = 0;
    std::unique_ptr<MHD_Daemon, TStop> FDaemon; // last: its thread uses the fields above
};

// "ADDR:PORT" or "[ADDR]:PORT", an IPv4 or IPv6 address and a port 0..65535.
std::optional<TVexEndpoint> VexParseHttpAddress(const std::string& text);

} // namespace VexServer
