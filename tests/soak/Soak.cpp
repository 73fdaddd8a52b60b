/*
 * Drives the control through a simulated life of virtual seconds and collects rule violations and
 * figures. Run builds a Life, which sets up the simulated machine, plays one second after another,
 * lets things settle and then ends the control. In each second faults, records and operator
 * actions, drawn from a seeded generator, come first, then the control's timer tick, then the
 * checks. What the control writes comes back through two callbacks and is compared with server_
 * and offer_, the current record of each side. The simulated surroundings must be bound before the
 * control is made and stay alive until it is gone.
 */
#include "Soak.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Machine.h"
#include "SimHost.h"
#include "SimSurface.h"
#include "SimSystem.h"
#include "ValueText.h"
#include "control/Ravonel.h"
#include "outside/Outside.h"
#include "records/Names.h"

namespace ravonel::soak {

namespace {

constexpr std::int32_t kUpper = 39;       // records of 40 elements, 0 to 39
constexpr std::int64_t kLogLimit = 2048;  // LogfileSize=2, see Soak.h
// Number and source of the errors that the full disk and the failing error service below raise
// themselves.
constexpr std::int32_t kFaultError = 440;
constexpr const char* kFaultSource = "Soak";

// ---- the world around the control ----

// The simulator's operating system with a disk that can be full: the log's entries and
// the INI file's replacement cannot be written while it is.
class SoakSystem : public System {
  public:
    SoakSystem(sim::Trace& trace, const std::string& folder) : inner_(trace, folder) {}
    // Life moves the virtual clock through this.
    sim::SimSystem& inner() { return inner_; }
    // Read at every append and write, so switching it takes effect with the next call.
    bool diskFull = false;

    double Now() override { return inner_.Now(); }
    std::string TimeText(double t) override { return inner_.TimeText(t); }
    std::string ShortDate(double t) override { return inner_.ShortDate(t); }
    std::string LongTime(double t) override { return inner_.LongTime(t); }
    std::string ProgramFolder() override { return inner_.ProgramFolder(); }
    std::string ProgramBaseName() override { return inner_.ProgramBaseName(); }
    void MessageBox(const std::string& text) override { inner_.MessageBox(text); }
    ProcessHandle StartProcess(const std::string& c) override { return inner_.StartProcess(c); }
    bool WaitProcess(ProcessHandle p, int ms) override { return inner_.WaitProcess(p, ms); }
    void CloseProcess(ProcessHandle p) override { inner_.CloseProcess(p); }
    void AppendFile(const std::string& path, const std::string& bytes) override {
        // Raises before the simulator is reached, so a refused write adds nothing at all. The
        // check for whole log lines can therefore stay in force while the disk is full.
        full();
        inner_.AppendFile(path, bytes);
    }
    std::int64_t FileSize(const std::string& path) override { return inner_.FileSize(path); }
    std::string ReadFile(const std::string& path) override { return inner_.ReadFile(path); }
    bool FileExists(const std::string& path) override { return inner_.FileExists(path); }
    void WriteFile(const std::string& path, const std::string& bytes) override {
        full();
        inner_.WriteFile(path, bytes);
    }
    // Renaming and removing go on working with a full disk, since neither needs new space.
    void RenameFile(const std::string& from, const std::string& to) override {
        inner_.RenameFile(from, to);
    }
    void RemoveFile(const std::string& path) override { inner_.RemoveFile(path); }

  private:
    void full() const {
        if (diskFull) throw Error(kFaultError, "no space left on device", kFaultSource);
    }
    sim::SimSystem inner_;
};

// The machine's components, with an error-message service that can fail.
class SoakComponents : public Components {
  public:
    explicit SoakComponents(sim::Machine& machine) : machine_(machine) {}
    // Error services hold a reference to this switch, so a change also reaches those handed out
    // earlier.
    bool errorServiceFailing = false;
    // Set when the control has been ended; server objects made after it are counted.
    bool controlEnded = false;
    // Must still be 0 when the life is over; end() reports anything above that.
    int madeAfterEnd = 0;

    std::shared_ptr<ServerObject> CreateServerObject() override {
        // The flag adds 0 before the end of the control and 1 after it.
        madeAfterEnd += controlEnded;
        return machine_.CreateServerObject();
    }
    std::shared_ptr<StatusObject> CreateStatusObject() override {
        madeAfterEnd += controlEnded;
        return machine_.CreateStatusObject();
    }
    std::shared_ptr<DataAccess> CreateDataAccess() override {
        madeAfterEnd += controlEnded;
        return machine_.CreateDataAccess();
    }
    // Not counted, because the control may still write state code 0 to the PLC when it ends.
    std::shared_ptr<PlcAccess> CreatePlcAccess() override { return machine_.CreatePlcAccess(); }
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override {
        return std::make_shared<Service>(machine_.CreateErrorMessage(), errorServiceFailing);
    }
    std::shared_ptr<PathComponent> CreatePathComponent() override {
        return machine_.CreatePathComponent();
    }

  private:
    // Stands in front of the machine's own error service and either raises or passes the report on
    // unchanged.
    class Service : public ErrorMessage {
      public:
        Service(std::shared_ptr<ErrorMessage> inner, const bool& failing)
            : inner_(std::move(inner)), failing_(failing) {}
        void ErrMessage(double number, const std::string& description, const std::string& source,
                        const std::string& text, bool firstReport) override {
            if (failing_) throw Error(kFaultError, "error service unavailable", kFaultSource);
            inner_->ErrMessage(number, description, source, text, firstReport);
        }

