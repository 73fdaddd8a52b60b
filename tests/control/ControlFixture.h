// A control on the test doubles, with the means to start it, tick it and read what it
// left in its log, its reports and the journal.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/Ravonel.h"
#include "records/Names.h"
#include "support/Fakes.h"

namespace ravonel::test {

inline constexpr const char* kIni = "/panel/Ravonel.ini";
inline constexpr const char* kLog = "/panel/Ravonel-M1_2.log";
inline const std::string kItemToPlc = names::NamesOf("M1", 2).ItemToPlc;
inline const std::string kZustandVar = names::NamesOf("M1", 2).ZustandVariable;

// One outside world with one control on its surface.
struct Rig {
    World w;
    std::unique_ptr<Ravonel> c = std::make_unique<Ravonel>(w.surface());

    void init(std::string bezeichnung = "M1", std::int16_t nummer = 2, std::int16_t maschine = 1) {
        c->Init(nummer, maschine, bezeichnung, true);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) c->Timer_Timer();
    }
    // Init and the two further ticks of the start: the first attempt has run.
    void startAndConnect() {
        init();
        ticks(2);
    }

    // The entry texts of the log file (the part behind kind, date and time).
    std::vector<std::string> logTexts(const std::string& path = kLog) const {
        std::vector<std::string> out;
        auto it = w.system.files.find(path);
        if (it == w.system.files.end()) return out;
        const std::string& s = it->second;
        std::size_t p = 0;
        while (p < s.size()) {
            std::size_t e = s.find("\r\n", p);
            if (e == std::string::npos) e = s.size();
            out.push_back(s.substr(p, e - p));
            p = e + 2;
        }
        return out;
    }

    // The procedure names of the reports made so far (the report text behind its values).
    std::vector<std::string> reportedProcedures() const {
        std::vector<std::string> out;
        for (const Report& r : w.components.reports) {
            const std::size_t p = r.text.rfind("###");
            out.push_back(p == std::string::npos ? r.text : r.text.substr(p + 3));
        }
        return out;
    }

    // The journal lines from position `from` on whose text starts with one of `prefixes`.
    std::vector<std::string> journalFrom(std::size_t from,
                                         const std::vector<std::string>& prefixes) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < w.journal.size(); ++i)
            for (const auto& p : prefixes)
                if (w.journal[i].rfind(p, 0) == 0) {
                    out.push_back(w.journal[i]);
                    break;
                }
        return out;
    }

    // Runs `action` inside the n-th yield to the host from now on (1 = the next one).
    struct AtYield {
        int left;
        std::function<void()> action;
        FakeHost* host;
        void operator()() {
            if (--left == 0)
                action();
            else
                host->onYield = *this;
        }
    };
    void atYield(int n, std::function<void()> action) {
        w.host.onYield = AtYield{n, std::move(action), &w.host};
    }
};

class ControlTest : public ::testing::Test, public Rig {};

}  // namespace ravonel::test
