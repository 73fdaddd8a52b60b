// Test doubles for every outside interface of the control. Each records its calls in one
// shared journal and can be made to fail on chosen calls, so every failure path of the
// control runs in a plain test. A World bundles them and binds them as the module's
// outside world.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "records/Records.h"
#include "outside/Components.h"
#include "outside/Error.h"
#include "outside/Host.h"
#include "outside/Outside.h"
#include "outside/Surface.h"
#include "outside/System.h"

namespace ravonel::test {

// The number and source of the failures the doubles raise.
inline constexpr std::int32_t kFakeError = 440;
inline constexpr const char* kFakeSource = "Fake";

// Counts the calls of each operation and fails the planned ones. An operation is named
// by a word such as "plc.read" or "system.AppendFile"; operations on a named thing are
// also counted under "op:NAME" ("plc.read:Ch1.x"), and a plan for either name fails it.
class Faults {
  public:
    // Fails the calls nth .. nth+count-1 of the operation (1 = its next call from now).
    void fail(const std::string& op, int nth = 1, int count = 1);
    void failAlways(const std::string& op);
    void clear() { plans_.clear(); }
    int calls(const std::string& op) const;
    // Every operation counted so far (plain and "op:NAME" alike) with its calls.
    const std::map<std::string, int>& counts() const { return calls_; }

    // Counts one call; raises Error(kFakeError, "fake failure: OP", kFakeSource) if planned.
    void check(const std::string& op, const std::string& name = "");

  private:
    struct Plan {
        int from = 1;
        int to = 1;  // inclusive; -1 for always
    };
    bool due(const std::string& op);
    std::map<std::string, int> calls_;
    std::map<std::string, Plan> plans_;
};

using Journal = std::vector<std::string>;

class FakeSystem : public System {
  public:
    FakeSystem(Faults& faults, Journal& journal) : faults_(faults), journal_(journal) {}

    double now = 46027.0 + 8.0 / 24;  // 2026-01-05 08:00:00
    std::string folder = "/panel";
    std::string baseName = "Ravonel";
    std::map<std::string, std::string> files;
    std::vector<std::string> messageBoxes;
    std::vector<std::string> processes;
    int processWaits = 0;       // time-outs before a started process ends
    bool startRefused = false;  // a start that fails answers 0, as the process service does

    double Now() override;
    std::string TimeText(double t) override;   // HH:MM:SS
    std::string ShortDate(double t) override;  // DD.MM.YYYY
    std::string LongTime(double t) override;   // HH:MM:SS
    std::string ProgramFolder() override;
    std::string ProgramBaseName() override;
    void MessageBox(const std::string& text) override;
    ProcessHandle StartProcess(const std::string& commandLine) override;
    bool WaitProcess(ProcessHandle process, int milliseconds) override;
    void CloseProcess(ProcessHandle process) override;
    void AppendFile(const std::string& path, const std::string& bytes) override;
    std::int64_t FileSize(const std::string& path) override;
    std::string ReadFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    void WriteFile(const std::string& path, const std::string& bytes) override;
    void RenameFile(const std::string& from, const std::string& to) override;
    void RemoveFile(const std::string& path) override;

    void setClock(int y, int mo, int d, int h, int mi, int s);

  private:
    Faults& faults_;
    Journal& journal_;
    int waitsLeft_ = 0;
};

class FakeServerObject : public ServerObject {
  public:
    explicit FakeServerObject(Journal& j) : journal_(j) {}
    ~FakeServerObject() override { journal_.push_back("server release first"); }

  private:
    Journal& journal_;
};

// The simulated server's shared data: items, status word, registrations.
struct ServerData {
    std::map<std::string, Variant> items;
    Variant status = Variant::I2(1);
    std::set<std::string> registered;
};

class FakeStatusObject : public StatusObject {
  public:
    FakeStatusObject(ServerData& d, Faults& f, Journal& j) : data_(d), faults_(f), journal_(j) {}
    ~FakeStatusObject() override { journal_.push_back("server release status"); }
    void Start() override;
    Variant ErrorStatus(const std::string& instanceKey, std::int16_t timeout) override;

  private:
    ServerData& data_;
    Faults& faults_;
    Journal& journal_;
};

class FakeDataAccess : public DataAccess {
  public:
    FakeDataAccess(ServerData& d, Faults& f, Journal& j) : data_(d), faults_(f), journal_(j) {}
    ~FakeDataAccess() override { journal_.push_back("server release access"); }
    Variant ReadItem(const std::string& path, std::int32_t timeout) override;
    void Connect() override;
    void RegisterItem(const std::string& path) override;
    void UnregisterItem(const std::string& path) override;
    void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                             const Variant& value) override;
    void SetNotifySink(NotifySink sink) override { sink_ = std::move(sink); }

    // Raises Notify as the server would; false when nobody listens.
    bool notify(const std::string& path);

  private:
    ServerData& data_;
    Faults& faults_;
    Journal& journal_;
    NotifySink sink_;
};

class FakePlc : public PlcAccess {
  public:
    FakePlc(std::map<std::string, Variant>& vars, Faults& f, Journal& j)
        : vars_(vars), faults_(f), journal_(j) {}
    std::int16_t WriteVariable(const std::string& name, const Variant& value) override;
    Variant ReadVariable(const std::string& name) override;

  private:
    std::map<std::string, Variant>& vars_;
    Faults& faults_;
    Journal& journal_;
};

struct Report {
    double number;
    std::string description;
    std::string source;
    std::string text;
    bool first;
};