      private:
        std::shared_ptr<ErrorMessage> inner_;
        // A reference and not a copy, so the answer can change during the life of the service. The
        // components object must therefore outlive every service it made.
        const bool& failing_;
    };
    sim::Machine& machine_;
};

// ---- records ----

// A record on its side, as the checker follows it.
struct Record {
    Variant value;
    // 0 stands for the start record, with nothing to deliver. After it Next gives 1 to 32767 and
    // then 1 again.
    std::int16_t counter = 0;
    bool refused = false;    // cannot reach the other side whole
    bool delivered = false;  // reached the other side
    bool lost = false;       // was missing on the other side when it had to be there
};

// Both values are arrays 0..39 with the same numbers in every element.
bool SameRecord(const Variant& a, const Variant& b) {
    // Reading an element as a number can raise, for instance when it holds text. Such a value
    // counts as different instead of ending the run.
    try {
        if (!a.isArray() || !b.isArray()) return false;
        if (a.lbound() != 0 || b.lbound() != 0 || a.ubound() != kUpper || b.ubound() != kUpper)
            return false;
        // Elements are compared as numbers because a record may start as I4 or R8 and arrive as
        // another type with the same values. Written this way round, a NaN counts as a difference.
        for (std::int32_t i = 0; i <= kUpper; ++i)
            if (!(a.at(i).toR8() == b.at(i).toR8())) return false;
        return true;
    } catch (const Error&) {
        return false;
    }
}

// ---- faults ----

enum class Fault {
    ServerOp,     // one server operation fails (parameter: the operation)
    Unreachable,  // every server operation fails
    StatusWord,   // the server answers a bad status word (parameter: the word)
    PlcRead,      // reads of one PLC variable fail (parameter: the variable)
    PlcWrite,     // writes of one PLC variable fail (parameter: the variable)
    AckMissing,   // the PLC acknowledges nothing it receives
    DiskFull,     // the log and the INI file cannot be written
    ErrorService  // the error-message service fails
};

// Faults of the link between the control and its two parties; a record may fail to
// arrive while one of them lasts. The others must not keep a record from arriving.
bool OfLink(Fault f) {
    return f == Fault::ServerOp || f == Fault::Unreachable || f == Fault::StatusWord ||
           f == Fault::PlcRead || f == Fault::PlcWrite;
}

// The meaning of parameter depends on the kind: an index into kServerOps for ServerOp, an index
// into plcVars_ for PlcRead and PlcWrite, and the word itself for StatusWord. Other kinds leave it
// at 0.
struct Window {
    Fault kind;
    int parameter;
    std::int64_t until;  // the first second without it
};

// Windows refer to these by index. Another order or length changes what a given seed plays.
constexpr sim::ServerOp kServerOps[] = {
    sim::ServerOp::CreateFirst,  sim::ServerOp::CreateStatus, sim::ServerOp::Start,
    sim::ServerOp::CreateAccess, sim::ServerOp::Connect,      sim::ServerOp::Register,
    sim::ServerOp::Unregister,   sim::ServerOp::Status,       sim::ServerOp::Read,
    sim::ServerOp::Write,
};
// 1 is missing on purpose, since it is the good word that apply puts back when the fault ends.
constexpr std::int16_t kBadWords[] = {0, 2, 3, 4, 7, -3};

// The state code for the PLC of a display state and a status word.
std::int16_t Code(std::int16_t anzeige, std::int16_t status) {
    // Must come first: display state 1 with any other status word falls through to the last line
    // and gives 2.
    if (anzeige == 1 && status == 1) return 3;
    if (anzeige == 0 || anzeige > 5) return 0;
    if (anzeige == 2) return 1;
    if (anzeige == 3) return 4;
    // The status word is part of the code here: 7 gives 57 and -3 gives 47.
    if (anzeige == 4) return static_cast<std::int16_t>(50 + status);
    if (anzeige == 5) return 5;
    return 2;
}

// True if n decimal digits start at position at. The length is tested first, so a line that is too
// short is rejected without reading past its end.
bool Digits(const std::string& s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A log line: kind, "; ", date "dd:mm:yyyy", "; ", time "hh:mm:ss", "; ", text; or the line
// of a reduction, whose date and time are the system's short date and long time.
bool WholeLine(const std::string& line) {
    // The caller splits at CR LF pairs, so a single CR or LF left inside means that an entry was
    // torn or badly joined.
    if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos) return false;
    // The fixed part is 25 characters long: 1 for the kind, 10 for the date, 8 for the time and
    // three separators of 2. The text starts at index 25 and may be empty.
    if (line.size() < 25) return false;
    const char kind = line[0];
    if (kind != 'T' && kind != 'S' && kind != 'K' && kind != 'E') return false;
    if (line.compare(1, 2, "; ") != 0) return false;
    // A colon marks an ordinary entry and a dot the line of a reduction; the second separator of
    // the date must be the same character.
    const char sep = line[5];
    if (sep != ':' && sep != '.') return false;
    if (!Digits(line, 3, 2) || line[5] != sep || !Digits(line, 6, 2) || line[8] != sep ||
        !Digits(line, 9, 4))
        return false;
    if (line.compare(13, 2, "; ") != 0) return false;
    if (!Digits(line, 15, 2) || line[17] != ':' || !Digits(line, 18, 2) || line[20] != ':' ||
        !Digits(line, 21, 2))
        return false;
    if (line.compare(23, 2, "; ") != 0) return false;
    // A date with dots is accepted only together with the exact reduction text, so an ordinary
    // entry with the wrong date format is still reported.
    return sep == ':' || line.compare(25, std::string::npos, "File size reduced") == 0;
}

// ---- the life ----

class Life {
  public:
    // Members are initialised in the order of their declaration, so folder_ and trace_ exist
    // before the machine, the components and the system that are given them.
    explicit Life(const Settings& settings)
        : settings_(settings),
          random_(settings.seed),
          folder_(MakeFolder()),
          machine_(trace_),
          components_(machine_),
          system_(trace_, folder_) {
        // The designation and number must be the ones that prepare passes to Init, otherwise the
        // checker would watch other variables than the control uses.
        const names::ControlNames n = names::NamesOf("M1", 2);
        itemToPlc_ = n.ItemToPlc;
        itemFromPlc_ = n.ItemFromPlc;
        datazs_ = n.VarDatenToPlc;
        datazsauf_ = n.VarAuftragToPlc;
        datavs_ = n.VarDatenFromPlc;
        datavsauf_ = n.VarAuftragFromPlc;
        zustand_ = n.ZustandVariable;
        // Holds the same designation and number. With a wrong name checkLog would find no file and
        // silently check nothing.
        logFile_ = folder_ + "/Ravonel-M1_2.log";
        // The order matters: fault windows refer to these by index, and check takes the last one
        // for the state variable.
        plcVars_ = {datazs_, datazsauf_, datavs_, datavsauf_, zustand_};
    }

