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
        const char* name;
        BrokerOptions broker;
        std::function<void(MqttSettings&)> change;
        std::int32_t error, report;
        std::vector<std::string> says;  // each in the report
        // A broker refusing the bridge's certificate closes right after its alert, and the
        // close may overtake it: then the report says this instead.
        std::vector<std::string> orElse = {};
    };
    const std::vector<std::string> kCloseOvertookAlert = {
        "TLS: the broker ended the connection during or right after the handshake",
        "(CertFile, KeyFile)"};
    const Case cases[] = {
        {"another authority",
         {{}, &certs(), false},
         [&](MqttSettings& s) { s.caFile = certs().otherCa; },
         error::kConnection,
         error::kTls,
         // OpenSSL's reason, as "self-signed certificate in certificate chain"
         {"TLS: the broker's certificate is not trusted (", "certificate", "CaFile"}},
        {"an address the certificate does not name",
         {{}, &certs(), false},
         [](MqttSettings& s) { s.host = "127.0.0.1"; },
         error::kConnection,
         error::kTls,
         {"does not name the host \"127.0.0.1\"", "IP address mismatch"}},
        {"the broker's certificate expired",
         {{}, &certs(), false, true},
         [](MqttSettings&) {},
         error::kConnection,
         error::kTls,
         {"not valid now (certificate has expired)"}},
        {"no client certificate",
         {{}, &certs(), true},
         [](MqttSettings&) {},
         error::kConnection,
         error::kTls,
         {"asks for a client certificate (CertFile, KeyFile)", "certificate required"},
         kCloseOvertookAlert},
        {"the client certificate expired",
         {{}, &certs(), true},
         [&](MqttSettings& s) {
             s.certFile = certs().expiredClientCert;
             s.keyFile = certs().expiredClientKey;
         },
         error::kConnection,
         error::kTls,
         {"refused the bridge's certificate: it has expired", "certificate expired"},
         kCloseOvertookAlert},
        {"a wrong password",
         {{{"bridge", kPassword}}, &certs(), false},
         [](MqttSettings& s) {
             s.userName = "bridge";
             s.password = "not the password";
         },
         error::kRefused,
         error::kRefused,
         {"refused the login of user \"bridge\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker(c.broker);
        MqttSettings settings = broker.settings();
        settings.connectTimeoutSeconds = 10;
        c.change(settings);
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
            const auto saysAll = [&](const std::vector<std::string>& texts) {
                for (const auto& text : texts)
                    if (!Has(said, text)) return false;
                return !texts.empty();
            };
            return said.rfind(where + ": ", 0) == 0 && (saysAll(c.says) || saysAll(c.orElse));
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
