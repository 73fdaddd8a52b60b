#include "MetricsServer.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace ravonel::bridge {

using Digest = std::array<unsigned char, 32>;
using Clock = std::chrono::steady_clock;

// The connections whose next request head is awaited, each with its socket and since when:
// one that has not delivered a whole head in time is shut down, however steadily it
// dribbles. A connection leaves the list before libmicrohttpd closes its socket (it tells
// of the close first), so a socket shut down here is always still the connection's own.
struct Awaited {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::map<const MHD_Connection*, std::pair<int, Clock::time_point>> heads;

    void await(const MHD_Connection* c, int fd) {
        const std::lock_guard lock(mutex);
        heads[c] = {fd, Clock::now()};
    }
    void received(const MHD_Connection* c) {
        const std::lock_guard lock(mutex);
        heads.erase(c);
    }
    // Until stopped: once a second, shuts down the connections that are late.
    void watch() {
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, std::chrono::seconds(1), [this] { return stop; })) {
            const auto late = Clock::now() - std::chrono::seconds(kMetricsRequestSeconds);
            for (auto it = heads.begin(); it != heads.end();) {
                if (it->second.second < late) {
                    ::shutdown(it->second.first, SHUT_RDWR);
                    it = heads.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

// Everything the endpoint's thread reads. Only that one thread answers requests, so the
// users' accepted digests and the crypt(3) work area need no lock.
struct MetricsServer::State {
    const SnapshotBox* box = nullptr;
    std::string certPem;
    std::string keyPem;
    std::vector<MetricsUser> users;
    // Per user, the keyed digest of the password last accepted: a scraper that sends the
    // same password again is let in without a new (deliberately slow) crypt(3) run.
    std::vector<std::optional<Digest>> accepted;
    Digest digestKey{};
    std::unique_ptr<crypt_data> crypt;
    Awaited awaited;
    std::thread watcher;
    MHD_Daemon* daemon = nullptr;
    std::string host;
    int port = 0;
    bool loopback = true;
};

namespace {

using State = MetricsServer::State;

// Whether two byte strings are equal, in a time that depends on their lengths only.
bool SameBytes(std::string_view a, std::string_view b) {
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
        diff |= x ^ y;
    }
    return diff == 0;
}

std::string_view View(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Whether `user` with `password` is one of the users. Every user's name is compared, and
// an unknown user costs one crypt(3) run as a known one does.
bool Verify(State& s, const char* user, const char* password) {
    std::size_t found = s.users.size();
    for (std::size_t i = 0; i < s.users.size(); ++i)
        if (SameBytes(s.users[i].name, user)) found = i;
    const bool known = found < s.users.size();
    Digest digest{};
    const std::size_t length = std::strlen(password);
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, s.digestKey.data(), s.digestKey.size(), password,
                         length, digest.data()) != 0)
        return false;
    if (known && s.accepted[found] && SameBytes(View(*s.accepted[found]), View(digest)))
        return true;
    const std::string& hash = s.users[known ? found : 0].hash;
    const char* computed = ::crypt_r(password, hash.c_str(), s.crypt.get());
    const bool match = computed != nullptr && SameBytes(computed, hash) && known;
    if (match) s.accepted[found] = digest;
    return match;
}

bool Authorized(State& s, MHD_Connection* c) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    const bool ok = user != nullptr && password != nullptr && Verify(s, user, password);
    if (password != nullptr) {
        ::explicit_bzero(password, std::strlen(password));
        MHD_free(password);
    }
    if (user != nullptr) MHD_free(user);
    return ok;
}

enum class Extra { none, allow, challenge };

MHD_Result Send(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                Extra extra = Extra::none) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (extra == Extra::allow) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = extra == Extra::challenge
                                  ? MHD_queue_basic_auth_fail_response(c, "ravonel-bridge", r)
                                  : MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
}

constexpr const char* kText = "text/plain; charset=utf-8";

bool CarriesBody(MHD_Connection* c) {
    const char* length =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const char* coding =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    return coding != nullptr || (length != nullptr && std::strcmp(length, "0") != 0);
}

