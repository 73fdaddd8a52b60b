// The broker connection over TLS against a broker with an authority made for the test:
// a good chain connects, a wrong authority, a wrong host name or a missing client
// certificate is refused with a clear error, and a refused login says so. No message
// shows the password.
#include <gtest/gtest.h>

#include <memory>

#include "Broker.h"
#include "CertificateSuite.h"
#include "Helpers.h"
#include "JsonValue.h"

namespace ravonel::mqtt {
namespace {

using testing::Broker;
using testing::BrokerOptions;
using testing::PumpQueue;

const char* const kPassword = "tls horse battery";

class Tls : public testing::CertificateSuite {
  protected:
    // The error number of a first connection with these settings, and its description.
    static std::int32_t connect(MqttSettings settings, std::string* description) {
        // A handshake may take its time on a busy machine.
        settings.connectTimeoutSeconds = 10;
        return ConnectOnce(settings, description);
    }
};

TEST_F(Tls, AGoodChainConnectsAndAnyOtherIsRefusedWithAClearError) {
    Broker broker(BrokerOptions{{}, &certs(), false});
    struct Case {
        const char* name;
        std::function<void(MqttSettings&)> change;
        std::int32_t error;
        std::vector<const char*> says;  // each in the description
    };
    const Case cases[] = {
        {"the broker's authority and host name", [](MqttSettings&) {}, 0, {}},
        {"another authority",
         [&](MqttSettings& s) { s.caFile = certs().otherCa; },
         error::kConnection,
         {"TLS", "not trusted", "CaFile"}},
        {"an address the certificate does not name",
         [](MqttSettings& s) { s.host = "127.0.0.1"; },
         error::kConnection,
         {"TLS", "does not name the host \"127.0.0.1\""}},
        {"no TLS at all",
         [](MqttSettings& s) { s.caFile.clear(); },
         error::kConnection,
         {"without an answer", "CaFile"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttSettings settings = broker.settings();
        c.change(settings);
        std::string description;
        EXPECT_EQ(connect(settings, &description), c.error) << description;
        for (const char* text : c.says)
            EXPECT_NE(description.find(text), std::string::npos) << description;
    }
}

TEST_F(Tls, ABrokerThatAsksForAClientCertificateAdmitsOnlyOneOfItsAuthority) {
    Broker broker(BrokerOptions{{}, &certs(), true});
    MqttSettings settings = broker.settings();
    std::string description;
    EXPECT_EQ(connect(settings, &description), error::kConnection);
    // The broker's close right after its alert may overtake the alert (see below).
    EXPECT_TRUE(description.find("asks for a client certificate") != std::string::npos ||
                description.find("ended the connection during or right after the handshake") !=
                    std::string::npos)
        << description;
    settings.certFile = certs().clientCert;
    settings.keyFile = certs().clientKey;
    EXPECT_EQ(connect(settings, &description), 0) << description;
}

TEST_F(Tls, ARefusedLoginSaysSoAndNeverShowsThePassword) {
    Broker broker(BrokerOptions{{{"bridge", kPassword}}, &certs(), false});
    MqttSettings settings = broker.settings();
    settings.userName = "bridge";
    settings.password = kPassword;
    std::string description;
    EXPECT_EQ(connect(settings, &description), 0) << description;
    settings.password = "not the password";
    EXPECT_EQ(connect(settings, &description), error::kRefused);
    EXPECT_NE(description.find("refused the login"), std::string::npos) << description;
    EXPECT_EQ(description.find("not the password"), std::string::npos) << description;
    EXPECT_EQ(description.find(kPassword), std::string::npos) << description;
}

// Each refusal reaches the host's report path once, with its number and its reason
// (OpenSSL's own for a handshake), naming the broker, however often the control tries
// again; the control's own error stays what it was.
TEST_F(Tls, EachRefusalIsReportedOnceWithItsReasonAndTheBroker) {
    struct Case {
        Refusal refusal;
        std::int32_t error, report;
    };
    std::vector<Case> cases;
    for (auto& r : HandshakeRefusals())
        cases.push_back({std::move(r), error::kConnection, error::kTls});
    cases.push_back({{"a wrong password",
                      {{{"bridge", kPassword}}, &certs(), false},
                      [](MqttSettings& s) {
                          s.userName = "bridge";
                          s.password = "not the password";
                      },
                      {"refused the login of user \"bridge\""}},
                     error::kRefused,
                     error::kRefused});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal.name);
        Broker broker(c.refusal.broker);
        MqttSettings settings = broker.settings();
        settings.connectTimeoutSeconds = 10;
        c.refusal.change(settings);
        const std::string where = "broker " + settings.host + ":" + std::to_string(broker.port());
        PumpQueue queue;
        ReportLog reports;
        MqttServerFactory factory(settings, queue, &queue);
        factory.setReports(&reports);
        auto access = factory.CreateDataAccess();
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string description;
            EXPECT_EQ(ErrorOf([&] { access->Connect(); }, &description), c.error) << description;
            EXPECT_NE(description.find(where), std::string::npos) << description;
            queue.pump();
        }
        EXPECT_EQ(reports.count(c.report), 1);
        EXPECT_EQ(reports.entries.size(), 1u);
        const auto report = reports.last(c.report);
        EXPECT_EQ(report.source, kSource);
        EXPECT_EQ(report.procedure, "Connection");
        EXPECT_EQ(report.thread, std::this_thread::get_id());
        // Which of the two forms a refusal takes may differ from attempt to
        // attempt, so the link's newest error is held to the same rule as
        // the one report rather than to its text.
        const auto tellsTheReason = [&](const std::string& said) {
            return said.rfind(where + ": ", 0) == 0 && Tells(said, c.refusal);
        };
        EXPECT_TRUE(tellsTheReason(report.description)) << report.description;
        EXPECT_FALSE(Has(report.description, "not the password"));
        EXPECT_FALSE(Has(report.description, kPassword));
        const auto link = factory.link();
        EXPECT_FALSE(link.up);
        EXPECT_EQ(link.lastErrorNumber, c.report);
        EXPECT_NE(link.failingSince, 0);
        EXPECT_TRUE(tellsTheReason(link.lastError)) << link.lastError;
    }
}

}  // namespace
}  // namespace ravonel::mqtt
