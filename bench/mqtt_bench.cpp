// A record published on the broker until the data server's Notify has run on the host's
// thread and the record is read: publish (QoS 1, retained) by another client, delivery
// to the subscribed bridge, hand-over through the host's event queue, ReadItem of the
// newest value. End to end over loopback with a broker of its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "Broker.h"
#include "MqttServer.h"

namespace {

using namespace ravonel;
using namespace ravonel::mqtt;

Variant Record(std::int16_t counter) {
    Variant v = Variant::Array(VarType::I2, 0, 39);
    for (std::int32_t i = 0; i <= 39; ++i) v.set(i, Variant::I2(static_cast<std::int16_t>(i)));
    v.set(0, Variant::I2(counter));
    return v;
}

void BM_MqttNotifyToRead(benchmark::State& state) {
    std::unique_ptr<testing::Broker> broker;
    try {
        broker = std::make_unique<testing::Broker>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const std::string path = "M1_Ravonel_2\\Data_ToPlc";
    testing::PumpQueue hostQueue;
    testing::PumpQueue peerQueue;
    MqttServerFactory bridge(broker->settings("bridge"), hostQueue);
    MqttServerFactory peer(broker->settings("peer"), peerQueue);
    auto in = bridge.CreateDataAccess();
    auto out = peer.CreateDataAccess();
    int notified = 0;
    try {
        in->Connect();
        out->Connect();
        in->SetNotifySink([&](const std::string&) { ++notified; });
        in->RegisterItem(path);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::int16_t counter = 0;
    for (auto _ : state) {
        notified = 0;
        out->SetValueWithTimeout(path, 3, Record(++counter));
        while (notified == 0)
            if (hostQueue.pumpWithin(std::chrono::seconds(5)) == 0) {
                state.SkipWithError("no notification within 5 s");
                return;
            }
        // The newest value may still be on its way when an older notification ran.
        while (in->ReadItem(path, 3).at(0).toI2() != counter) hostQueue.pump();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MqttNotifyToRead)->Unit(benchmark::kMicrosecond);

}  // namespace