// Called once the request's head is read, and again once the whole request is. A request
// refused is answered at the first call, so that its body is never read (the connection
// is closed after the answer); a request taken is answered at the second, which keeps the
// connection open for the scraper's next request.
MHD_Result Answer(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, std::size_t* uploadSize,
                  void** context) {
    State& s = *static_cast<State*>(cls);
    if (*context == nullptr) {
        *context = &s;
        s.awaited.received(c);
        if (!s.users.empty() && !Authorized(s, c))
            return Send(c, MHD_HTTP_UNAUTHORIZED, "unauthorized\n", kText, Extra::challenge);
        const std::string_view path(url);
        if (path != "/metrics" && path != "/healthz")
            return Send(c, MHD_HTTP_NOT_FOUND, "not found\n", kText);
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return Send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", kText, Extra::allow);
        if (CarriesBody(c))
            return Send(c, MHD_HTTP_CONTENT_TOO_LARGE, "a request body is refused\n", kText);
        return MHD_YES;
    }
    if (*uploadSize != 0) {  // not reached: a request with a body was answered already
        *uploadSize = 0;
        return MHD_NO;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) s.awaited.await(c, info->connect_fd);  // the next request's head
    try {
        const auto snapshot = s.box->take();
        if (std::string_view(url) == "/metrics")
            return Send(c, MHD_HTTP_OK, RenderMetrics(*snapshot),
                        "text/plain; version=0.0.4; charset=utf-8");
        const Health h = RenderHealth(*snapshot);
        return Send(c, static_cast<unsigned>(h.status), h.body, kText);
    } catch (const std::exception&) {  // out of memory: the connection is dropped
        return MHD_NO;
    }
}

// A connection opened awaits its first request's head; a connection closed awaits nothing.
void Notified(void* cls, MHD_Connection* c, void** /*socketContext*/,
              MHD_ConnectionNotificationCode code) {
    State& s = *static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        s.awaited.received(c);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) s.awaited.await(c, info->connect_fd);
}

bool IsLoopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

std::string Address(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A listening socket on host:port; the address it is bound to in `bound`. Listening here
// rather than in libmicrohttpd gives the system's reason when it cannot.
int Listen(const std::string& host, int port, sockaddr_storage& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string fail = "cannot listen on " + Address(host, port) + ": ";
    const int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (r != 0) throw MetricsServerError(fail + ::gai_strerror(r));
    std::string reason = "no address";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        socklen_t n = sizeof bound;
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n) == 0) {
            ::freeaddrinfo(found);
            return fd;
        }
        reason = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw MetricsServerError(fail + reason);
}

void StopWatching(State& s) {
    {
        const std::lock_guard lock(s.awaited.mutex);
        s.awaited.stop = true;
    }
    s.awaited.wake.notify_all();
    if (s.watcher.joinable()) s.watcher.join();
}

int PortOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

}  // namespace

MetricsServer::MetricsServer(const MetricsConfig& config, const SnapshotBox& box)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.box = &box;
    s.host = config.host;
    s.certPem = config.certPem;
    s.keyPem = config.keyPem;
    s.users = config.users;
    s.accepted.resize(s.users.size());
    s.crypt = std::make_unique<crypt_data>();
    if (gnutls_rnd(GNUTLS_RND_KEY, s.digestKey.data(), s.digestKey.size()) != 0)
        throw MetricsServerError("no random key for the password digests");

    sockaddr_storage bound{};
    const int fd = Listen(config.host, config.port, bound);
    s.port = PortOf(bound);
    s.loopback = IsLoopback(bound);

    const bool tls = !s.certPem.empty();
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, kMetricsConnectionLimit, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMetricsConnectionsPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kMetricsIdleSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kMetricsConnectionMemory),
         nullptr},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Notified), &s},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, s.certPem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, s.keyPem.data()});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                           const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    const unsigned flags = static_cast<unsigned>(MHD_USE_EPOLL_INTERNAL_THREAD) |
                           (tls ? static_cast<unsigned>(MHD_USE_TLS) : 0U);
    s.watcher = std::thread([&s] { s.awaited.watch(); });
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Answer, &s, MHD_OPTION_ARRAY,
                                options.data(), MHD_OPTION_END);
    // Not closed here on failure: libmicrohttpd may have closed it already.
    if (s.daemon == nullptr) {
        StopWatching(s);
        throw MetricsServerError("cannot serve on " + Address(s.host, s.port) +
                                 ": the HTTP server did not start");
    }
}

MetricsServer::~MetricsServer() {
    StopWatching(*state_);
    MHD_stop_daemon(state_->daemon);
    ::explicit_bzero(state_->keyPem.data(), state_->keyPem.size());
}

int MetricsServer::port() const {
    return state_->port;
}

bool MetricsServer::loopbackOnly() const {
    return state_->loopback;
}

std::string MetricsServer::url() const {
    return std::string(state_->certPem.empty() ? "http" : "https") + "://" +
           Address(state_->host, state_->port) + "/metrics";
}

}  // namespace ravonel::bridge
