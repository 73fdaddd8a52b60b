// A test suite whose brokers and clients use one set of certificates, made once for the
// suite in a temporary folder of its own, and a first connection that must carry data.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Broker.h"
#include "Helpers.h"
#include "MqttServer.h"

namespace ravonel::mqtt::testing {

class CertificateSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/ravonel-certs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        certificates_.emplace(folder_);
    }
    static void TearDownTestSuite() {
        certificates_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    static const TestCertificates& certs() { return *certificates_; }

    // The error number of a first connection with these settings, and its description; a
    // connection that stands carries a record both ways.
    static std::int32_t ConnectOnce(const MqttSettings& settings, std::string* description) {
        PumpQueue queue;
        MqttServerFactory factory(settings, queue, &queue);
        auto access = factory.CreateDataAccess();
        const auto number = ErrorOf([&] { access->Connect(); }, description);
        if (number == 0) {
            access->SetValueWithTimeout(kFromPlc, 3, Record(4));
            EXPECT_EQ(access->ReadItem(kFromPlc, 3), Record(4));
        }
        return number;
    }

    // A TLS handshake that the broker or the bridge refuses, and what the failure's reason
    // says: each of `says` or, since a broker refusing the bridge's certificate closes
    // right after its alert and the close may overtake the alert, each of `orElse`.
    struct Refusal {
        const char* name;
        BrokerOptions broker;
        std::function<void(MqttSettings&)> change;
        std::vector<std::string> says;
        std::vector<std::string> orElse = {};
    };
    static std::vector<Refusal> HandshakeRefusals() {
        const std::vector<std::string> closeOvertookAlert = {
            "the broker ended the connection during or right after the handshake",
            "(CertFile, KeyFile)"};
        return {
            {"another authority",
             {{}, &certs(), false},
             [](MqttSettings& s) { s.caFile = certs().otherCa; },
             // OpenSSL's reason, as "self-signed certificate in certificate chain"
             {"TLS: the broker's certificate is not trusted (", "certificate", "CaFile"}},
            {"an address the certificate does not name",
             {{}, &certs(), false},
             [](MqttSettings& s) { s.host = "127.0.0.1"; },
             {"does not name the host \"127.0.0.1\"", "IP address mismatch"}},
            {"the broker's certificate expired",
             {{}, &certs(), false, true},
             [](MqttSettings&) {},
             {"not valid now (certificate has expired)"}},
            {"no client certificate",
             {{}, &certs(), true},
             [](MqttSettings&) {},
             {"asks for a client certificate (CertFile, KeyFile)", "certificate required"},
             closeOvertookAlert},
            {"the client certificate expired",
             {{}, &certs(), true},
             [](MqttSettings& s) {
                 s.certFile = certs().expiredClientCert;
                 s.keyFile = certs().expiredClientKey;
             },
             {"refused the bridge's certificate: it has expired", "certificate expired"},
             closeOvertookAlert},
        };
    }
    // Whether `said` gives the refusal's reason.
    static bool Tells(const std::string& said, const Refusal& r) {
        const auto saysAll = [&](const std::vector<std::string>& texts) {
            for (const auto& text : texts)
                if (!Has(said, text)) return false;
            return !texts.empty();
        };
        return saysAll(r.says) || saysAll(r.orElse);
    }

  private:
    static inline std::string folder_;
    static inline std::optional<TestCertificates> certificates_;
};

}  // namespace ravonel::mqtt::testing
