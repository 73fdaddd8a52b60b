#include "support/Fakes.h"

#include "records/Names.h"
#include "outside/DateTime.h"

namespace ravonel::test {

// ---- Faults ----

void Faults::fail(const std::string& op, int nth, int count) {
    // The plan counts from the calls already made, not from the start of the test. After 3 calls,
    // fail(op, 2, 2) stores 5 to 6, so the next call passes, the two after it fail and later ones
    // pass again. A new plan for the same op replaces the old one.
    const int done = calls(op);
    plans_[op] = Plan{done + nth, done + nth + count - 1};
}

void Faults::failAlways(const std::string& op) {
    // An end of -1 means no end: due() skips the upper limit when it is negative.
    plans_[op] = Plan{calls(op) + 1, -1};
}

int Faults::calls(const std::string& op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

// Each query counts as a call, so it must be made once per operation; a second query would shift
// the range that fail() has planned.
bool Faults::due(const std::string& op) {
    const int n = ++calls_[op];
    auto it = plans_.find(op);
    if (it == plans_.end()) return false;
    return n >= it->second.from && (it->second.to < 0 || n <= it->second.to);
}

void Faults::check(const std::string& op, const std::string& name) {
    bool failing = due(op);
    // An operation on a named thing counts twice, as "server.read" and as "server.read:path", so a
    // test can fail every read or those of one path. due() stands left of the || so that the named
    // counter advances even when the general plan already fails the call.
    if (!name.empty()) failing = due(op + ":" + name) || failing;
    if (failing) throw Error(kFakeError, "fake failure: " + op, kFakeSource);
}

// ---- System ----

double FakeSystem::Now() {
    // The time stands still between calls; it moves when a test sets now or calls setClock.
    faults_.check("system.Now");
    return now;
}
std::string FakeSystem::TimeText(double t) {
    return FormatTime(t);
}
std::string FakeSystem::ShortDate(double t) {
    std::string d = FormatDate(t, '.');
    return d;
}
std::string FakeSystem::LongTime(double t) {
    return FormatTime(t);
}
std::string FakeSystem::ProgramFolder() {
    faults_.check("system.ProgramFolder");
    return folder;
}
std::string FakeSystem::ProgramBaseName() {
    faults_.check("system.ProgramBaseName");
    return baseName;
}
void FakeSystem::MessageBox(const std::string& text) {
    faults_.check("system.MessageBox");
    journal_.push_back("msgbox \"" + text + "\"");
    messageBoxes.push_back(text);
}
ProcessHandle FakeSystem::StartProcess(const std::string& commandLine) {
    // Written before the fault check and the refusal, so the journal also shows starts that
    // failed; processes holds the successful ones.
    journal_.push_back("process \"" + commandLine + "\"");
    faults_.check("system.StartProcess");
    if (startRefused) return 0;
    processes.push_back(commandLine);
    waitsLeft_ = processWaits;
    // The handle is the number of processes started so far. The first gets 1, which keeps 0 free
    // for a refused start.
    return static_cast<ProcessHandle>(processes.size());
}
bool FakeSystem::WaitProcess(ProcessHandle process, int) {
    faults_.check("system.WaitProcess");
    if (process == 0) return false;
    // Counts down the waits set by the latest start, whichever handle is asked about. With
    // processWaits at 2 the answers are true, true, then false. A zero handle uses up no wait.
    if (waitsLeft_ > 0) {
        --waitsLeft_;
        return true;
    }
    return false;
}
void FakeSystem::CloseProcess(ProcessHandle) {
    faults_.check("system.CloseProcess");
}

void FakeSystem::AppendFile(const std::string& path, const std::string& bytes) {
    // The check precedes the change, so a failed append leaves the file as it was. Appending to a
    // missing file creates it.
    faults_.check("system.AppendFile", path);
    files[path] += bytes;
}
std::int64_t FakeSystem::FileSize(const std::string& path) {
    faults_.check("system.FileSize", path);
    auto it = files.find(path);
    // A missing file raises the file-not-found error instead of giving size 0; FileExists is the
    // query that answers without it.
    if (it == files.end()) throw Error::of(err::kFileNotFound);
    return static_cast<std::int64_t>(it->second.size());
}
std::string FakeSystem::ReadFile(const std::string& path) {
    faults_.check("system.ReadFile", path);
    auto it = files.find(path);
    if (it == files.end()) throw Error::of(err::kFileNotFound);
    return it->second;
}
bool FakeSystem::FileExists(const std::string& path) {
    faults_.check("system.FileExists", path);
    return files.count(path) != 0;
}
void FakeSystem::WriteFile(const std::string& path, const std::string& bytes) {
    faults_.check("system.WriteFile", path);
    files[path] = bytes;
}
void FakeSystem::RenameFile(const std::string& from, const std::string& to) {
    faults_.check("system.RenameFile", from);
    auto it = files.find(from);
    if (it == files.end()) throw Error::of(err::kFileNotFound);
    // The bytes are taken out before erase invalidates the iterator. Erasing before storing also
    // keeps the file when both names are equal; an existing target is overwritten. A named fault
    // goes by the old name.
    std::string bytes = it->second;
    files.erase(it);
    files[to] = bytes;
}
void FakeSystem::RemoveFile(const std::string& path) {
    faults_.check("system.RemoveFile", path);
    if (files.erase(path) == 0) throw Error::of(err::kFileNotFound);
}
void FakeSystem::setClock(int y, int mo, int d, int h, int mi, int s) {
    now = DateFromCivil(CivilTime{y, mo, d, h, mi, s});
}

// ---- Server ----

void FakeStatusObject::Start() {
    journal_.push_back("server Start");
    faults_.check("server.start");
}
Variant FakeStatusObject::ErrorStatus(const std::string& key, std::int16_t timeout) {
    // Journaled before the fault check, so a failed query still shows with its key and timeout.
    // The timeout is not waited for.
    journal_.push_back("server ErrorStatus \"" + key + "\" " + std::to_string(timeout));
    faults_.check("server.status");
    return data_.status;
}

Variant FakeDataAccess::ReadItem(const std::string& path, std::int32_t timeout) {
    journal_.push_back("server ReadItem \"" + path + "\" " + std::to_string(timeout));
    faults_.check("server.read", path);
    auto it = data_.items.find(path);
    // A path without an item gives an empty Variant, not an error.
    return it == data_.items.end() ? Variant() : it->second;
}
void FakeDataAccess::Connect() {
    journal_.push_back("server Connect");
    faults_.check("server.connect");
}
void FakeDataAccess::RegisterItem(const std::string& path) {
    journal_.push_back("server RegisterItem \"" + path + "\"");
    faults_.check("server.register", path);
    // Reached only when no fault is due, so a failed registration leaves no entry; likewise a
    // failed UnregisterItem keeps the entry.
    data_.registered.insert(path);
}
void FakeDataAccess::UnregisterItem(const std::string& path) {
    journal_.push_back("server UnregisterItem \"" + path + "\"");
    faults_.check("server.unregister", path);
    data_.registered.erase(path);
}
void FakeDataAccess::SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                                         const Variant& value) {
    journal_.push_back("server ValueWithTimeout \"" + path + "\" " + std::to_string(timeout));
    faults_.check("server.write", path);
    data_.items[path] = value;
}
bool FakeDataAccess::notify(const std::string& path) {
    if (!sink_) return false;
    // Calls a copy, so that the sink may replace or clear sink_ while it is running. Without a
    // sink the result is false and nothing is called.
    NotifySink sink = sink_;
    sink(path);
    return true;
}

// ---- PLC ----

std::int16_t FakePlc::WriteVariable(const std::string& name, const Variant& value) {
    journal_.push_back("plc WriteVariable \"" + name + "\"");
    faults_.check("plc.write", name);
    vars_[name] = value;
    // Failure shows as a thrown Error, never as a non-zero result; the variable then keeps its
    // former value.
    return 0;
}
Variant FakePlc::ReadVariable(const std::string& name) {
    journal_.push_back("plc ReadVariable \"" + name + "\"");
    faults_.check("plc.read", name);
    auto it = vars_.find(name);
    return it == vars_.end() ? Variant() : it->second;
}

// ---- Error message and path ----

void FakeErrorMessage::ErrMessage(double number, const std::string& description,
                                  const std::string& source, const std::string& text,
                                  bool firstReport) {
    // A failing service records nothing, so reports_ holds the reports that got through.
    faults_.check("error.ErrMessage");
    reports_.push_back(Report{number, description, source, text, firstReport});
}

std::string FakePathComponent::Resolve(const std::string& fileName) {
    faults_.check("path.Resolve");
    return prefix + fileName;
}

// ---- Components ----

std::shared_ptr<ServerObject> FakeComponents::CreateServerObject() {
    journal_.push_back("server create first");
    faults_.check("create.first");
    return std::make_shared<FakeServerObject>(journal_);
}
std::shared_ptr<StatusObject> FakeComponents::CreateStatusObject() {
    journal_.push_back("server create status");
    faults_.check("create.status");
    return std::make_shared<FakeStatusObject>(server, faults_, journal_);
}
std::shared_ptr<DataAccess> FakeComponents::CreateDataAccess() {
    journal_.push_back("server create access");
    faults_.check("create.access");
    auto access = std::make_shared<FakeDataAccess>(server, faults_, journal_);
    // Keeps the newest access within reach of the test, which needs it to call notify().
    lastAccess = access;
    return access;
}
std::shared_ptr<PlcAccess> FakeComponents::CreatePlcAccess() {
    journal_.push_back("plc create");
    faults_.check("create.plc");
    return std::make_shared<FakePlc>(plcVars, faults_, journal_);
}
std::shared_ptr<ErrorMessage> FakeComponents::CreateErrorMessage() {
    faults_.check("create.error");
    return std::make_shared<FakeErrorMessage>(reports, faults_);
}
std::shared_ptr<PathComponent> FakeComponents::CreatePathComponent() {
    faults_.check("create.path");
    auto path = std::make_shared<FakePathComponent>(faults_);
    // Taken over at creation: a pathPrefix changed later affects only components created after
    // that.
    path->prefix = pathPrefix;
    return path;
}

// ---- Host ----

void FakeHost::yield() {
    ++yields;
    journal_.push_back("yield");
    if (onYield) {
        // The callback runs once. It is taken out and cleared before the call, so a yield from
        // inside it does not run it again, and it can set a new onYield for the next yield.
        auto once = std::move(onYield);
        onYield = nullptr;
        once();
    }
}

// ---- Surface ----

void FakeTimer::setEnabled(bool v) {
    faults_.check("timer.set");
    on = v;
}
bool FakeTimer::enabled() {
    return on;
}

void FakeButton::setEnabled(bool on) {
    // Getter and setter share one fault name, so both advance the same counter: after one read, a
    // write is the second call.
    faults_.check(name_ + ".enabled");
    journal_.push_back("surface " + name_ + " enabled=" + (on ? "true" : "false"));
    enabled_ = on;
}
bool FakeButton::enabled() {
    faults_.check(name_ + ".enabled");
    return enabled_;
}
void FakeButton::setCaption(const std::string& caption) {
    faults_.check(name_ + ".caption");
    journal_.push_back("surface " + name_ + " caption=\"" + caption + "\"");
    caption_ = caption;
}
std::string FakeButton::caption() {
    faults_.check(name_ + ".caption");
    return caption_;
}
void FakeButton::setBackColor(std::int32_t colour) {
    faults_.check(name_ + ".backcolor");
    journal_.push_back("surface " + name_ + " backcolor=" + std::to_string(colour));
    back = colour;
}
std::int32_t FakeButton::backColor() {
    faults_.check(name_ + ".backcolor");
    return back;
}

void FakeShape::setFillColor(std::int32_t colour) {
    faults_.check("shape.fill");
    journal_.push_back("surface indicator " + std::to_string(colour));
    fill = colour;
}
std::int32_t FakeShape::fillColor() {
    faults_.check("shape.fill");
    return fill;
}

std::string FakeLabel::textOff() {
    faults_.check(name_ + ".textoff");
    return shown;
}
void FakeLabel::setTextOff(const std::string& text) {
    faults_.check(name_ + ".textoff");
    journal_.push_back("surface " + name_ + " \"" + text + "\"");
    shown = text;
}
// Stores into the same text and writes the same journal line as setTextOff; only the fault name
// tells them apart.
void FakeLabel::setText(const std::string& text) {
    faults_.check(name_ + ".text");
    journal_.push_back("surface " + name_ + " \"" + text + "\"");
    shown = text;
}

std::string FakeSelector::lookup(const std::string& key) const {
    auto it = texts.find(key);
    // A key without a prepared text gives the language number and the key, such as "2|key" for
    // language 2, so a test can see which language was in force at the lookup.
    return it != texts.end() ? it->second : std::to_string(language) + "|" + key;
}
std::string FakeSelector::GetText(const std::string& key) {
    journal_.push_back("lang GetText \"" + key + "\"");
    faults_.check("lang.GetText");
    return lookup(key);
}
Variant FakeSelector::Text(const std::string& key) {
    journal_.push_back("lang Text \"" + key + "\"");
    faults_.check("lang.Text");
    return Variant::Str(lookup(key));
}
Variant FakeSelector::Language() {
    journal_.push_back("lang Language");
    faults_.check("lang.Language");
    return Variant::I4(language);
}

float FakeFrame::height() {
    faults_.check("frame.height");
    return h;
}

// ---- World ----

World::World() {
    BindOutside(Outside{&components, &host, &system});
}

World::~World() {
    // The bound pointers lead to members that are destroyed right after this body, so the binding
    // is replaced by an empty one first.
    BindOutside(Outside{});
}

// The pointers are valid only while this World lives. Surfaces and states from kommZustand() share
// fakes such as shape and komm, so a change through one is seen through the other.
Surface World::surface() {
    Surface s;
    s.frame = &frame;
    s.Überschrift = &heading;
    s.CommandReset = &reset;
    s.ShapeKomm = &shape;
    s.KommBeschriftung = &kommCaption;
    s.KommText = &komm;
    s.FehlerBeschriftung = &fehlerCaption;
    s.FehlerText = &fehler;
    s.CommandLogFile = &logfile;
    s.CommandLevel = &level;
    s.timer = &timer;
    s.VWLanguage = &lang;
    return s;
}

KommZustand World::kommZustand() {
    KommZustand k;
    k.ObjektName = "Ravonel";
    k.ShapeKomm = &shape;
    k.KommText = &komm;
    k.FehlerText = &fehler;
    k.CommandLogFile = &logfile;
    // The folder is read at the time of the call, so a test that wants another one must set
    // system.folder before.
    k.LogfilePath = system.folder;
    k.LogfileName = system.folder + "/Ravonel-M1_2.log";
    k.LogfileSize = 100;
    k.LogfileLevel = 0;
    k.TimerNewConnection = 300;
    k.TimerTestConnection = 10;
    k.TimerTimeOut = 3;
    k.AnzahlEintraege = 1;
    // The key and the variable name come from the same pair, "M1" and 2, that the log file name
    // carries.
    k.InstanzSchluessel = names::NamesOf("M1", 2).InstanzSchluessel;
    k.ZustandVariable = names::NamesOf("M1", 2).ZustandVariable;
    return k;
}

std::vector<std::string> World::lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : journal)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

}  // namespace ravonel::test
