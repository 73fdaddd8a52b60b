/*
 * Lets one set of components serve many machines. A call from a control finds its machine through
 * the thread's RunningMachine(), which a MachineScope must have set, and goes on to that machine's
 * chosen adapters. Data access is the exception: it is bound to its machine when created, and its
 * notifications set the scope themselves. On the way, records, state codes, delays and reports are
 * noted in the machine's stats.
 */
#include "Routing.h"

#include <algorithm>
#include <utility>

namespace ravonel::bridge {

Machine*& RunningMachine() {
    thread_local Machine* running = nullptr;
    return running;
}

// Empty when no posting time is set; a notification then counts from the moment it is handled.
std::optional<Clock::time_point>& EventPosted() {
    thread_local std::optional<Clock::time_point> posted;
    return posted;
}

Loop*& ThisLoop() {
    thread_local Loop* loop = nullptr;
    return loop;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Machine& Current() {
    if (RunningMachine() == nullptr) throw Error::of(err::kObjectNotSet);
    return *RunningMachine();
}

void Report(Machine& m, Said said) {
    // Error numbers are 32-bit; anything else is counted under 0.
    const double n = said.number;
    // Tested before the cast, since converting a double outside the range is undefined. NaN fails
    // both comparisons and so lands under 0 too.
    const bool fits = n >= INT32_MIN && n <= INT32_MAX;
    ++m.stats.reports[fits ? static_cast<std::int32_t>(n) : 0];
    m.touched = true;
    m.lines.add(std::move(said), WallSeconds());
}

namespace {

// Counts the records written to the server and routes change notifications into
// their machine's context.
class CountingAccess : public DataAccess {
  public:
    CountingAccess(Machine& m, std::shared_ptr<DataAccess> inner)
        : m_(m), inner_(std::move(inner)) {
        if (!inner_) throw Error::of(err::kCannotCreate);
    }
    Variant ReadItem(const std::string& path, std::int32_t timeout) override {
        return inner_->ReadItem(path, timeout);
    }
    void Connect() override { inner_->Connect(); }
    void RegisterItem(const std::string& path) override { inner_->RegisterItem(path); }
    void UnregisterItem(const std::string& path) override { inner_->UnregisterItem(path); }
    void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                             const Variant& value) override {
        // Written first, so that a write that throws is not counted.
        inner_->SetValueWithTimeout(path, timeout, value);
        ++m_.stats.recordsToServer;
        m_.stats.lastToServer = WallSeconds();
    }
    void SetNotifySink(NotifySink sink) override {
        // An empty sink is handed on as empty. Wrapped in the lambda below it would look set, and
        // calling it would throw.
        if (!sink) {
            inner_->SetNotifySink({});
            return;
        }
        // The lambda holds the machine, not this wrapper, so it does not depend on the wrapper's
        // life; the machine must outlive the sink.
        Machine* m = &m_;
        inner_->SetNotifySink([m, sink = std::move(sink)](const std::string& path) {
            MachineScope scope(*m);
            // A notification run while the machine's tick yields reads its PLC afresh.
            if (m->chosen) m->chosen->endTick();
            m->touched = true;
            const auto outer = m->notified;
            // The delay starts when the event was queued, so waiting in the loop's queue is
            // included: queued at 10.0 s and written to the PLC at 10.3 s, it is observed as 0.3.
            m->notified = EventPosted().value_or(Clock::now());
            sink(path);
            m->notified = outer;
        });
    }

  private:
    Machine& m_;
    std::shared_ptr<DataAccess> inner_;
};

// The application-wide PLC access: each call goes to the running machine's PLC.
class RoutedPlc : public PlcAccess {
  public:
    // The machine is looked up at each call, so one object can serve every machine. Counting comes
    // after the write, and one that throws changes no figure.
    std::int16_t WriteVariable(const std::string& name, const Variant& value) override {
        Machine& m = Current();
        const std::int16_t result = Plc(m).WriteVariable(name, value);
        if (name == m.stateVariable) {
            // A value that does not convert leaves the last state code standing; the PLC write is
            // already done and its result is still returned.
            try {
                m.stats.stateCode = value.toI2();
            } catch (...) {
            }
        } else if (std::find(m.recordVariables.begin(), m.recordVariables.end(), name) !=
                   m.recordVariables.end()) {
            ++m.stats.recordsToPlc;
            m.stats.lastToPlc = WallSeconds();
            // Set only while a notification is handled: a record written from a tick is counted
            // but gives no delay.
            if (m.notified)
                m.stats.notifyToPlc.observe(
                    std::chrono::duration<double>(Clock::now() - *m.notified).count());
        }
        return result;
    }
    Variant ReadVariable(const std::string& name) override {
        return Plc(Current()).ReadVariable(name);
    }

  private:
    static PlcAccess& Plc(Machine& m) {
        // Kept in the machine, not in this object, so all RoutedPlc objects share one access per
        // machine until release() drops it.
        if (!m.plc) m.plc = m.chosen->CreatePlcAccess();
        if (!m.plc) throw Error::of(err::kCannotCreate);
        return *m.plc;
    }
};

// The error-message service: each report a line of its machine (folded), counted by
// number.
class Reporter : public ErrorMessage {
  public:
    explicit Reporter(OutsideLines& outside) : outside_(outside) {}
    void ErrMessage(double number, const std::string& description, const std::string& source,
                    const std::string& text, bool) override {
        Said said{number, description, source, text};
        // Decided at each report, not when the Reporter is made. Reports without a running machine
        // can come from several threads, which is why `outside_` locks.
        if (RunningMachine())
            Report(*RunningMachine(), std::move(said));
        else
            outside_.add(std::move(said), WallSeconds());
    }

  private:
    OutsideLines& outside_;
};

class PlainPath : public PathComponent {
  public:
    std::string Resolve(const std::string& fileName) override { return fileName; }
};

}  // namespace

std::shared_ptr<ServerObject> RoutedComponents::CreateServerObject() {
    return Current().chosen->CreateServerObject();
}

std::shared_ptr<StatusObject> RoutedComponents::CreateStatusObject() {
    return Current().chosen->CreateStatusObject();
}

std::shared_ptr<DataAccess> RoutedComponents::CreateDataAccess() {
    Machine& m = Current();
    // Needs a running machine now, as the wrapper keeps it for good; CreatePlcAccess and
    // CreateErrorMessage can be called without one.
    return std::make_shared<CountingAccess>(m, m.chosen->CreateDataAccess());
}

std::shared_ptr<PlcAccess> RoutedComponents::CreatePlcAccess() {
    return std::make_shared<RoutedPlc>();
}

std::shared_ptr<ErrorMessage> RoutedComponents::CreateErrorMessage() {
    return std::make_shared<Reporter>(outside_);
}

std::shared_ptr<PathComponent> RoutedComponents::CreatePathComponent() {
    return std::make_shared<PlainPath>();
}

}  // namespace ravonel::bridge
