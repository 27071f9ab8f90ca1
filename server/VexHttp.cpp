#include "server/VexHttp.h"

#include <cerrno>
#include <cstring>
#include <microhttpd.h>
#include <sys/socket.h>
#include <utility>

#include "server/VexStatusPage.h"

namespace VexServer {

namespace {
// Who may connect: asked by the library before it accepts a connection.
MHD_Result Admit(void* context, const sockaddr* address, socklen_t length) {
    const auto& access = *static_cast<const TVexAccess*>(context);
    if (access.Empty()) return MHD_YES;
    const auto from = TVexEndpoint::FromSystem(address, length);
    return from && access.Contains(from->Address()) ? MHD_YES : MHD_NO;
}

MHD_Result Respond(MHD_Connection* connection, const TVexHttp::TReply& reply, bool page) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.Body.size(), const_cast<char*>(reply.Body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.ContentType.c_str());
    // Every reading is of its moment.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (reply.Status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    // The page loads nothing from anywhere: the browser holds it to that.
    if (page)
        MHD_add_response_header(
            response, "Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'");
    const MHD_Result queued = MHD_queue_response(connection, reply.Status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Handle(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** request) {
    // The first call brings the headers only. Answered there, the library would close the connection,
    // not knowing whether a body follows; a scraper that keeps its connection would open one each time.
    // Any other method is refused at once, and its body never read.
    static char seen;
    const std::string verb = method ? method : "";
    const bool served = verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD;
    if (!*request && served) {
        *request = &seen;
        return MHD_YES;
    }
    // A body (which no page takes) is passed over.
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    const auto& source = *static_cast<const TVexHttp::TSource*>(context);
    const std::string path = url ? url : "";
    const TVexHttp::TReply reply = TVexHttp::Answer(verb, path, source);
    return Respond(connection, reply, reply.ContentType == PageContentType);
}
} // namespace

void TVexHttp::TStop::operator()(MHD_Daemon* daemon) const {
    MHD_stop_daemon(daemon);
}

TVexHttp::TVexHttp(TSource source, const TVexAccess& access) : FSource(std::move(source)), FAccess(access) {}

TVexHttp::~TVexHttp() = default;

TVexHttp::TReply TVexHttp::Answer(const std::string& method, const std::string& path, const TSource& source) {
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
        return {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                "Only GET and HEAD are served here.\n"};
    if (path == "/metrics") return {MHD_HTTP_OK, MetricsContentType, VexMetricsText(source(false))};
    if (path == "/status.json") return {MHD_HTTP_OK, "application/json", VexStatusJson(source(false))};
    if (path == "/" || path == "/index.html")
        return {MHD_HTTP_OK, PageContentType, VexStatusPage(source(true))};
    return {MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "Not here: try /, /metrics or /status.json.\n"};
}

std::string TVexHttp::Start(const TVexEndpoint& where) {
    sockaddr_storage address{};
    if (where.ToSystem(address) == 0) return "cannot serve HTTP: no address";
    // The wake-up pipe (ITC) lets the stop end the thread's wait at once; epoll waits without a timer
    // while no connection is open.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
    if (where.Address().IsV6()) flags |= MHD_USE_IPv6;
    errno = 0;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, where.Port(), &Admit, const_cast<TVexAccess*>(&FAccess), &Handle, &FSource,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT,
        MaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, IdleSeconds, MHD_OPTION_END);
    if (!daemon) {
        const int error = errno;
        return "cannot serve HTTP on " + where.Text() + ": " +
               (error ? std::strerror(error) : "the HTTP library could not start");
    }
    FDaemon.reset(daemon);
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    FPort = info ? info->port : where.Port();
    return {};
}

std::optional<TVexEndpoint> VexParseHttpAddress(const std::string& text) {
    return TVexEndpoint::Parse(text);
}

} // namespace VexServer
