// The simulated machine: an in-process data server and PLC, shared by every control of
// the host. It is the component factory the controls are bound to (three server objects,
// the application-wide PLC access, the error-message service, the path component), and
// it keeps the server's items and status word and the PLC's variables as tagged values.
//
// Every call a control makes is traced as one line (see Trace):
//   server create first|status|access      server release first|status|access
//   server Start   server Connect   server RegisterItem "PATH"   server UnregisterItem "PATH"
//   server ErrorStatus "KEY" T -> WORD     server ReadItem "PATH" T -> VALUE
//   server ValueWithTimeout "PATH" T = VALUE
//   plc create   plc ReadVariable "NAME" -> VALUE   plc WriteVariable "NAME" VALUE
//   report N "DESCRIPTION" "SOURCE" "TEXT" first=true|false
// A failing call prints its line with " -> error N" in place of its result. Planned
// failures raise error 440 "simulated failure: OP" from "SimServer" or "SimPlc".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Trace.h"
#include "outside/Components.h"
#include "outside/Variant.h"

namespace ravonel::sim {

inline constexpr std::int32_t kSimError = 440;
inline constexpr const char* kSimServer = "SimServer";
inline constexpr const char* kSimPlc = "SimPlc";

// The server operations that can be made to fail, by their scenario names.
enum class ServerOp {
    CreateFirst,   // create-first
    CreateStatus,  // create-status
    Start,         // start
    CreateAccess,  // create-access
    Connect,       // connect
    Register,      // register
    Unregister,    // unregister
    Status,        // status
    Read,          // read
    Write,         // write
};
const char* ServerOpName(ServerOp op);
std::optional<ServerOp> ParseServerOp(std::string_view name);

// How many of the next calls fail: a count, kAlways, or 0 for none.
inline constexpr int kAlways = -1;

class SimDataAccess;

// The machine must outlive the controls bound to it (their server objects and the PLC
// access refer to it); the error-message service, which the control module keeps for
// its whole life, falls silent when the machine is gone.
class Machine : public Components {
  public:
    explicit Machine(Trace& trace);
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Trace& trace() { return trace_; }

    // ---- data server ----
    // The value under PATH; an item never set holds Empty. Setting raises no Notify.
    void setItem(const std::string& path, const Variant& value);
    Variant item(const std::string& path) const;
    // What ErrorStatus answers from now on (at start the 16-bit integer 1). A word given
    // as a plain number prints as a plain number in the status line.
    void setStatusWord(const Variant& word, bool plain = true);
    const Variant& statusWord() const { return status_; }
    // An unreachable server fails every server operation (creation included) with 440.
    void setReachable(bool reachable) { reachable_ = reachable; }
    bool reachable() const { return reachable_; }
    // Raises Notify(PATH) on every living data access object that registered PATH, in the
    // order of their creation; false when none did (nothing is delivered then).
    bool notify(const std::string& path);
    // The paths registered on living data access objects, without repeats.
    std::vector<std::string> registeredItems() const;
    // The next `count` calls of `op` fail (kAlways: every call; 0: none from now).
    void failServer(ServerOp op, int count);

    // ---- PLC ----
    void setPlc(const std::string& name, const Variant& value);
    Variant plc(const std::string& name) const;  // Empty when never set
    void failPlcRead(const std::string& name, int count);
    void failPlcWrite(const std::string& name, int count);

    // Called after a control has written a PLC variable or a server item (successfully).
    std::function<void(const std::string& name, const Variant& value)> onPlcWrite;
    std::function<void(const std::string& path, const Variant& value)> onItemWrite;

    // ---- Components ----
    std::shared_ptr<ServerObject> CreateServerObject() override;
    std::shared_ptr<StatusObject> CreateStatusObject() override;
    std::shared_ptr<DataAccess> CreateDataAccess() override;
    std::shared_ptr<PlcAccess> CreatePlcAccess() override;
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override;
    std::shared_ptr<PathComponent> CreatePathComponent() override;

    // ---- used by the simulated objects ----
    // Counts one call of `op`; raises the simulated failure when one is due.
    void checkServer(ServerOp op);
    void checkPlc(bool write, const std::string& name);
    // Lines of the objects, each traced under the control that made the object, or under
    // the running control when that one is known.
    void traceCall(const std::string& text);

  private:
    friend class SimDataAccess;
    struct Countdown {
        int left = 0;  // kAlways or a count
        bool due();
    };
    Trace& trace_;
    std::map<std::string, Variant> items_;
    Variant status_ = Variant::I2(1);
    bool statusPlain_ = true;
    bool reachable_ = true;
    std::map<std::string, Variant> plc_;
    std::map<ServerOp, Countdown> serverFaults_;
    std::map<std::string, Countdown> plcReadFaults_;
    std::map<std::string, Countdown> plcWriteFaults_;
    std::vector<std::weak_ptr<SimDataAccess>> accesses_;
    std::shared_ptr<Machine*> link_;  // cut when the machine goes
};

}  // namespace ravonel::sim