    ~Life() {
        // The control goes first because it works with the surface and the bound surroundings.
        // Only then is the binding cleared and the folder removed. The error code keeps a failed
        // removal from throwing out of the destructor.
        control_.reset();
        surface_.reset();
        BindOutside(Outside{});
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Each phase runs only if the one before it did not meet the stop condition. An early stop
    // therefore skips the ordered end and leaves the clean-up to the destructor.
    Result run() {
        prepare();
        for (now_ = 1; now_ <= settings_.seconds && !stopped(); ++now_) second(true);
        if (!stopped()) settle();
        if (!stopped()) end();
        // Settling and ending count now_ on beyond the configured length, so the figure is capped
        // at that length.
        result_.figures.seconds = std::min<std::int64_t>(now_, settings_.seconds);
        return result_;
    }

  private:
    // ---- set-up ----

    static std::string MakeFolder() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
        // zero byte. Each life gets a folder of its own and cannot meet the log of another.
        std::string pattern = (std::filesystem::temp_directory_path() / "ravonel-soak-XXXXXX");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw std::runtime_error(std::string("cannot make a folder: ") + std::strerror(errno));
        return buffer.data();
    }

    // Puts the world in place before the control sees it: the INI file, the items and variables on
    // both sides, the callbacks, then the binding, the surface and the control.
    void prepare() {
        // 0 to 8 and 0 to 5 seconds. Both are kept because check and settle derive from them how
        // long the control may take to recover.
        timerNewConnection_ = static_cast<int>(below(9));
        timerTestConnection_ = static_cast<int>(below(6));
        std::ofstream ini(folder_ + "/Ravonel.ini", std::ios::binary);
        ini << "[General]\r\nLogfileSize=2\r\nLogfileLevel=" << below(4)
            << "\r\nTimerNewConnection=" << timerNewConnection_
            << "\r\nTimerTestConnection=" << timerTestConnection_ << "\r\nTimerTimeOut=3\r\n";
        // Closed here so that the whole text is in the file before the control is made.
        ini.close();

        server_.value = Variant::Array(VarType::I2, 0, kUpper);
        server_.delivered = true;  // the PLC starts with the same empty record
        offer_.value = Variant::Array(VarType::I2, 0, kUpper);
        offer_.delivered = true;  // counter 0: nothing to deliver
        machine_.setItem(itemToPlc_, server_.value);
        machine_.setItem(itemFromPlc_, Variant::Array(VarType::I2, 0, kUpper));
        machine_.setPlc(datazs_, Variant::Array(VarType::I2, 0, kUpper));
        machine_.setPlc(datazsauf_, Variant::I2(0));
        machine_.setPlc(datavs_, offer_.value);
        machine_.setPlc(datavsauf_, Variant::I2(0));
        // Through these two callbacks a wrong write is noted at the moment it happens, with the
        // second it belongs to.
        machine_.onPlcWrite = [this](const std::string& n, const Variant& v) { plcWritten(n, v); };
        machine_.onItemWrite = [this](const std::string& p, const Variant& v) {
            itemWritten(p, v);
        };

        host_.onYield = [this] { yielded(); };
        BindOutside(Outside{&components_, &host_, &system_});
        surface_ = std::make_unique<sim::SimSurface>(trace_, nullptr);
        control_ = std::make_unique<Ravonel>(surface_->surface());
        std::int16_t nummer = 2, maschine = 1;
        std::string bezeichnung = "M1";
        control_->Init(nummer, maschine, bezeichnung, true);
        // Starting may already have written to the log, so it is checked before the first second.
        checkLog();
    }

