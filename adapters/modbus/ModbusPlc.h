// The PLC variable access over Modbus TCP: each variable is a run of holding registers
// of a PLC channel, found by its full name in the channel's tag file.
//
// The channel is the name's prefix before its first "." ("Ch1"). Each channel has its
// own server, unit id, response time-out, word order for 32-bit values and tag file. Its
// connection opens on the first use and, after a failure, closes and opens again on the
// next use; a request that finds a kept connection closed by the server goes once more
// over a new one. Requests are synchronous on the caller's thread: each request, from
// opening the connection to the last byte of its answer, ends within the channel's
// response time-out. An answer whose transaction id, unit id or form does not fit the
// request fails the request and the connection is opened anew. After a time-out the
// channel sends nothing for a second and fails every call at once meanwhile, so a server
// that stopped answering costs at most one time-out a second.
//
// The access records on its LinkMonitor every request that got an answer (a Modbus
// exception answer included: the PLC answered) and every request that did not, and
// reports the change once: kNotAnswering when its PLC stops answering, kAnswering when it
// answers again.
//
// Within a tick the host marks (TickMarks), the first read of a channel reads in one
// request the span of registers the previous tick read on that channel, and the tick's
// later reads within that span are answered from it, until a write on the channel or the
// tick's end. The read of that span may be sent ahead of the tick (readAhead), its answer
// then taken by the tick's first read of the channel; the rule in full is in README.md.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Registers.h"
#include "TagFile.h"
#include "outside/Tick.h"
#include "outside/Error.h"
#include "outside/Plc.h"

namespace ravonel::adapters {
class LinkMonitor;       // Link.h
class ComponentReports;  // Link.h
}  // namespace ravonel::adapters

namespace ravonel::modbus {

// The component name and the error numbers of the Modbus PLC access. A value of the
// wrong shape raises type mismatch (13), a value that does not convert raises 6 or 13.
inline constexpr const char* kSource = "ModbusPlc";
namespace error {
inline constexpr std::int32_t kUnknownVariable = 461;  // no such variable in the tag files
inline constexpr std::int32_t kConnection = 462;       // refused, unreachable or broken connection
inline constexpr std::int32_t kTimeout = 463;          // no answer within the response time-out
inline constexpr std::int32_t kException = 464;     // the server answered with a Modbus exception
inline constexpr std::int32_t kProtocol = 465;      // an answer that does not fit the request
inline constexpr std::int32_t kNotAnswering = 466;  // the PLC stopped answering (reported once)
inline constexpr std::int32_t kAnswering = 467;     // the PLC answers again (reported once)
// Every number the Modbus PLC access can raise or report.
inline constexpr std::array<std::int32_t, 7> kReportNumbers = {
    kUnknownVariable, kConnection, kTimeout, kException, kProtocol, kNotAnswering, kAnswering};
}  // namespace error

// The protocol's limits of one request, in registers.
inline constexpr int kMaxReadRegisters = 125;
inline constexpr int kMaxWriteRegisters = 123;

struct ChannelSettings {
    std::string name;  // "Ch1"
    std::string host;
    int port = 502;
    int unitId = 1;
    int responseTimeoutMs = 1000;
    WordOrder wordOrder = WordOrder::HighFirst;
    std::string tagFile;  // where the tags came from; named in messages
    TagTable tags;
};

class ModbusPlc : public PlcAccess, public TickMarks {
  public:
    // `link` records how the PLC answers (a monitor of its own when null); `reports`
    // receives the reports of its changes (none when null) and must outlive the access.
    explicit ModbusPlc(std::vector<ChannelSettings> channels,
                       std::shared_ptr<adapters::LinkMonitor> link = nullptr,
                       adapters::ComponentReports* reports = nullptr);
    ~ModbusPlc() override;
    ModbusPlc(const ModbusPlc&) = delete;
    ModbusPlc& operator=(const ModbusPlc&) = delete;

    // Converts the value to the variable's type and writes it. An array longer than one
    // request allows goes out in several requests, the last part first, so that the
    // leading elements, which carry an order record's counter, arrive after the rest.
    std::int16_t WriteVariable(const std::string& name, const Variant& value) override;
    // The variable's value: a single value of its type, or an array with bounds 0 to
    // count - 1.
    Variant ReadVariable(const std::string& name) override;

    void readAhead() override;
    void beginTick() override;
    void endTick() override;

  private:
    struct Channel;
    struct Found {
        Channel& channel;
        const Tag& tag;
    };
    Found Find(const std::string& name);
    // Reads in one request the span of registers the channel's previous tick read, held
    // for the rest of the tick; false when the server refused it with an exception answer
    // (the variable's read then goes alone). Raises the error of the read of `name`.
    bool ReadSpan(Channel& channel, const std::string& name);
    // Runs the requests of one call over the channel and records their outcome.
    template <class Requests>
    void Watched(Channel& channel, const char* procedure, Requests requests);
    void Answered(Channel& channel, const char* procedure);
    void Failed(Channel& channel, const Error& error, const char* procedure);
    void Report(std::int32_t number, const std::string& text, const char* procedure);

    std::vector<std::unique_ptr<Channel>> channels_;
    std::shared_ptr<adapters::LinkMonitor> link_;
    adapters::ComponentReports* reports_;
    bool inTick_ = false;
};

}  // namespace ravonel::modbus
