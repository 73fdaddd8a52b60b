/*
 * Simulates the data server and the PLC behind the controls' component interfaces. The Create
 * functions hand out small objects that refer back to the machine, which keeps the items,
 * variables, status word and planned failures. Server and PLC operations first pass checkServer or
 * checkPlc, then touch the stored values, then trace their line, and a write ends by calling its
 * hook. A failed check traces the error and leaves values and hooks alone. Notify travels the
 * other way, from the machine to the sinks of the living data access objects, which it holds
 * weakly.
 */
#include "Machine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "ValueText.h"
#include "outside/Error.h"

namespace ravonel::sim {

namespace {

struct OpName {
    ServerOp op;
    const char* name;
};
// Both name lookups search this table; an operation without a row would show as "?" and could not
// be parsed.
constexpr OpName kOps[] = {
    {ServerOp::CreateFirst, "create-first"},
    {ServerOp::CreateStatus, "create-status"},
    {ServerOp::Start, "start"},
    {ServerOp::CreateAccess, "create-access"},
    {ServerOp::Connect, "connect"},
    {ServerOp::Register, "register"},
    {ServerOp::Unregister, "unregister"},
    {ServerOp::Status, "status"},
    {ServerOp::Read, "read"},
    {ServerOp::Write, "write"},
};

std::string Failed(const std::string& text, const Error& e) {
    return text + " -> error " + std::to_string(e.number());
}

// Runs `op`; traces `text` + the result text, or the failure.
template <class F>
auto Traced(Machine& m, const std::string& text, F op) -> decltype(op()) {
    // Success prints nothing here, because the caller traces the line once the result is known.
    // The error is thrown on so that the control meets the same failure.
    try {
        return op();
    } catch (const Error& e) {
        m.traceCall(Failed(text, e));
        throw;
    }
}

// Adds nothing but its release line, which is printed through the machine, so the machine must
// still exist at that moment.
class SimServerObject : public ServerObject {
  public:
    explicit SimServerObject(Machine& m) : machine_(m) {}
    ~SimServerObject() override { machine_.traceCall("server release first"); }

  private:
    Machine& machine_;
};

// Holds references to the machine's status word and its plain flag, not copies, so an object made
// earlier answers with a word set later.
class SimStatusObject : public StatusObject {
  public:
    SimStatusObject(Machine& m, const Variant& word, const bool& plain)
        : machine_(m), word_(word), plain_(plain) {}
    ~SimStatusObject() override { machine_.traceCall("server release status"); }

    void Start() override {
        Traced(machine_, "server Start", [&] { machine_.checkServer(ServerOp::Start); });
        machine_.traceCall("server Start");
    }
    Variant ErrorStatus(const std::string& key, std::int16_t timeout) override {
        const std::string text =
            "server ErrorStatus " + Quoted(key) + " " + std::to_string(timeout);
        Traced(machine_, text, [&] { machine_.checkServer(ServerOp::Status); });
        const Variant answer = word_;
        std::string shown = ValueText(answer);
        // The flag changes the printed text alone; the caller gets the word with its type.
        if (plain_ && answer.isNumeric()) shown = NumberText(answer.toR8());
        machine_.traceCall(text + " -> " + shown);
        return answer;
    }

  private:
    Machine& machine_;
    const Variant& word_;
    const bool& plain_;
};

class SimPlc : public PlcAccess {
  public:
    explicit SimPlc(Machine& m) : machine_(m) {}
    std::int16_t WriteVariable(const std::string& name, const Variant& value) override {
        const std::string text = "plc WriteVariable " + Quoted(name) + " " + ValueText(value);
        Traced(machine_, text, [&] { machine_.checkPlc(true, name); });
        machine_.setPlc(name, value);
        machine_.traceCall(text);
        // Called last, so the hook finds the new value stored and anything it traces follows the
        // line of the write.
        if (machine_.onPlcWrite) machine_.onPlcWrite(name, value);
        return 0;
    }
    Variant ReadVariable(const std::string& name) override {
        const std::string text = "plc ReadVariable " + Quoted(name);
        Traced(machine_, text, [&] { machine_.checkPlc(false, name); });
        Variant v = machine_.plc(name);
        machine_.traceCall(text + " -> " + ValueText(v));
        return v;
    }

