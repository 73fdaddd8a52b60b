// A test suite whose brokers and clients use one set of certificates, made once for the
// suite in a temporary folder of its own, and a first connection that must carry data.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

  private:
    static inline std::string folder_;
    static inline std::optional<TestCertificates> certificates_;
};

}  // namespace ravonel::mqtt::testing