class FakeErrorMessage : public ErrorMessage {
  public:
    FakeErrorMessage(std::vector<Report>& r, Faults& f) : reports_(r), faults_(f) {}
    void ErrMessage(double number, const std::string& description, const std::string& source,
                    const std::string& text, bool firstReport) override;

  private:
    std::vector<Report>& reports_;
    Faults& faults_;
};

class FakePathComponent : public PathComponent {
  public:
    explicit FakePathComponent(Faults& f) : faults_(f) {}
    std::string prefix;  // prepended to every name
    std::string Resolve(const std::string& fileName) override;

  private:
    Faults& faults_;
};

// Creation operations: "create.first", "create.status", "create.access", "create.plc",
// "create.error", "create.path".
class FakeComponents : public Components {
  public:
    FakeComponents(Faults& f, Journal& j) : faults_(f), journal_(j) {}
    ServerData server;
    std::map<std::string, Variant> plcVars;
    std::vector<Report> reports;
    std::weak_ptr<FakeDataAccess> lastAccess;
    std::string pathPrefix;

    std::shared_ptr<ServerObject> CreateServerObject() override;
    std::shared_ptr<StatusObject> CreateStatusObject() override;
    std::shared_ptr<DataAccess> CreateDataAccess() override;
    std::shared_ptr<PlcAccess> CreatePlcAccess() override;
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override;
    std::shared_ptr<PathComponent> CreatePathComponent() override;

  private:
    Faults& faults_;
    Journal& journal_;
};

class FakeHost : public Host {
  public:
    explicit FakeHost(Journal& j) : journal_(j) {}
    int yields = 0;
    std::function<void()> onYield;  // runs once per yield, may be replaced inside
    void yield() override;

  private:
    Journal& journal_;
};

// Surface elements. Property operations are named "timer.set", "reset.enabled",
// "logfile.backcolor", "level.caption", "shape.fill", "komm.textoff", "fehler.textoff",
// "heading.text", "lang.GetText", "lang.Text", "lang.Language", "frame.height" (reads
// and writes alike).
class FakeTimer : public Timer {
  public:
    FakeTimer(Faults& f) : faults_(f) {}
    bool on = false;
    void setEnabled(bool v) override;
    bool enabled() override;

  private:
    Faults& faults_;
};

class FakeButton : public Button {
  public:
    FakeButton(std::string name, Faults& f, Journal& j, std::string caption, bool enabled)
        : name_(std::move(name)),
          faults_(f),
          journal_(j),
          caption_(std::move(caption)),
          enabled_(enabled) {}
    std::int32_t back = 0xC0C0C0;
    void setEnabled(bool on) override;
    bool enabled() override;
    void setCaption(const std::string& caption) override;
    std::string caption() override;
    void setBackColor(std::int32_t colour) override;
    std::int32_t backColor() override;
    bool isEnabled() const { return enabled_; }
    const std::string& shownCaption() const { return caption_; }

  private:
    std::string name_;
    Faults& faults_;
    Journal& journal_;
    std::string caption_;
    bool enabled_;
};

class FakeShape : public Shape {
  public:
    FakeShape(Faults& f, Journal& j) : faults_(f), journal_(j) {}
    std::int32_t fill = 0xFFFFFF;
    void setFillColor(std::int32_t colour) override;
    std::int32_t fillColor() override;

  private:
    Faults& faults_;
    Journal& journal_;
};

class FakeLabel : public LanguageLabel {
  public:
    FakeLabel(std::string name, Faults& f, Journal& j)
        : name_(std::move(name)), faults_(f), journal_(j) {}
    std::string shown;
    std::string textOff() override;
    void setTextOff(const std::string& text) override;
    void setText(const std::string& text) override;

  private:
    std::string name_;
    Faults& faults_;
    Journal& journal_;
};

// Answers every key with "LANG|KEY" unless `texts` holds it.
class FakeSelector : public LanguageSelector {
  public:
    FakeSelector(Faults& f, Journal& j) : faults_(f), journal_(j) {}
    std::int32_t language = 1033;
    std::map<std::string, std::string> texts;
    std::string GetText(const std::string& key) override;
    Variant Text(const std::string& key) override;
    Variant Language() override;

  private:
    std::string lookup(const std::string& key) const;
    Faults& faults_;
    Journal& journal_;
};

class FakeFrame : public Frame {
  public:
    explicit FakeFrame(Faults& f) : faults_(f) {}
    float h = 1140.0f;
    float height() override;

  private:
    Faults& faults_;
};

// One outside world and one control surface, bound as the module's outside world (which
// starts the module state afresh); unbound again at the end.
struct World {
    World();
    ~World();

    Faults faults;
    Journal journal;
    FakeSystem system{faults, journal};
    FakeComponents components{faults, journal};
    FakeHost host{journal};

    FakeTimer timer{faults};
    FakeButton reset{"reset", faults, journal, "Reset", false};
    FakeButton logfile{"logfile", faults, journal, "Log file", true};
    FakeButton level{"level", faults, journal, "Command2", true};
    FakeShape shape{faults, journal};
    FakeLabel heading{"heading", faults, journal};
    FakeLabel kommCaption{"kommcaption", faults, journal};
    FakeLabel komm{"komm", faults, journal};
    FakeLabel fehlerCaption{"fehlercaption", faults, journal};
    FakeLabel fehler{"fehler", faults, journal};
    FakeSelector lang{faults, journal};
    FakeFrame frame{faults};

    Surface surface();
    // A KommZustand wired to this surface, as Init leaves it, for module-level tests.
    KommZustand kommZustand();
    // The journal lines that start with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const;
};

}  // namespace ravonel::test
