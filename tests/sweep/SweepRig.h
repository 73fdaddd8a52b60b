// One control on the test doubles driven through a whole working life by a host that
// behaves like a real one: it ticks the control only while its timer is enabled, defers
// destroying the control while one of its procedures runs, and checks after every event
// it delivers what must hold whatever failed around the control.
//
// The life: start-up, a level click, the connection, the first copy of the server's
// record to the PLC, a record announced by the server that cannot be converted for the PLC
// and a newer one that can, a record offered by the PLC,
// a bad status word with its test wait, the log file opened in the editor, a reset with its new
// connection, then the end through Terminate and the host's destruction. Between the reconnection
// and the end the host gives the control the chance to show that it finds its way back to data
// exchange.
//
// No record is lost: after every data step that ran with the failure behind it (or
// without one), the PLC holds the server's current record and the server holds the PLC's
// current record, each as the receiving buffer holds it, unless an element of that record
// cannot be converted at all (such a record is refused, and a newer one replaces it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/Ravonel.h"
#include "outside/Checked.h"
#include "records/Names.h"
#include "support/Fakes.h"

namespace ravonel::test::sweep {

inline constexpr const char* kIni = "/panel/Ravonel.ini";
// The names of the control the sweeps start: "M1" number 2.
inline const names::ControlNames kNames = names::NamesOf("M1", 2);
inline const std::string kItemToPlc = kNames.ItemToPlc;
inline const std::string kItemFromPlc = kNames.ItemFromPlc;
inline const std::string kZustand = kNames.ZustandVariable;
inline const std::string kDatenToPlc = kNames.VarDatenToPlc;
inline const std::string kAuftragToPlc = kNames.VarAuftragToPlc;
inline const std::string kDatenFromPlc = kNames.VarDatenFromPlc;
inline const std::string kAuftragFromPlc = kNames.VarAuftragFromPlc;

// Short waits keep a life to a few dozen ticks; a log limit of 1 KiB makes the diary
// reduce itself several times on the way; the level starts at 2 so that the level click
// writes the INI and every trace line is logged from then on.
inline constexpr const char* kIniText =
    "[General]\r\nLogfileSize=1\r\nLogfileLevel=2\r\nTimerNewConnection=1\r\n"
    "TimerTestConnection=1\r\nTimerTimeOut=3\r\n";

// A record 0..39 of the given element type: order counter in element 0 (and the low word
// in element 1), then the given fill.
inline Variant Record(VarType type, std::int32_t counter, double fill) {
    Variant a = Variant::Array(type, 0, 39);
    a.set(0, Variant::I4(0));
    a.set(1, Variant::I4(counter));
    for (std::int32_t k = 2; k <= 39; ++k) a.set(k, Variant::R8(fill + k));
    return a;
}

// What a run saw, for the report of the sweep.
struct Outcome {
    bool faultFired = false;
    bool neededReset = false;
    bool ended = false;
    bool destroyed = false;
    std::string destroyedAfter;  // the event after which the host destroyed the control
};

class Life {
  public:
    // An event the host delivers while the control yields to it.
    enum class Event { None, Reset, Notify, LanguageChange, Terminate, Destruction };
    static const char* Name(Event e) {
        switch (e) {
            case Event::None:
                return "no event";
            case Event::Reset:
                return "a reset click";
            case Event::Notify:
                return "a Notify";
            case Event::LanguageChange:
                return "a language change";
            case Event::Terminate:
                return "Terminate";
            case Event::Destruction:
                return "the host's destruction";
        }
        return "?";
    }

    // `op`/`position`: the one call that fails (none when op is empty). `yieldAt`/`event`:
    // the yield (counted from 1 over the whole life) at which the host delivers `event`.
    Life(std::string op = "", int position = 0, int yieldAt = 0, Event event = Event::None)
        : op_(std::move(op)), position_(position), yieldAt_(yieldAt), event_(event) {
        w.system.files[kIni] = kIniText;
        auto& items = w.components.server.items;
        auto& plc = w.components.plcVars;
        items[kItemToPlc] = Record(VarType::I4, 1, 100);
        items[kItemFromPlc] = Record(VarType::R8, 0, 0);
        plc[kDatenToPlc] = Record(VarType::I2, 0, 0);
        plc[kAuftragToPlc] = Variant::I4(0);  // the PLC has taken over no record yet
        plc[kDatenFromPlc] = Record(VarType::I2, 0, 0);
        plc[kAuftragFromPlc] = Variant::I2(0);
        plc[kZustand] = Variant::I2(0);
        w.system.processWaits = 2;  // the editor stays open for two polls
        if (!op_.empty()) w.faults.fail(op_, position_);
        installYieldHook();
    }

