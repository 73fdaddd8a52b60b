// The bridge's metrics and health endpoint facing a network, end to end: the bridge runs one
// simulated machine, and clients of the test's own (raw sockets from several loopback
// addresses, and curl for HTTPS) hold connections idle, dribble requests, send huge ones,
// log in right and wrong. All traffic stays on loopback.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "Child.h"
#include "support/Loopback.h"

namespace {

namespace fs = std::filesystem;
using ravonel::mqtt::testing::RunTool;
using ravonel::mqtt::testing::TestCertificates;
using ravonel::testing::Child;
using Clock = std::chrono::steady_clock;

// Starts the real bridge executable as a child process in each test and judges it from outside: by
// its answers on sockets, its output, its exit status and its memory in /proc. The fixture writes
// bridge.ini into a temporary folder, and Start() returns the port that the bridge prints, because
// the tests let the system choose one. Plain requests go through Connect, SendAll and
// ReadUntilClosed, usually wrapped by Request; TLS and logins go through Curl. Several tests
// depend on time, so the limits they expect of the bridge (ten seconds idle, fifteen for a request
// head) bound how long their steps may take.
constexpr const char* kWarning = "warning: metrics and health are served beyond loopback";

// Replaces a file that exists and creates the folders above it, so "S1/Ravonel.ini" needs no
// preparation.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary, closed and flushed at the end of this statement; a bridge started
    // right after reads the whole text.
    std::ofstream(file) << text;
}

// A client socket connected to 127.0.0.1:port from the loopback address `from`.
int Connect(int port, const std::string& from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one for every connection and many can come from
    // one address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    // A send that the server leaves blocked for ten seconds fails instead of hanging the test;
    // SendAll then gives up.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    return fd;
}

// Sends all of `bytes` (or as much as the server takes before it closes).
void SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a send on a closed connection into an error; without it SIGPIPE would
        // end the test process. One call may take only a part, hence the offset.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// What the server sends until it closes the connection or `ms` have passed.
std::string ReadUntilClosed(int fd, int ms) {
    std::string in;
    // The deadline is fixed once, so a server that trickles bytes cannot stretch the wait.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return in;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time decides
        // whether to go on.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // 0 is an orderly close, a negative value a reset; both return what had come by then. The
        // result alone does not tell a close from a timeout, which is why ClosedWithin asks
        // StillOpen as well.
        if (n <= 0) return in;
        in.append(chunk, static_cast<std::size_t>(n));
    }
}

// One request on a connection of its own; the whole answer, "" when none came in `ms`.
std::string Request(int port, const std::string& request, int ms = 5000,
                    const std::string& from = "127.0.0.1") {
    const int fd = Connect(port, from);
    if (fd < 0) return "";
    // The request is sent whole before anything is read. That suits short requests; the test with
    // 10 MB bodies sends from a thread of its own instead.
    SendAll(fd, request);
    std::string answer = ReadUntilClosed(fd, ms);
    ::close(fd);
    return answer;
}

// `extra` must be whole header lines, each ending in \r\n, because the last \r\n here closes the
// head. "Connection: close" lets ReadUntilClosed return with the end of the answer rather than at
// its time limit.
std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: bridge\r\nConnection: close\r\n" + extra + "\r\n";
}

