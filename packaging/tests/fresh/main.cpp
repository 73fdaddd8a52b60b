// Uses a piece of each component, so that each static library is linked for real, and
// prints what they answered: "shown 2 1883 1 4".
#include <QApplication>
#include <cstdio>

#include "Language.h"
#include "Machine.h"
#include "MqttSettings.h"
#include "TagFile.h"
#include "Trace.h"
#include "outside/Variant.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ravonel::panel::IndexLabel label;
    label.display("shown");
    ravonel::sim::Trace trace;
    ravonel::sim::Machine machine(trace);
    const auto brokers = ravonel::mqtt::ParseBrokerList("a:1884,b", 1883);
    const auto tags = ravonel::modbus::ParseTagFile("Ch1.M1_x 0 i2\n", "fresh.tags");
    const int four = ravonel::Variant::I2(4).toI4();
    std::printf("%s %zu %d %zu %d\n", label.shown().c_str(), brokers.size(), brokers[1].port,
                tags.size(), four);
    return 0;
}