    World w;
    std::unique_ptr<Ravonel> c;
    int yields = 0;
    int recordChecks = 0;  // data steps after which the records were checked

    // The whole life. The checks run as it goes; the outcome tells what happened.
    Outcome run() {
        c = std::make_unique<Ravonel>(w.surface());

        initialised_ = true;
        act("Init", [&] {
            std::int16_t nummer = 2, maschine = 1;
            std::string bezeichnung = "M1";
            c->Init(nummer, maschine, bezeichnung, true);
        });
        act("CommandLevel_Click", [&] { c->CommandLevel_Click(); });
        ticks(3);  // the start countdown, the connection, the first copy to the PLC

        // The server announces a new record; one element does not fit the PLC's buffer, so
        // it is refused. A newer record replaces it.
        w.components.server.items[kItemToPlc] = Record(VarType::I4, 2, 200);
        w.components.server.items[kItemToPlc].set(7, Variant::I4(70000));
        act("Notify", [&] { notify(); });
        w.components.server.items[kItemToPlc] = Record(VarType::I4, 3, 400);
        act("Notify", [&] { notify(); });

        // The PLC offers a record of its own.
        w.components.plcVars[kDatenFromPlc] = Record(VarType::I2, 0, 300);
        w.components.plcVars[kAuftragFromPlc] = Variant::I2(1);
        ticks(1);

        // The server reports a bad status for one query: error line, test wait, and back.
        w.components.server.status = Variant::I2(2);
        ticks(1);
        w.components.server.status = Variant::I2(1);
        ticks(2);

        act("CommandLogFile_Click", [&] { c->CommandLogFile_Click(); });
        act("CommandReset_Click", [&] { c->CommandReset_Click(); });
        ticks(3);  // the start countdown again, the new connection, the copy to the PLC

        recover();

        act("Terminate", [&] {
            bool value = true;
            c->Terminate(value);
        });
        ticks(1);  // none is due any more
        destroyNow("the end of the life");

        outcome_.faultFired = fired();
        return outcome_;
    }

    // The operations and their numbers of calls in this life so far (plain names only).
    std::map<std::string, int> operations() const {
        std::map<std::string, int> out;
        for (const auto& [name, n] : w.faults.counts())
            if (name.find(':') == std::string::npos) out[name] = n;
        return out;
    }

  private:
    bool fired() const { return !op_.empty() && w.faults.calls(op_) >= position_; }

    std::string where(const std::string& action) const {
        std::ostringstream s;
        s << action;
        if (!op_.empty()) s << " with " << op_ << " #" << position_ << " failing";
        if (event_ != Event::None) s << " with " << Name(event_) << " at yield " << yieldAt_;
        return s.str();
    }

    // Delivers one event of the host to the control and checks what must hold after it.
    void act(const std::string& action, const std::function<void()>& event) {
        if (!c) return;
        const int timerCallsBefore = w.faults.calls("timer.set");
        const bool firedBefore = fired();
        try {
            event();
        } catch (...) {
            ADD_FAILURE() << "a failure reached the host: " << where(action);
        }
        if (destroyPending_) {
            // The procedure that yielded has returned: the deferred destruction runs now.
            EXPECT_FALSE(c->busy()) << where(action);
            destroyNow(action);
            return;
        }
        EXPECT_FALSE(c->busy()) << "still marked as running after " << where(action);
        if (!initialised_) return;
        const KommZustand& k = c->kommZustand;
        EXPECT_TRUE(k.Schritt == 10 || k.Schritt == 20 || k.Schritt == 30 || k.Schritt == 40)
            << "Schritt " << k.Schritt << " after " << where(action);
        EXPECT_TRUE(k.Anzeige >= 0 && k.Anzeige <= 5)
            << "Anzeige " << k.Anzeige << " after " << where(action);
        // A failure of the timer itself may leave it as it was: disabled while running,
        // so that no tick comes until the operator's reset runs one, or enabled at the
        // end, so that one more tick comes and disables it.
        const bool timerFailedNow = op_ == "timer.set" && !firedBefore && fired() &&
                                    w.faults.calls("timer.set") > timerCallsBefore;
        if (timerFailedNow && !w.timer.on) timerFailed_ = true;
        if (w.timer.on) timerFailed_ = false;
        if (k.Beendet == kTrue) {
            outcome_.ended = true;
            EXPECT_TRUE(!w.timer.on || timerFailedNow)
                << "timer enabled after the end, " << where(action);
        } else if (!timerFailed_) {
            EXPECT_TRUE(w.timer.on) << "timer left disabled after " << where(action);
        }
    }