// Whether the server still holds the connection open (it sent nothing and did not close).
bool StillOpen(int fd) {
    // POLLRDHUP reports the peer's close, and poll adds errors and hang-ups unasked. Unread bytes
    // count as an event too, so a connection with an answer waiting is not "still open".
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Whether the server closed the connection within `ms`.
bool ClosedWithin(int fd, int ms) {
    // Both halves are needed: an empty read may be a mere timeout, and a closed socket may have
    // delivered an answer first. True means closed without a byte.
    return ReadUntilClosed(fd, ms).empty() && !StillOpen(fd);
}

// The resident memory of process `pid` in kB.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // Gives -1 when the process is gone or has no such line. The number starts after the six
    // characters of "VmRSS:"; atol skips the blanks and stops before "kB".
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A crypt(3) hash of `password` by the method of `prefix` ("$2b$", "$y$", "$6$").
std::string Hash(const std::string& prefix, const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0 takes the method's default cost, and the null pointer makes libcrypt draw the salt's
    // random bytes itself, so two hashes of one password differ. An unavailable method yields "".
    if (::crypt_gensalt_rn(prefix.c_str(), 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
    // crypt_data takes tens of kilobytes, so it lives on the heap. The hash points into it and is
    // copied into the returned string before it is freed.
    auto data = std::make_unique<crypt_data>();
    const char* hash = ::crypt_r(password.c_str(), salt, data.get());
    return hash == nullptr ? "" : hash;
}

// curl's answer: the HTTP status (0 when none, as when TLS fails) and the body.
struct Answer {
    int status = 0;
    std::string body;
};

Answer Curl(std::vector<std::string> args) {
    // -s silences progress, -m caps the transfer at ten seconds, and -w appends a newline and the
    // status after the body.
    std::vector<std::string> argv = {RAVONEL_CURL, "-s", "-m", "10", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunTool(argv, 20);
    Answer a;
    // The body has newlines of its own, so the last one is the separator: "ok\n\n200" gives the
    // body "ok\n" and 200. Without an HTTP answer curl writes 000, which becomes 0.
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    a.body = r.out.substr(0, nl);
    return a;
}

// Holds one temporary folder and at most one current bridge per test. Start() may be called
// repeatedly in a test, each time with another [Metrics] section over the same machine folder.
class BridgeHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ravonel-bridge-http-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work_ = pattern;
        // Written once, since each bridge.ini of these tests names this same folder for its
        // machine.
        Write(work_ / "S1" / "Ravonel.ini",
              "[General]\nTimerNewConnection=1\n[DataServer]\nKind=sim\n[Plc]\nKind=sim\n");
    }
    void TearDown() override {
        // The child goes before the folder that holds its configuration. The error code keeps a
        // failed removal from throwing out of TearDown.
        bridge_.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    // Starts the bridge with `metrics` as its [Metrics] section; the port it serves on.
    int Start(const std::string& metrics) {
        // `metrics` must be empty or end in a newline; otherwise "[Machine S1]" would be glued to
        // its last value.
        Write(work_ / "bridge.ini", "[Bridge]\nMachines=S1\n[Metrics]\n" + metrics +
                                        "[Machine S1]\nNumber=4\nDesignation=S1\nFolder=S1\n");
        // The new child is created before the assignment destroys the old one, so two bridges may
        // overlap for a moment. Port 0 in the Listen keys keeps them from competing for an
        // address.
        bridge_ = std::make_unique<Child>(std::vector<std::string>{
            RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string(), "--tick-ms", "100"});
        const auto address = bridge_->waitFor("metrics http", 10000);
        // 0 stands for a bridge that did not come up in time; callers assert a port above 0 and
        // print the output as the reason.
        if (!address) return 0;
        // Up to the line after it, so that a warning at start has been written.
        if (!bridge_->waitFor("ready: ", 10000)) return 0;
        return std::atoi(address->c_str() + address->rfind(':') + 1);
    }

    fs::path work_;
    // Null before the first Start() and after a reset; the login test checks this before it
    // collects output.
    std::unique_ptr<Child> bridge_;
};

TEST_F(BridgeHttp, IdleConnectionsAndSlowSendersLeaveEveryScrapeAnsweredWithinASecond) {
    const int port = Start("Listen=127.0.0.1:0\n");
    ASSERT_GT(port, 0) << bridge_->output();

    // 200 idle connections from 20 addresses, 20 senders of one byte a second from 20 more.
    std::vector<int> idle;
    // Ten connections per address stay below the sixteen that one address may hold, so none is
    // turned away for its number.
    for (int a = 0; a < 20; ++a)
        for (int i = 0; i < 10; ++i) idle.push_back(Connect(port, "127.0.2." + std::to_string(a)));
    std::vector<int> slow;
    for (int a = 0; a < 20; ++a) slow.push_back(Connect(port, "127.0.3." + std::to_string(a)));
    // Checked before the thread exists: a failed ASSERT returns from the test, and destroying a
    // thread that was not joined would terminate the process.
    for (const int fd : idle) ASSERT_GE(fd, 0);
    for (const int fd : slow) ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        // No blank line ever follows. After these bytes the thread sends 'a' without end, so the
        // header value grows and the request is never complete.
        const std::string head = "GET /metrics HTTP/1.1\r\nHost: slow\r\nX-Slow: ";
        for (std::size_t i = 0; !stop; ++i) {
            const char byte = i < head.size() ? head[i] : 'a';
            // MSG_DONTWAIT keeps one connection with a full buffer from holding up the other
            // nineteen.
            for (const int fd : slow) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // The second is slept in ten slices so that `stop` is noticed within about 100 ms.
            for (int t = 0; t < 10 && !stop; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Gives the bridge time to take the 220 connections and the slow senders time for their first
    // bytes before the scrapes begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    for (int i = 0; i < 20; ++i) {
        const std::string path = i % 2 == 0 ? "/metrics" : "/healthz";
        SCOPED_TRACE(path + " #" + std::to_string(i));
        const auto begin = Clock::now();
        const std::string answer = Request(port, Get(path), 1000);
        const auto took = Clock::now() - begin;
        EXPECT_LT(took, std::chrono::seconds(1));
        // Any status will do for /healthz, since the machine may not have reached data exchange
        // yet; /metrics must succeed regardless.
        if (path == "/metrics")
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        else
            EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // They were all taken and are held still: the limits admit them, and none blinds it.
    int open = 0;
    // This count holds only while the connections are younger than the ten-second idle limit. The
    // wait of 1.5 s and twenty rounds of 100 ms with quick answers come to about 3.5 s. Expected
    // are 200 idle and 20 slow ones.
    for (const int fd : idle) open += StillOpen(fd) ? 1 : 0;
    for (const int fd : slow) open += StillOpen(fd) ? 1 : 0;
    EXPECT_EQ(open, 220);
    stop = true;
    dribble.join();
    // Closed after the join, so the thread cannot send on a descriptor that has been closed or
    // given out again.
    for (const int fd : idle) ::close(fd);
    for (const int fd : slow) ::close(fd);
}

TEST_F(BridgeHttp, OneAddressHoldsAtMostSixteenConnectionsAndIdleAndSlowOnesAreClosed) {
    const int port = Start("Listen=127.0.0.1:0\n");
    ASSERT_GT(port, 0) << bridge_->output();
    std::vector<int> held;
    for (int i = 0; i < 17; ++i) held.push_back(Connect(port, "127.0.4.1"));
    // The seventeenth connects too: the system completes the handshake before the bridge can look
    // at the peer and close it.
    for (const int fd : held) ASSERT_GE(fd, 0);
    // The seventeenth is closed at once; a scrape from another address is answered.
    EXPECT_TRUE(ClosedWithin(held.back(), 3000));
    EXPECT_EQ(Request(port, Get("/metrics")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The bound i + 1 leaves out the last element, the refused one, so sixteen remain to be
    // counted.
    int open = 0;
    for (std::size_t i = 0; i + 1 < held.size(); ++i) open += StillOpen(held[i]) ? 1 : 0;
    EXPECT_EQ(open, 16);

    // A sender of one byte a second is closed too, once its head is late.
    const int slow = Connect(port, "127.0.4.2");
    ASSERT_GE(slow, 0);
    const auto begin = Clock::now();
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        // The head start has 43 bytes, so with the 100 that follow the sender could go on for
        // about 143 s, far beyond the limit under test, without ever ending the head.
        for (const char byte : std::string("GET /metrics HTTP/1.1\r\nHost: slow\r\nX-Slow: ") +
                                   std::string(100, 'a')) {
            // A failed send means that the bridge has closed the connection, and the thread ends
            // by itself.
            if (stop || ::send(slow, &byte, 1, MSG_NOSIGNAL) != 1) return;
            for (int t = 0; t < 10 && !stop; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Idle for ten seconds, each held one is closed; the slow one after fifteen.
    for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(ClosedWithin(held[i], 20000));
    // The sixteen must not be closed early. Five seconds is a loose lower bound, as they were
    // opened a little before `begin`.
    EXPECT_GT(Clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(ClosedWithin(slow, 20000));
    const auto took = Clock::now() - begin;
    // More than 12 s shows that the ten-second idle limit did not close this one, as its bytes
    // keep coming. Less than 25 s shows that those bytes do not postpone the limit on the whole
    // head.
    EXPECT_GT(took, std::chrono::seconds(12));
    EXPECT_LT(took, std::chrono::seconds(25));
    stop = true;
    dribble.join();
    for (const int fd : held) ::close(fd);
    ::close(slow);
}

TEST_F(BridgeHttp, HugeRequestsAreRefusedWithoutGrowingTheBridge) {
    const int port = Start("Listen=127.0.0.1:0\n");
    ASSERT_GT(port, 0) << bridge_->output();
    // Five scrapes first, so that memory which the bridge takes for its first answers is already
    // in the baseline.
    for (int i = 0; i < 5; ++i) Request(port, Get("/metrics"));
    const long before = ResidentKb(bridge_->pid());
    ASSERT_GT(before, 0);

    std::string headers = "GET /metrics HTTP/1.1\r\nHost: bridge\r\n";
    // Each line is 18 characters plus the digits of its number, about 2.3 MB in all.
    for (int i = 0; i < 100000; ++i) headers += "X-Header-" + std::to_string(i) + ": value\r\n";
    headers += "\r\n";
    // 10 * 1024 * 1024 is 10485760, or A00000 in hexadecimal, the chunk size that the chunked case
    // announces. Changing one means changing the other.
    const std::string body(10 * 1024 * 1024, 'b');
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;  // the answer's start; none: closed without one
    };
    // The two requests with a Content-Length differ in what is refused: a POST gets 405 for its
    // method although its body is also too large, while a GET gets as far as the size check and
    // gets 413.
    const std::vector<Case> cases = {
        {"100 000 headers", headers, "HTTP/1.1 431 "},
        {"a POST of 10 MB", "POST /metrics HTTP/1.1\r\nHost: bridge\r\n" + length + "\r\n" + body,
         "HTTP/1.1 405 "},
        {"a GET with 10 MB", "GET /metrics HTTP/1.1\r\nHost: bridge\r\n" + length + "\r\n" + body,
         "HTTP/1.1 413 "},
        {"a chunked GET of 10 MB",
         "GET /healthz HTTP/1.1\r\nHost: bridge\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("A00000\r\n") + body + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        // Sending and reading must run side by side. The bridge may answer and stop reading long
        // before 10 MB are through, and a single thread would then sit in send.
        std::thread sender([&] { SendAll(fd, c.request); });
        const std::string answer = ReadUntilClosed(fd, 10000);
        ::shutdown(fd, SHUT_RDWR);
        // The shutdown before the join wakes a sender still blocked in send. The close waits until
        // after it, so the descriptor is not reused under the thread.
        sender.join();
        ::close(fd);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
        // The baseline is the same for the four cases, so growth that adds up shows as well. The 5
        // MiB allowed are half of a body, so a bridge that kept one in memory would exceed them.
        const long now = ResidentKb(bridge_->pid());
        EXPECT_LT(std::labs(now - before), 5 * 1024) << before << " kB before, " << now << " kB";
    }
    EXPECT_EQ(Request(port, Get("/metrics")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(BridgeHttp, OnlyGetAndHeadOfTheTwoPathsAreAnswered) {
    const int port = Start("Listen=127.0.0.1:0\n");
    ASSERT_GT(port, 0) << bridge_->output();
    struct Case {
        std::string request;
        const char* status;  // the answer's start; "": closed without an answer
        const char* has;     // in the answer
    };
    // A query after the path is ignored, but a longer path is another path and gets 404. HTTP/1.1
    // requires a Host header, hence the 400 without it. Some rows do not ask for a close; if the
    // bridge kept such a connection, Request would return what had come after five seconds.
    const std::vector<Case> cases = {
        {Get("/metrics"), "HTTP/1.1 200 ", "\r\n\r\n# HELP ravonel_build_info "},
        {Get("/metrics?name=x"), "HTTP/1.1 200 ", "ravonel_build_info{version=\""},
        {Get("/healthz"), "HTTP/1.1 200 ", "\r\n\r\nok: 1 machines in data exchange\n"},
        {"HEAD /metrics HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"},
        {Get("/"), "HTTP/1.1 404 ", ""},
        {Get("/metrics/x"), "HTTP/1.1 404 ", ""},
        {"POST /metrics HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 ",
         "Allow: GET, HEAD\r\n"},
        {"DELETE /healthz HTTP/1.1\r\nHost: b\r\n\r\n", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", ""},
        {"GET /metrics FOO/1.1\r\n\r\n", "HTTP/1.1 400 ", ""},
        {"garbage\r\n\r\n", "", ""},  // closed without an answer
    };
    // The simulated machine reaches data exchange at once; wait for it.
    for (int i = 0; i < 100; ++i) {
        // Tries up to a hundred times and then goes on regardless; if the machine is still not
        // ready, the /healthz row below fails and shows the answer.
        if (Request(port, Get("/healthz")).rfind("HTTP/1.1 200 ", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        const std::string answer = Request(port, c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        // An empty `status` matches the start of any answer, so the check above proves nothing for
        // that row. An empty `has` is likewise found in every answer.
        if (*c.status == '\0') {
            EXPECT_EQ(answer, "");
        }
        EXPECT_NE(answer.find(c.has), std::string::npos) << answer;
        // HEAD carries the headers of the GET, the content type among them, but no body.
        if (c.request.rfind("HEAD", 0) == 0) {
            EXPECT_EQ(answer.find("# HELP"), std::string::npos);
        }
    }
    // A scraper's connection stays open for its next scrape.
    const int fd = Connect(port);
    // Without "Connection: close" HTTP/1.1 keeps the connection, and both requests go out together
    // before the first answer is read.
    const std::string keep = "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";
    SendAll(fd, keep + keep);
    std::string answers;
    // The first status line is at position 0, so a search from 1 finds the second. While that is
    // missing the inner find gives npos, from where the outer one finds nothing either, and the
    // loop reads on, for at most 50 times 100 ms.
    for (int i = 0; i < 50 && answers.find("ravonel_notify_to_plc_write_seconds_count",
                                           answers.find("HTTP/1.1 200", 1)) == std::string::npos;
         ++i)
        answers += ReadUntilClosed(fd, 100);
    ::close(fd);
    EXPECT_NE(answers.find("HTTP/1.1 200", 1), std::string::npos) << answers;
}

TEST_F(BridgeHttp, TlsAndLoginsAreAcceptedAndRefused) {
    const TestCertificates certs(work_.string());
    // One user per hash method, with a comment and a blank line between to be skipped.
    Write(work_ / "users", "# who may read the metrics\nalice:" + Hash("$2b$", "alice-secret") +
                               "\n\nbob:" + Hash("$y$", "bob-secret") +
                               "\ncarol:" + Hash("$6$", "carol-secret") + "\n");
    const std::string tls = "CertFile=" + certs.brokerCert + "\nKeyFile=" + certs.brokerKey + "\n";
    // A relative name, meaning the file next to bridge.ini.
    const std::string users = "UsersFile=users\n";
    struct Case {
        const char* what;
        std::string metrics;  // the [Metrics] keys besides Listen
        bool https;
        std::string ca;
        std::string login;  // user:password, or none
        int status;         // 0: no HTTP answer
    };
    // Cases with the same keys stand together, because a change of `metrics` starts a new bridge:
    // these sixteen need three. Alice returns after bob and carol to show that other logins in
    // between do not disturb hers.
    const std::vector<Case> cases = {
        {"TLS and login: alice (bcrypt)", tls + users, true, certs.ca, "alice:alice-secret", 200},
        {"TLS and login: bob (yescrypt)", tls + users, true, certs.ca, "bob:bob-secret", 200},
        {"TLS and login: carol (SHA-512)", tls + users, true, certs.ca, "carol:carol-secret", 200},
        {"TLS and login: alice again", tls + users, true, certs.ca, "alice:alice-secret", 200},
        {"TLS and login: a wrong password", tls + users, true, certs.ca, "alice:alice-secreT", 401},
        {"TLS and login: another user's password", tls + users, true, certs.ca, "alice:bob-secret",
         401},
        {"TLS and login: an unknown user", tls + users, true, certs.ca, "mallory:alice-secret",
         401},
        {"TLS and login: an empty password", tls + users, true, certs.ca, "alice:", 401},
        {"TLS and login: no login", tls + users, true, certs.ca, "", 401},
        {"TLS and login: a certificate of another authority", tls + users, true, certs.otherCa,
         "alice:alice-secret", 0},
        {"TLS and login: plain HTTP", tls + users, false, "", "alice:alice-secret", 0},
        {"login only: alice", users, false, "", "alice:alice-secret", 200},
        {"login only: a wrong password", users, false, "", "alice:wrong", 401},
        {"login only: no login", users, false, "", "", 401},
        {"TLS only: no login", tls, true, certs.ca, "", 200},
        {"TLS only: plain HTTP", tls, false, "", "", 0},
    };
    std::string running;
    int port = 0;
    std::string all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.metrics != running) {
            // The output is collected before Start() replaces the child, as it would be lost with
            // it.
            if (bridge_) all += bridge_->output();
            running = c.metrics;
            port = Start("Listen=127.0.0.1:0\n" + c.metrics);
            ASSERT_GT(port, 0) << bridge_->output();
        }
        const std::string p = std::to_string(port);
        std::vector<std::string> args = {"--resolve", "localhost:" + p + ":127.0.0.1"};
        if (c.https) args.insert(args.end(), {"--cacert", c.ca});
        if (!c.login.empty()) args.insert(args.end(), {"-u", c.login});
        args.push_back((c.https ? "https://localhost:" : "http://localhost:") + p + "/metrics");
        const Answer a = Curl(args);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 200) {
            EXPECT_NE(a.body.find("ravonel_build_info{"), std::string::npos);
        }
        // A refused login is asked for basic authentication.
        if (c.status == 401 && !c.https) {
            // Curl() keeps the status and body but not the headers, so the challenge is read over
            // a raw socket. That works without TLS only, hence the condition on https.
            const std::string refused = Request(port, Get("/metrics"));
            EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"ravonel-bridge\""),
                      std::string::npos)
                << refused;
        }
    }
    // No password reaches the bridge's output.
    all += bridge_->output();
    bridge_.reset();
    // Searches the output of all three bridges, for the valid passwords and for one that was
    // refused.
    for (const char* secret : {"alice-secret", "bob-secret", "carol-secret", "wrong"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(BridgeHttp, ListeningBeyondLoopbackWithoutTlsAndLoginIsWarnedAboutOnce) {
    const TestCertificates certs(work_.string());
    Write(work_ / "users", "alice:" + Hash("$2b$", "alice-secret") + "\n");
    const std::string tls = "CertFile=" + certs.brokerCert + "\nKeyFile=" + certs.brokerKey + "\n";
    const std::string users = "UsersFile=users\n";
    // Finds out whether this machine has an IPv6 loopback by binding to ::1 on a free port. Where
    // it has none, the two IPv6 cases are left out instead of failing.
    const bool v6 = [] {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }();
    struct Case {
        std::string metrics;
        bool warned;
    };
    // Any 127.x address counts as loopback. Beyond it, a users file or TLS alone still brings the
    // warning; both together silence it.
    std::vector<Case> cases = {
        {"Listen=127.0.0.1:0\n", false},    {"Listen=127.0.0.2:0\n", false},
        {"Listen=0.0.0.0:0\n", true},       {"Listen=0.0.0.0:0\n" + users, true},
        {"Listen=0.0.0.0:0\n" + tls, true}, {"Listen=0.0.0.0:0\n" + tls + users, false},
    };
    if (v6) cases.insert(cases.end(), {{"Listen=[::1]:0\n", false}, {"Listen=[::]:0\n", true}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metrics);
        ASSERT_GT(Start(c.metrics), 0) << bridge_->output();
        // Start() has already seen the "ready: " line, which follows the warning, so a warning
        // missing here was not just late.
        const std::string out = bridge_->output();
        const auto first = out.find(kWarning);
        EXPECT_EQ(first != std::string::npos, c.warned) << out;
        if (first != std::string::npos) {
            // Searching from one past the first match finds a repetition.
            EXPECT_EQ(out.find(kWarning, first + 1), std::string::npos) << out;
        }
        // Ended here, so the next Start() does not overlap with this bridge.
        bridge_.reset();
    }
}

// An address that cannot be listened on ends the bridge with status 2 and the system's
// reason, naming the file, the section and the key; so does a [Metrics] file it cannot use.
TEST_F(BridgeHttp, WhatCannotBeServedEndsTheBridgeWithStatusTwo) {
    // Keeps its port occupied until the end of the test, so it must outlive the cases that expect
    // "Address already in use".
    const ravonel::test::LoopbackListener taken;
    ASSERT_TRUE(taken.ok());
    const std::string port = std::to_string(taken.port());
    const std::string file = (work_ / "bridge.ini").string();
    struct Case {
        std::string bridge;   // [Bridge] keys besides Machines
        std::string metrics;  // [Metrics] keys
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"", "Listen=127.0.0.1:" + port + "\n",
         file + ", section [Metrics], key Listen: cannot listen on 127.0.0.1:" + port +
             ": Address already in use"},
        {"Listen=127.0.0.1:" + port + "\n", "",
         file + ", section [Bridge], key Listen: cannot listen on 127.0.0.1:" + port +
             ": Address already in use"},
        {"", "Listen=192.0.2.1:0\n",
         file + ", section [Metrics], key Listen: cannot listen on 192.0.2.1:0: Cannot assign "
                "requested address"},
        {"", "Listen=no-such-host.invalid:0\n",
         file + ", section [Metrics], key Listen: cannot listen on no-such-host.invalid:0: "},
        {"", "UsersFile=none\n",
         file + ", section [Metrics], key UsersFile: " + (work_ / "none").string() +
             ": the file is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        // Written by hand, because Start() has no place for [Bridge] keys and waits for a port
        // that these runs never announce.
        Write(work_ / "bridge.ini", "[Bridge]\nMachines=S1\n" + c.bridge + "[Metrics]\n" +
                                        c.metrics +
                                        "[Machine S1]\nNumber=4\nDesignation=S1\nFolder=S1\n");
        Child run({RAVONEL_BRIDGE, "--config", file});
        const auto status = run.wait(10000);
        // Takes in the lines still on their way after the exit, so that output() is complete for
        // the checks below.
        while (run.line(200)) {
        }
        ASSERT_TRUE(status) << run.output();
        EXPECT_EQ(*status, 2) << run.output();
        EXPECT_NE(run.output().find("ravonel-bridge: " + c.expect), std::string::npos)
            << run.output();
        // This is the text that Start() waits for; its absence shows that the bridge did not
        // announce the endpoint before giving up.
        EXPECT_EQ(run.output().find("metrics http"), std::string::npos) << run.output();
        EXPECT_FALSE(fs::exists(work_ / "S1" / "Ravonel-S1_4.log"));  // no control started
    }
}

}  // namespace