    // ---- one second ----

    void second(bool lively) {
        // With lively false, as in settle and end, there are no new faults, records or operator
        // actions, but acknowledgements, ticks and checks go on. The event flag is cleared first
        // so that it speaks for this second alone.
        eventInTick_ = false;
        if (lively) faults();
        acknowledge();
        if (lively) {
            if (below(6) == 0) publish();
            if (below(40) == 0) publish();  // a second record at once
            if (below(7) == 0) offer();
            operatorActs();
        }
        // The clock moves before the tick, so each tick finds one more second gone by.
        system_.inner().advance(1);
        // This loop plays the timer: one tick a second, and none while the control has it switched
        // off.
        if (surface_->timerEnabled()) control_->Timer_Timer();
        check();
    }

    // Ends windows that have run out before a new one may open, so the same fault can begin again
    // in the second in which it ended.
    void faults() {
        for (std::size_t i = 0; i < windows_.size();) {
            if (windows_[i].until <= now_) {
                apply(windows_[i], false);
                // The next window moves into place i, so i is not advanced here.
                windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (below(20) == 0) open();
        bool link = false;
        // Looks at the windows still open after both steps, the new one included, so this second
        // counts as faulty if one link fault is active during its tick.
        for (const Window& w : windows_) link = link || OfLink(w.kind);
        if (link) {
            lastLinkFault_ = now_;
            ++result_.figures.faultSeconds;
        }
    }

    // Draws a fault out of sixteen equal chances: three each for a server operation, a PLC read
    // and a PLC write, two each for a status word and missing acknowledgements, one each for the
    // rest.
    void open() {
        Window w{};
        switch (below(16)) {
            case 0:
            case 1:
            case 2:
                w.kind = Fault::ServerOp;
                w.parameter = static_cast<int>(below(std::size(kServerOps)));
                break;
            case 3:
                w.kind = Fault::Unreachable;
                break;
            case 4:
            case 5:
                w.kind = Fault::StatusWord;
                w.parameter = kBadWords[below(std::size(kBadWords))];
                break;
            case 6:
            case 7:
            case 8:
                w.kind = Fault::PlcRead;
                w.parameter = static_cast<int>(below(plcVars_.size()));
                break;
            case 9:
            case 10:
            case 11:
                w.kind = Fault::PlcWrite;
                w.parameter = static_cast<int>(below(plcVars_.size()));
                break;
            case 12:
            case 13:
                w.kind = Fault::AckMissing;
                break;
            case 14:
                w.kind = Fault::DiskFull;
                break;
            default:
                w.kind = Fault::ErrorService;
                break;
        }
        // Leaves before anything is switched on. Two windows on the same target would undo each
        // other, as the end of the first would switch the fault off while the second still lasts.
        // That is why status words exclude each other whatever their value: the machine has only
        // one.
        for (const Window& other : windows_)
            if (other.kind == w.kind &&
                (other.parameter == w.parameter || w.kind == Fault::StatusWord))
                return;  // one window of a kind at a time
        // Mostly a few seconds, now and then a long outage.
        const std::int64_t length = below(8) == 0 ? 5 + static_cast<std::int64_t>(below(40))
                                                  : 1 + static_cast<std::int64_t>(below(4));
        // A window opened in second 10 with length 3 gets 13 here, is active in seconds 10, 11 and
        // 12, and is taken back at the start of 13. Short windows last 1 to 4 seconds, long ones 5
        // to 44.
        w.until = now_ + length;
        apply(w, true);
        windows_.push_back(w);
        ++result_.figures.faults;
        if (OfLink(w.kind)) lastLinkFault_ = now_;
    }

    // Switches a fault on or takes it back. Both directions sit in one place so that each kind is
    // undone by the same call that caused it.
    void apply(const Window& w, bool on) {
        const int count = on ? sim::kAlways : 0;
        switch (w.kind) {
            case Fault::ServerOp:
                machine_.failServer(kServerOps[w.parameter], count);
                break;
            case Fault::Unreachable:
                machine_.setReachable(!on);
                break;
            case Fault::StatusWord:
                // The end of the window restores 1, the good status word.
                machine_.setStatusWord(
                    Variant::I2(on ? static_cast<std::int16_t>(w.parameter) : 1));
                break;
            case Fault::PlcRead:
                machine_.failPlcRead(plcVars_[static_cast<std::size_t>(w.parameter)], count);
                break;
            case Fault::PlcWrite:
                machine_.failPlcWrite(plcVars_[static_cast<std::size_t>(w.parameter)], count);
                break;
            case Fault::AckMissing:
                ackMissing_ = on;
                // Acknowledgements already on their way are dropped too, so that none arrives
                // during the fault. Records written while it lasts are not acknowledged later
                // either.
                if (on) acks_.clear();
                break;
            case Fault::DiskFull:
                system_.diskFull = on;
                break;
            case Fault::ErrorService:
                components_.errorServiceFailing = on;
                break;
        }
    }

    // With a negative parameter any window of the kind counts.
    bool active(Fault kind, int parameter = -1) const {
        for (const Window& w : windows_)
            if (w.kind == kind && (parameter < 0 || w.parameter == parameter)) return true;
        return false;
    }

    // Holds for a second in which faults() found a link fault open, because it then sets
    // lastLinkFault_ to the current second.
    bool linkFaultNow() const { return lastLinkFault_ == now_; }

    // The PLC takes over what it received, a few seconds late.
    void acknowledge() {
        // Each write has its own delay, so an older counter may be set after a newer one, and the
        // control has to cope with that.
        for (std::size_t i = 0; i < acks_.size();) {
            if (acks_[i].second <= now_) {
                machine_.setPlc(datazsauf_, Variant::I2(acks_[i].first));
                acks_.erase(acks_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }

    // A record of 40 elements: the counter in element 0, the rest at random, of a type
    // that the other side's 16-bit buffer takes whole, or now and then of one it cannot.
    Variant MakeRecord(std::int16_t counter, bool serverSide, bool& refused) {
        // Out of 100 draws, 10 give I4 and 10 give R8 that fit, 4 give I4 and 2 give R8 with one
        // element too large, and on the server side 1 gives a short record. The rest are I2.
        refused = false;
        VarType type = VarType::I2;
        std::int32_t upper = kUpper;
        int unfit = -1;  // the element that does not fit 16 bits
        const std::uint32_t pick = below(100);
        if (pick < 10) {
            type = VarType::I4;
        } else if (pick < 20) {
            type = VarType::R8;
        } else if (pick < 24) {
            type = VarType::I4;
            // Elements 1 to 39, so an I4 record keeps a readable counter in element 0. The R8 case
            // below draws from 0 to 39 and may spoil the counter as well.
            unfit = 1 + static_cast<int>(below(kUpper));
        } else if (pick < 26) {
            type = VarType::R8;
            unfit = static_cast<int>(below(kUpper + 1));
        } else if (serverSide && pick < 27) {
            upper = kUpper - 1;  // too short for the entry: a transfer error
        }
        Variant r = Variant::Array(type, 0, upper);
        for (std::int32_t i = 0; i <= upper; ++i) {
            // Shifts 0 to 65535 down to -32768 to 32767, so these values fit 16 bits in every
            // record type.
            const auto v =
                static_cast<std::int16_t>(static_cast<std::int32_t>(below(65536)) - 32768);
            r.set(i, Variant::I4(i == 0 ? counter : v));
        }
        if (unfit >= 0) {
            // Each of these values is above 32767: 1e300 in place of the counter, 40000 plus the
            // counter elsewhere (40005 for counter 5), or 70000 in an I4 record.
            r.set(unfit, type == VarType::R8 ? Variant::R8(unfit == 0 ? 1e300 : 40000.0 + counter)
                                             : Variant::I4(70000));
            refused = true;
        }
        if (upper != kUpper) refused = true;
        return r;
    }

    // Wraps from 32767 to 1 and leaves out 0, which stands for nothing to deliver.
    static std::int16_t Next(std::int16_t counter) {
        return counter >= 32767 ? std::int16_t{1} : static_cast<std::int16_t>(counter + 1);
    }

    // Replaces the server's record. One that had not arrived yet counts as superseded and not as
    // lost, since only the current record has to reach the PLC; refused ones were counted when
    // they were made.
    void publish() {
        Direction& d = result_.figures.toPlc;
        if (!server_.delivered && !server_.refused) ++d.superseded;
        Record r;
        r.counter = Next(server_.counter);
        r.value = MakeRecord(r.counter, true, r.refused);
        ++d.published;
        if (r.refused) ++d.refused;
        // Done before the machine is told, so that a write set off by the notification is compared
        // with the new record and not with the old one.
        server_ = r;
        if (server_.value.ubound() != kUpper) lastShortRecord_ = now_;
        machine_.setItem(itemToPlc_, server_.value);
        machine_.notify(itemToPlc_);
    }

    // The PLC side of publish. There is no notification here, because the control has to find the
    // new counter by reading it.
    void offer() {
        Direction& d = result_.figures.toServer;
        if (!offer_.delivered && !offer_.refused) ++d.superseded;
        Record r;
        r.counter = Next(offer_.counter);
        r.value = MakeRecord(r.counter, false, r.refused);
        ++d.published;
        if (r.refused) ++d.refused;
        offer_ = r;
        // Data first, counter second, so the counter does not announce a record that is not in
        // place yet.
        machine_.setPlc(datavs_, offer_.value);
        machine_.setPlc(datavsauf_, Variant::I2(offer_.counter));
    }

    void operatorActs() {
        if (below(400) == 0 && surface_->resetEnabled()) {
            ++result_.figures.resets;
            // A reset interrupts the data exchange on purpose, so the time allowed for coming back
            // starts again from here.
            lastReset_ = now_;
            control_->CommandReset_Click();
        }
        if (below(250) == 0) {
            ++result_.figures.levelClicks;
            control_->CommandLevel_Click();
        }
        if (below(250) == 0) changeLanguage();
        if (below(800) == 0) {
            ++result_.figures.logClicks;
            control_->CommandLogFile_Click();
        }
        // Plans an event for the first to sixth yield from now; yielded() counts down and delivers
        // it.
        if (below(60) == 0) yieldEventIn_ = 1 + static_cast<int>(below(6));
    }

    void changeLanguage() {
        static constexpr std::int32_t kLanguages[] = {1033, 1031, 1036};
        const std::int32_t language = kLanguages[below(3)];
        ++result_.figures.languageChanges;
        // The surface changes first, so it already shows the new language when the control is
        // told.
        surface_->setLanguage(language);
        control_->VWLanguage_LanguageChange(language);
    }

    // The host delivers an event of its own while the control yields to it.
    void yielded() {
        // A planned end goes before any other event. This runs inside a call of the control, so
        // its end falls into the middle of unfinished work, which is what end() wants to try.
        if (terminateAtYield_ > 0 && --terminateAtYield_ == 0 && control_) {
            terminate();
            return;
        }
        // 0 means that nothing is planned. With 3, two yields pass and the third one delivers the
        // event.
        if (yieldEventIn_ == 0 || --yieldEventIn_ > 0 || !control_) return;
        // Tells check that the display state may have moved after the state code was written in
        // this tick.
        eventInTick_ = true;
        ++result_.figures.yieldEvents;
        switch (below(4)) {
            case 0:
                machine_.notify(itemToPlc_);
                break;
            case 1:
                if (surface_->resetEnabled()) {
                    ++result_.figures.resets;
                    lastReset_ = now_;
                    control_->CommandReset_Click();
                }
                break;
            case 2:
                changeLanguage();
                break;
            default:
                ++result_.figures.levelClicks;
                control_->CommandLevel_Click();
                break;
        }
    }

    // ---- what the control writes ----

    void terminate() {
        // Set before the call, so that writes made while the control terminates already fall under
        // the rules for an ended control.
        ended_ = true;
        components_.controlEnded = true;
        bool value = true;
        control_->Terminate(value);
    }

    void plcWritten(const std::string& name, const Variant& value) {
        // The one write allowed after the end is state code 0 to the state variable.
        if (ended_ && !(name == zustand_ && EqualAsNumbers(value, Variant::I2(0))))
            violation("after its end the control wrote " + sim::ValueText(value) + " to " + name);
        if (name != datazs_) return;
        Direction& d = result_.figures.toPlc;
        ++d.writes;
        // Writing the current record to the PLC again is accepted and counted as a write only,
        // unlike the other direction, where itemWritten reports a second arrival.
        if (!SameRecord(value, server_.value)) {
            violation("the PLC received " + sim::ValueText(value) +
                      ", which is not the server's current record " +
                      sim::ValueText(server_.value));
        } else if (!server_.delivered) {
            server_.delivered = true;
            ++d.delivered;
        }
        if (ackMissing_) return;
        try {
            // The acknowledgement takes its counter from the data received. If element 0 cannot be
            // read as a 16-bit number there is none, and the error is dropped.
            const std::int16_t counter = value.at(0).toI2();
            // Due in 0 to 6 seconds. Even a delay of 0 takes effect in the next second, because
            // acknowledge runs before the tick.
            acks_.emplace_back(counter, now_ + static_cast<std::int64_t>(below(7)));
        } catch (const Error&) {
        }
    }

    // Checks what reaches the server. A write to another item is reported only after the end of
    // the control.
    void itemWritten(const std::string& path, const Variant& value) {
        if (ended_) violation("after its end the control wrote to the server item " + path);
        if (path != itemFromPlc_) return;
        Direction& d = result_.figures.toServer;
        ++d.writes;
        if (!SameRecord(value, offer_.value)) {
            violation("the server received " + sim::ValueText(value) +
                      ", which is not the PLC's current record " + sim::ValueText(offer_.value));
        } else if (offer_.delivered) {
            // Also catches a write of the start record, which counts as delivered from the
            // beginning.
            violation("the PLC's record " + std::to_string(offer_.counter) +
                      " reached the server a second time");
        } else {
            offer_.delivered = true;
            ++d.delivered;
        }
    }

    // ---- the checks after each second ----

    bool inExchange() const {
        // All four must hold, because check takes this as the mark of a completed good data step
        // and then expects both records to have arrived.
        const KommZustand& k = control_->kommZustand;
        return k.Schritt == 30 && k.Anzeige == 1 && k.AllesSenden == 0 && k.Beendet == 0;
    }

    void check() {
        const KommZustand& k = control_->kommZustand;
        const bool exchange = inExchange();
        if (exchange) ++result_.figures.exchangeSeconds;

        // After a data step with a good status in a second without a fault of the link,
        // each side holds the other's current record (unless it cannot be taken whole).
        if (exchange && !linkFaultNow()) {
            arrived(server_, machine_.plc(datazs_), result_.figures.toPlc,
                    "the server's record " + std::to_string(server_.counter) +
                        " is not in the PLC after a good data step without faults");
            arrived(offer_, machine_.item(itemFromPlc_), result_.figures.toServer,
                    "the PLC's record " + std::to_string(offer_.counter) +
                        " is not on the server after a good data step without faults");
        }

        // Back to data exchange once the faults are over. A server record too short for
        // the entry is a fault of the server that lasts until it publishes the next one.
        if (server_.value.ubound() != kUpper) lastShortRecord_ = now_;
        // The latest of the three disturbances; the waiting time counts from there.
        const std::int64_t calm = std::max({lastLinkFault_, lastReset_, lastShortRecord_});
        // The two configured waits plus 10 seconds of margin. With 8 and 5 the control may stay
        // out of data exchange for 23 seconds, and the 24th is reported.
        const std::int64_t bound = timerNewConnection_ + timerTestConnection_ + 10;
        if (exchange) {
            // A standstill is reported once; only a return to data exchange arms the report again.
            stuckReported_ = false;
        } else if (!ending_ && !stuckReported_ && now_ - calm > bound) {
            stuckReported_ = true;
            violation("no data exchange " + std::to_string(now_ - calm) +
                      " seconds after the last fault (Schritt " + std::to_string(k.Schritt) +
                      ", Anzeige " + std::to_string(k.Anzeige) + ", error line \"" + k.FehlerZeile +
                      "\")");
        }

        // The state code follows the display state, unless the PLC could not take it or
        // an event during the tick's last yield moved the display state after it.
        const int zustand = static_cast<int>(plcVars_.size()) - 1;
        if (!eventInTick_ && !active(Fault::PlcWrite, zustand) &&
            !active(Fault::PlcRead, zustand)) {
            // An ended control must show 0 whatever its last display state was.
            const std::int16_t expected = k.Beendet == -1 ? 0 : Code(k.Anzeige, k.ServerStatus);
            // An empty variable counts as 0, as the control reads it.
            const Variant held = machine_.plc(zustand_);
            if (!EqualAsNumbers(held, Variant::I2(expected)))
                violation("the PLC shows state code " + sim::ValueText(held) + " for Anzeige " +
                          std::to_string(k.Anzeige) + " and status word " +
                          std::to_string(k.ServerStatus) + " (expected " +
                          std::to_string(expected) + ")");
        }
        checkLog();
    }

    void arrived(Record& r, const Variant& there, Direction& d, const std::string& what) {
        // A refused record cannot arrive whole, and a lost one has been reported already, so
        // neither gives a new violation each second.
        if (r.refused || r.lost) return;
        if (SameRecord(there, r.value)) return;
        r.lost = true;
        ++d.lost;
        violation(what);
    }

    void checkLog() {
        std::ifstream in(logFile_, std::ios::binary);
        // No file is no violation, as nothing may have been logged yet.
        if (!in) return;
        std::ostringstream all;
        all << in.rdbuf();
        const std::string log = all.str();
        const auto size = static_cast<std::int64_t>(log.size());
        // Entries only make the file longer, so a smaller size than at the last check means that
        // it was reduced.
        if (size < logSize_) ++result_.figures.logReductions;
        logSize_ = size;
        result_.figures.largestLog = std::max(result_.figures.largestLog, size);
        // This must be settled before the loop below: since the file ends in CR LF, the search for
        // the next line end always finds one.
        if (!log.empty() && (log.size() < 2 || log.compare(log.size() - 2, 2, "\r\n") != 0)) {
            violation("the log ends in the middle of a line");
            return;
        }
        std::size_t from = 0;
        std::string first, last;
        while (from < log.size()) {
            const std::size_t end = log.find("\r\n", from);
            const std::string line = log.substr(from, end - from);
            if (!WholeLine(line)) {
                violation("the log holds a line that is not whole: \"" + line + "\"");
                return;
            }
            // The first line tells whether the file was reduced, and the last one how far it may
            // pass the limit.
            if (from == 0) first = line;
            last = line;
            from = end + 2;
        }
        // A reduction cuts a tenth of the limit and keeps the entry that caused it, so a
        // reduced log may pass the limit by at most that last entry.
        const bool reduced =
            first.size() > 25 && first.compare(25, std::string::npos, "File size reduced") == 0;
        // The 2 stands for the line end. With a last line of 60 characters, a reduced log may
        // reach 2048 + 62 = 2110 bytes; a log that was not reduced gets no allowance.
        const auto slack = reduced ? static_cast<std::int64_t>(last.size() + 2) : 0;
        if (size > kLogLimit + slack)
            violation("the log holds " + std::to_string(size) + " bytes, above its limit of " +
                      std::to_string(kLogLimit));
    }

    // ---- the end ----

    // The faults go, a fresh record on each side, and the control must bring both over.
    void settle() {
        // Takes back each open fault at once instead of waiting for its end, so that nothing
        // disturbs the last two records.
        for (const Window& w : windows_) apply(w, false);
        windows_.clear();
        ++now_;
        publishGood();
        offerGood();
        // The configured waits plus 12 seconds, slightly more than check allows, so a standstill
        // is reported there first.
        const std::int64_t until = now_ + timerNewConnection_ + timerTestConnection_ + 12;
        for (; now_ <= until && !stopped(); ++now_) second(false);
        if (stopped()) return;
        if (!inExchange()) violation("no data exchange at the end of the life");
        // A record already marked as lost was counted by arrived. This catches one that check
        // could not judge because data exchange was never reached.
        if (!server_.delivered && !server_.lost) {
            ++result_.figures.toPlc.lost;
            violation("the last server record never reached the PLC");
        }
        if (!offer_.delivered && !offer_.lost) {
            ++result_.figures.toServer.lost;
            violation("the last PLC record never reached the server");
        }
    }

    // Each attempt really replaces the server's record and counts in the figures; it goes on until
    // one fits whole. Refused ones in between do not count as superseded.
    void publishGood() {
        do {
            publish();
        } while (server_.refused);
    }
    void offerGood() {
        do {
            offer();
        } while (offer_.refused);
    }

    // The host ends the control, half of the lives while one of its ticks yields to it,
    // some of them after a reset, so that the end falls into the start or an attempt.
    void end() {
        // From here on a control without data exchange is expected, so check no longer reports a
        // standstill.
        ending_ = true;
        if (below(2) == 0) {
            if (below(2) == 0 && surface_->resetEnabled()) control_->CommandReset_Click();
            // The end falls on one of the next 12 yields. If 20 seconds do not bring enough of
            // them, the control is ended below.
            terminateAtYield_ = 1 + static_cast<int>(below(12));
            for (int i = 0; i < 20 && !ended_; ++i, ++now_) second(false);
        }
        if (!ended_) terminate();
        // Three more seconds give an ended control the chance to betray itself by a late write or
        // a new server object.
        for (int i = 0; i < 3; ++i, ++now_) second(false);
        // Destroyed before the last checks, so that they also cover what its destructor does.
        control_.reset();
        if (components_.madeAfterEnd > 0)
            violation("the control made " + std::to_string(components_.madeAfterEnd) +
                      " server objects after its end");
        // Compares type and value, so an empty variable does not pass here, although check would
        // accept it as 0.
        if (!(machine_.plc(zustand_) == Variant::I2(0)))
            violation("the PLC does not show state code 0 after the end");
        if (!machine_.registeredItems().empty())
            violation("the server keeps a registration after the end");
    }

    // ---- helpers ----

    std::uint32_t below(std::size_t n) { return static_cast<std::uint32_t>(random_() % n); }

    // Keeps the first kMaxViolations messages and drops the rest; reaching that number also stops
    // the life.
    void violation(const std::string& what) {
        if (result_.violations.size() < kMaxViolations)
            result_.violations.push_back("second " + std::to_string(now_) + ": " + what);
    }

    bool stopped() const {
        return result_.violations.size() >= kMaxViolations ||
               (settings_.stopAtFirst && !result_.violations.empty());
    }

    // The order of these members counts: what is declared later uses what stands before it and is
    // destroyed first.
    Settings settings_;
    std::mt19937 random_;
    std::string folder_;
    sim::Trace trace_;
    sim::Machine machine_;
    SoakComponents components_;
    sim::SimHost host_;
    SoakSystem system_;
    std::unique_ptr<sim::SimSurface> surface_;
    std::unique_ptr<Ravonel> control_;

    std::string itemToPlc_, itemFromPlc_, datazs_, datazsauf_, datavs_, datavsauf_, zustand_;
    std::vector<std::string> plcVars_;
    std::string logFile_;
    int timerNewConnection_ = 0;
    int timerTestConnection_ = 0;

    std::int64_t now_ = 0;
    // The record the server publishes now, bound for the PLC.
    Record server_;
    // The record the PLC offers now, bound for the server.
    Record offer_;
    std::vector<Window> windows_;
    std::vector<std::pair<std::int16_t, std::int64_t>> acks_;  // counter, due second
    bool ackMissing_ = false;
    // Yields left until a planned event; 0 if none is planned.
    int yieldEventIn_ = 0;
    bool eventInTick_ = false;
    // The three marks start at 0, so the first connection must come within the same time as a
    // recovery.
    std::int64_t lastLinkFault_ = 0;
    std::int64_t lastReset_ = 0;
    std::int64_t lastShortRecord_ = 0;
    bool stuckReported_ = false;
    bool ending_ = false;
    bool ended_ = false;
    // Yields left until the end of the control; 0 if none is planned.
    int terminateAtYield_ = 0;
    std::int64_t logSize_ = 0;
    Result result_;
};

// Formats the figures of one direction. Superseded and refused records stand apart from lost ones,
// since only a lost record is a failure.
std::string Line(const char* what, const Direction& d) {
    std::ostringstream s;
    s << what << ": published " << d.published << ", delivered " << d.delivered << ", superseded "
      << d.superseded << ", refused " << d.refused << ", lost " << d.lost << " (" << d.writes
      << " writes)";
    return s.str();
}

}  // namespace

// The result is copied out before the Life is destroyed, and with it the folder and the log, so it
// stays usable afterwards.
Result Run(const Settings& settings) {
    Life life(settings);
    return life.run();
}

// Starts with the seed, which is needed together with the same settings to play the life again.
std::string Describe(const Settings& settings, const Figures& f) {
    std::ostringstream s;
    s << "soak seed " << settings.seed << ", " << f.seconds << " virtual seconds\n";
    s << "  " << Line("server records to the PLC", f.toPlc) << "\n";
    s << "  " << Line("PLC records to the server", f.toServer) << "\n";
    s << "  faults: " << f.faults << " windows, " << f.faultSeconds
      << " seconds with a fault of the link; data exchange " << f.exchangeSeconds << " seconds\n";
    s << "  operator: " << f.resets << " resets, " << f.levelClicks << " level clicks, "
      << f.languageChanges << " language changes, " << f.logClicks << " log clicks, "
      << f.yieldEvents << " events during a yield\n";
    s << "  log: " << f.logReductions << " reductions, largest " << f.largestLog << " bytes\n";
    return s.str();
}

}  // namespace ravonel::soak
