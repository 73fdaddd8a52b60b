// The broker connection when the process holds many descriptors, as a bridge of a few
// hundred machines does: its socket and the client's own are numbered above select()'s
// limit (FD_SETSIZE, 1024), and the connection connects all the same, plain and over TLS,
// a pending connect ends in its time-out, and a refused handshake keeps its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Broker.h"
#include "CertificateSuite.h"
#include "Helpers.h"
#include "support/Loopback.h"

namespace ravonel::mqtt {
namespace {

using testing::Broker;
using testing::BrokerOptions;
using testing::PumpQueue;

constexpr int kHeldUpTo = 1100;

// Holds every free descriptor up to kHeldUpTo (raising the soft limit when it is lower),
// so that what the test opens next is numbered above select()'s limit; closed at the end.
class HeldDescriptors {
  public:
    HeldDescriptors() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        const rlim_t wanted = kHeldUpTo + 200;
        if (limit.rlim_cur < wanted) {
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return;
            limit.rlim_cur = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        }
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
            if (fd >= kHeldUpTo) break;
        }
    }
    ~HeldDescriptors() {
        for (const int fd : held_) ::close(fd);
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

    // The next descriptor opened is numbered above select()'s limit.
    bool holding() const { return !held_.empty() && held_.back() >= kHeldUpTo; }

  private:
    std::vector<int> held_;
};

class BrokerDescriptors : public testing::CertificateSuite {
  protected:
    // The error number of a first connection with these settings while the low
    // descriptors are held, and its description; a connection carries data both ways.
    static std::int32_t connect(const MqttSettings& settings, std::string* description) {
        HeldDescriptors held;
        if (!held.holding()) {
            *description = "the test cannot hold descriptors up to " + std::to_string(kHeldUpTo);
            ADD_FAILURE() << *description;
            return -1;
        }
        return ConnectOnce(settings, description);
    }
    // The same against a broker of its own with `options`, the settings changed by `change`.
    static std::int32_t connect(const BrokerOptions& options,
                                const std::function<void(MqttSettings&)>& change,
                                std::string* description) {
        Broker broker(options);
        MqttSettings settings = broker.settings();
        settings.connectTimeoutSeconds = 10;
        change(settings);
        return connect(settings, description);
    }
};

static_assert(kHeldUpTo > FD_SETSIZE);

TEST_F(BrokerDescriptors, PlainAndTlsConnectAboveTheSelectLimit) {
    struct Case {
        const char* name;
        BrokerOptions broker;
        std::function<void(MqttSettings&)> change;
    };
    const Case cases[] = {
        {"plain", {}, [](MqttSettings&) {}},
        {"TLS", {{}, &certs(), false}, [](MqttSettings&) {}},
        {"TLS with a client certificate",
         {{}, &certs(), true},
         [&](MqttSettings& s) {
             s.certFile = certs().clientCert;
             s.keyFile = certs().clientKey;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string description;
        EXPECT_EQ(connect(c.broker, c.change, &description), 0) << description;
    }
}

TEST_F(BrokerDescriptors, ARefusedHandshakeKeepsItsReasonAboveTheSelectLimit) {
    auto cases = HandshakeRefusals();
    cases.push_back({"no TLS at all",
                     {{}, &certs(), false},
                     [](MqttSettings& s) { s.caFile.clear(); },
                     {"without an answer", "CaFile"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string description;
        EXPECT_EQ(connect(c.broker, c.change, &description), error::kConnection) << description;
        EXPECT_TRUE(Tells(description, c)) << description;
    }
}

// A listener whose queue of connections is full answers no new one: a connect to it stays
// pending.
TEST_F(BrokerDescriptors, AConnectThatStaysPendingEndsInItsTimeOutAboveTheSelectLimit) {
    const test::LoopbackListener listener(0);
    ASSERT_TRUE(listener.ok());
    sockaddr_in address = listener.address();
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    MqttSettings settings;
    settings.clientId = "bridge";
    settings.topicPrefix = "plant/line1";
    settings.host = "127.0.0.1";
    settings.port = listener.port();
    settings.connectTimeoutSeconds = 2;
    std::string description;
    EXPECT_EQ(connect(settings, &description), error::kTimeout) << description;
    EXPECT_TRUE(Has(description, "no answer within 2 s")) << description;
    for (const int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace ravonel::mqtt