  private:
    Machine& machine_;
};

// The control module keeps its error-message service for its whole life, which may outlast
// the machine; the service reaches the machine through a link that the machine cuts.
class SimErrorMessage : public ErrorMessage {
  public:
    explicit SimErrorMessage(std::weak_ptr<Machine*> link) : link_(std::move(link)) {}
    void ErrMessage(double number, const std::string& description, const std::string& source,
                    const std::string& text, bool firstReport) override {
        // The link guards a holder of the machine's address, not the machine itself. When the
        // machine is destroyed its link_ goes too, lock() gives null and the report is dropped.
        const auto machine = link_.lock();
        if (!machine) return;
        (*machine)->traceCall("report " + NumberText(std::round(number)) + " " +
                              Quoted(description) + " " + Quoted(source) + " " + Quoted(text) +
                              (firstReport ? " first=true" : " first=false"));
    }

  private:
    std::weak_ptr<Machine*> link_;
};

class SimPath : public PathComponent {
  public:
    std::string Resolve(const std::string& fileName) override { return fileName; }
};

}  // namespace

// Lies outside the unnamed namespace because the header declares it and Machine keeps weak
// pointers to it.
class SimDataAccess : public DataAccess {
  public:
    SimDataAccess(Machine& m, std::string owner) : machine_(m), owner_(std::move(owner)) {}
    ~SimDataAccess() override { machine_.traceCall("server release access"); }

    Variant ReadItem(const std::string& path, std::int32_t timeout) override {
        const std::string text = "server ReadItem " + Quoted(path) + " " + std::to_string(timeout);
        Traced(machine_, text, [&] { machine_.checkServer(ServerOp::Read); });
        Variant v = machine_.item(path);
        machine_.traceCall(text + " -> " + ValueText(v));
        return v;
    }
    // Leaves no state behind, so the other operations work the same whether or not it was called.
    void Connect() override {
        Traced(machine_, "server Connect", [&] { machine_.checkServer(ServerOp::Connect); });
        machine_.traceCall("server Connect");
    }
    void RegisterItem(const std::string& path) override {
        const std::string text = "server RegisterItem " + Quoted(path);
        Traced(machine_, text, [&] { machine_.checkServer(ServerOp::Register); });
        // Being a set, it counts a path registered twice once, and one unregister ends it.
        registered_.insert(path);
        machine_.traceCall(text);
    }
    void UnregisterItem(const std::string& path) override {
        const std::string text = "server UnregisterItem " + Quoted(path);
        Traced(machine_, text, [&] { machine_.checkServer(ServerOp::Unregister); });
        registered_.erase(path);
        machine_.traceCall(text);
    }
    void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                             const Variant& value) override {
        const std::string text = "server ValueWithTimeout " + Quoted(path) + " " +
                                 std::to_string(timeout) + " = " + ValueText(value);
        Traced(machine_, text, [&] { machine_.checkServer(ServerOp::Write); });
        machine_.setItem(path, value);
        machine_.traceCall(text);
        // Storing the value raises no Notify, even for a registered path; code that must react to
        // a write hangs on this hook.
        if (machine_.onItemWrite) machine_.onItemWrite(path, value);
    }
    void SetNotifySink(NotifySink sink) override { sink_ = std::move(sink); }

    bool registered(const std::string& path) const { return registered_.count(path) != 0; }
    const std::set<std::string>& registrations() const { return registered_; }
    const std::string& owner() const { return owner_; }
    const NotifySink& sink() const { return sink_; }

  private:
    Machine& machine_;
    std::string owner_;
    std::set<std::string> registered_;
    NotifySink sink_;
};

const char* ServerOpName(ServerOp op) {
    for (const auto& o : kOps) {
        if (o.op == op) return o.name;
    }
    return "?";
}

std::optional<ServerOp> ParseServerOp(std::string_view name) {
    for (const auto& o : kOps) {
        if (name == o.name) return o.op;
    }
    return std::nullopt;
}

// With left = 2 the next two calls answer true while the count goes to 1 and 0, and the third
// answers false. kAlways is matched first and is not counted down.
bool Machine::Countdown::due() {
    if (left == kAlways) return true;
    if (left > 0) {
        --left;
        return true;
    }
    return false;
}

Machine::Machine(Trace& trace) : trace_(trace), link_(std::make_shared<Machine*>(this)) {}
Machine::~Machine() = default;

void Machine::setItem(const std::string& path, const Variant& value) {
    items_[path] = value;
}

Variant Machine::item(const std::string& path) const {
    auto it = items_.find(path);
    return it == items_.end() ? Variant() : it->second;
}

void Machine::setStatusWord(const Variant& word, bool plain) {
    status_ = word;
    statusPlain_ = plain;
}

