// What the broker tests share: the item paths of one control, a record, and small waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "MqttError.h"
#include "outside/Error.h"
#include "outside/Server.h"
#include "support/ErrorOf.h"

namespace ravonel::mqtt {
namespace {

using namespace std::chrono_literals;

const std::string kToPlc = "M1_Ravonel_2\\Data_ToPlc";
const std::string kToPlcTopic = "plant/line1/M1_Ravonel_2/Data_ToPlc";
const std::string kFromPlc = "M1_Ravonel_2\\Data_FromPlc";
const std::string kFromPlcTopic = "plant/line1/M1_Ravonel_2/Data_FromPlc";

inline Variant Record(std::int16_t counter) {
    Variant v = Variant::Array(VarType::I2, 0, 39);
    v.set(0, Variant::I2(counter));
    v.set(39, Variant::I2(-7));
    return v;
}

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The error number a call raises (0 when none); every failure comes from the server.
inline std::int32_t ErrorOf(const std::function<void()>& call, std::string* description = nullptr) {
    return ravonel::test::ErrorOf(call, description, kSource);
}

// Notifications as the host sees them, with the thread each one came on.
struct Notes {
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    NotifySink sink() {
        return [this](const std::string& name) {
            names.push_back(name);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

// The host's report path as a test sees it: every report, with the thread it came on.
struct ReportLog : adapters::ComponentReports {
    struct Entry {
        std::int32_t number = 0;
        std::string description, source, procedure;
        std::thread::id thread;
    };
    void report(std::int32_t number, const std::string& description, const std::string& source,
                const std::string& procedure) override {
        entries.push_back({number, description, source, procedure, std::this_thread::get_id()});
    }
    int count(std::int32_t number) const {
        int n = 0;
        for (const auto& e : entries) n += e.number == number ? 1 : 0;
        return n;
    }
    // The newest report of the number; an empty entry when there is none.
    Entry last(std::int32_t number) const {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->number == number) return *it;
        return {};
    }
    std::vector<Entry> entries;
};

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace
}  // namespace ravonel::mqtt