    // Ticks as the host's timer would: only while it is enabled. After a data step that
    // the failure did not hit, no record is lost.
    void ticks(int n) {
        for (int i = 0; i < n && c && w.timer.on; ++i) {
            const bool imDatenschritt = c->kommZustand.Schritt == 30;
            const bool firedBefore = fired();
            act("Timer_Timer", [&] { c->Timer_Timer(); });
            if (imDatenschritt && fired() == firedBefore && inDataExchange()) checkNoRecordLost();
        }
    }

    // `target` holds `record` when storing the record's elements into it, each converted to
    // the target's element type, changes nothing; a record with an element that does not
    // convert counts as held.
    static bool Holds(const Variant& target, const Variant& record) {
        Variant copy = target;
        try {
            for (std::int32_t k = copy.lbound(); k <= copy.ubound(); ++k) copy.set(k, record.at(k));
        } catch (const Error& e) {
            if (e.number() != err::kSubscript) return true;
        }
        return copy == target;
    }

    void checkNoRecordLost() {
        ++recordChecks;
        auto& items = w.components.server.items;
        auto& plc = w.components.plcVars;
        EXPECT_TRUE(Holds(plc[kDatenToPlc], items[kItemToPlc]))
            << "the PLC lacks the server's current record after " << where("a data step");
        EXPECT_TRUE(Holds(items[kItemFromPlc], plc[kDatenFromPlc]))
            << "the server lacks the PLC's current record after " << where("a data step");
    }

    // The server's Notify for entry 1's item, raised on the object it was made through.
    void notify() {
        if (auto access = w.components.lastAccess.lock()) access->notify(kItemToPlc);
    }

    bool inDataExchange() const {
        return c && c->kommZustand.Schritt == 30 && c->kommZustand.Anzeige == 1;
    }

    // Once the failure is behind it (and unless it was ended), the control reaches data
    // exchange again within one test wait or one connection wait, or else after a reset.
    void recover() {
        if (ended()) return;
        const int wait =
            std::max(c->kommZustand.TimerTestConnection, c->kommZustand.TimerNewConnection) + 3;
        for (int i = 0; i < wait && !ended() && !inDataExchange() && w.timer.on; ++i) ticks(1);
        if (ended() || inDataExchange()) return;
        outcome_.neededReset = true;
        act("CommandReset_Click (recovery)", [&] { c->CommandReset_Click(); });
        const int restart = 3 + std::max<int>(c ? c->kommZustand.TimerNewConnection : 0, 1) + 2;
        for (int i = 0; i < restart && !ended() && !inDataExchange(); ++i) ticks(1);
        if (ended()) return;
        EXPECT_TRUE(inDataExchange())
            << "no data exchange after a reset: Schritt " << c->kommZustand.Schritt << ", Anzeige "
            << c->kommZustand.Anzeige << ", " << where("recovery");
    }

    bool ended() const { return !c || c->kommZustand.Beendet == kTrue; }

    void destroyNow(const std::string& after) {
        if (!c) return;
        destroyPending_ = false;
        c.reset();
        outcome_.destroyed = true;
        outcome_.destroyedAfter = after;
        // The server may still hold the object it made; its notifications reach nobody.
        if (auto access = w.components.lastAccess.lock()) {
            EXPECT_FALSE(access->notify(kItemToPlc));
        }
        if (op_.empty()) {
            // Nothing failed: the server keeps no registration and the PLC reads state 0.
            EXPECT_TRUE(w.components.server.registered.empty()) << where("destruction");
            EXPECT_EQ(w.components.plcVars[kZustand], Variant::I2(0)) << where("destruction");
        }
    }

    // Counts every yield of the life and delivers the planned event at its yield.
    void installYieldHook() {
        w.host.onYield = [this] {
            installYieldHook();  // nested yields are counted too
            ++yields;
            if (yields != yieldAt_ || !c) return;
            EXPECT_TRUE(c->busy()) << "a yield outside the control's procedures";
            deliver();
        };
    }

    void deliver() {
        switch (event_) {
            case Event::None:
                break;
            case Event::Reset:
                c->CommandReset_Click();
                break;
            case Event::Notify:
                notify();
                break;
            case Event::LanguageChange:
                w.lang.language = w.lang.language == 1033 ? 1031 : 1033;
                c->VWLanguage_LanguageChange(w.lang.language);
                break;
            case Event::Terminate: {
                bool value = true;
                c->Terminate(value);
                break;
            }
            case Event::Destruction:
                // A host destroys a control only when none of its procedures runs.
                ASSERT_TRUE(c->busy());
                destroyPending_ = true;
                break;
        }
    }

    std::string op_;
    int position_;
    int yieldAt_;
    Event event_;
    bool initialised_ = false;
    bool destroyPending_ = false;
    bool timerFailed_ = false;
    Outcome outcome_;
};

}  // namespace ravonel::test::sweep
