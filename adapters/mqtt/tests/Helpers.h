// What the broker tests share: the item paths of one control, a record, and small waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
inline std::int32_t ErrorOf(const std::function<void()>& call,
                            std::string* description = nullptr) {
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

}  // namespace
}  // namespace ravonel::mqtt