bool Machine::notify(const std::string& path) {
    // Take the living objects first: a delivery may create or release objects.
    std::vector<std::shared_ptr<SimDataAccess>> targets;
    // An object without a sink is left out, so a registered path can still give false. The strong
    // pointers keep each target alive until the function returns, even when its control lets go of
    // it during a delivery.
    for (const auto& w : accesses_) {
        if (auto a = w.lock(); a && a->registered(path) && a->sink()) targets.push_back(a);
    }
    for (const auto& a : targets) {
        // An earlier delivery may have cleared or replaced this sink, so it is fetched again, and
        // the copy stays intact if the control replaces the sink while it runs. The registration
        // is not tested again: a path unregistered by an earlier delivery still arrives.
        NotifySink sink = a->sink();
        if (!sink) continue;
        Trace::Scope scope(trace_, a->owner());
        sink(path);
    }
    return !targets.empty();
}

std::vector<std::string> Machine::registeredItems() const {
    std::vector<std::string> out;
    for (const auto& w : accesses_) {
        if (auto a = w.lock()) {
            for (const auto& p : a->registrations()) {
                // The linear search keeps paths in order of first appearance: by object creation,
                // then sorted within one object.
                if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
            }
        }
    }
    return out;
}

void Machine::failServer(ServerOp op, int count) {
    // Replaces a count still running instead of adding to it.
    serverFaults_[op].left = count;
}

void Machine::setPlc(const std::string& name, const Variant& value) {
    plc_[name] = value;
}

Variant Machine::plc(const std::string& name) const {
    auto it = plc_.find(name);
    return it == plc_.end() ? Variant() : it->second;
}

void Machine::failPlcRead(const std::string& name, int count) {
    plcReadFaults_[name].left = count;
}
void Machine::failPlcWrite(const std::string& name, int count) {
    plcWriteFaults_[name].left = count;
}

void Machine::checkServer(ServerOp op) {
    // Tested before the planned failures, so no count is used up while the server is unreachable:
    // 2 planned failures are still 2 when it returns.
    if (!reachable_) throw Error(kSimError, "server unreachable", kSimServer);
    auto it = serverFaults_.find(op);
    if (it != serverFaults_.end() && it->second.due()) {
        throw Error(kSimError, std::string("simulated failure: ") + ServerOpName(op), kSimServer);
    }
}

void Machine::checkPlc(bool write, const std::string& name) {
    // Failures are kept per variable name, apart for reads and writes. An unreachable server does
    // not affect the PLC.
    auto& faults = write ? plcWriteFaults_ : plcReadFaults_;
    auto it = faults.find(name);
    if (it != faults.end() && it->second.due()) {
        throw Error(kSimError, write ? "simulated failure: write" : "simulated failure: read",
                    kSimPlc);
    }
}

void Machine::traceCall(const std::string& text) {
    trace_.line(text);
}

std::shared_ptr<ServerObject> Machine::CreateServerObject() {
    Traced(*this, "server create first", [&] { checkServer(ServerOp::CreateFirst); });
    traceCall("server create first");
    return std::make_shared<SimServerObject>(*this);
}

std::shared_ptr<StatusObject> Machine::CreateStatusObject() {
    Traced(*this, "server create status", [&] { checkServer(ServerOp::CreateStatus); });
    traceCall("server create status");
    return std::make_shared<SimStatusObject>(*this, status_, statusPlain_);
}

std::shared_ptr<DataAccess> Machine::CreateDataAccess() {
    Traced(*this, "server create access", [&] { checkServer(ServerOp::CreateAccess); });
    traceCall("server create access");
    // The trace's current name is kept as the owner, and notify() traces later deliveries under
    // it.
    auto access = std::make_shared<SimDataAccess>(*this, trace_.current());
    // Dead entries are dropped here; elsewhere lock() skips them. The rest keep their order, which
    // is the order in which notify() delivers.
    accesses_.erase(std::remove_if(accesses_.begin(), accesses_.end(),
                                   [](const auto& w) { return w.expired(); }),
                    accesses_.end());
    accesses_.push_back(access);
    return access;
}

std::shared_ptr<PlcAccess> Machine::CreatePlcAccess() {
    traceCall("plc create");
    return std::make_shared<SimPlc>(*this);
}

std::shared_ptr<ErrorMessage> Machine::CreateErrorMessage() {
    // Passes the link instead of the machine, because this service may outlive it.
    return std::make_shared<SimErrorMessage>(link_);
}

std::shared_ptr<PathComponent> Machine::CreatePathComponent() {
    return std::make_shared<SimPath>();
}

}  // namespace ravonel::sim
