// Runs a checked scenario: controls on the simulated machine, a virtual clock, the host's
// queued events delivered at each yield.
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>

#include "Machine.h"
#include "Scenario.h"
#include "SimHost.h"
#include "SimSurface.h"
#include "SimSystem.h"
#include "ValueText.h"
#include "config/Profile.h"
#include "control/Ravonel.h"
#include "outside/Outside.h"

namespace ravonel::sim {

namespace {

std::vector<std::string> FileLines(const std::string& path, bool& exists) {
    std::vector<std::string> lines;
    struct stat st;
    exists = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!exists) return lines;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        exists = false;
        return lines;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    return all.str();
}

bool WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string Flag(bool b) {
    return b ? "-1" : "0";
}
std::string Flag(std::int16_t f) {
    return std::to_string(f);
}

class Runner {
  public:
    explicit Runner(const RunOptions& o)
        : options_(o), trace_(o.out), machine_(trace_), system_(trace_, o.dir) {
        host_.onYield = [this] { deliverQueued(); };
        BindOutside(Outside{&machine_, &host_, &system_});
    }

    ~Runner() {
        // The host closes: its controls go without further lines.
        trace_.setMuted(true);
        while (!controls_.empty()) {
            auto& c = controls_.front();
            try {
                c->control.reset();
            } catch (...) {
            }
            controls_.pop_front();
        }
        BindOutside(Outside{});
    }

    int run(const Scenario& scenario) {
        trace_.plain("dir " + options_.dir);
        create("1");
        for (const auto& cmd : scenario.commands) exec(cmd);
        return 0;
    }

  private:
    struct Ctl {
        std::string name;
        std::unique_ptr<SimSurface> surface;
        std::unique_ptr<Ravonel> control;
        bool doomed = false;  // destroyed by the host, deletion deferred while busy
    };

    Ctl* find(const std::string& name) {
        for (auto& c : controls_) {
            if (c->name == name) return c.get();
        }
        return nullptr;
    }

    void countControls() { trace_.setControlCount(controls_.size()); }

    void create(const std::string& name) {
        auto c = std::make_unique<Ctl>();
        c->name = name;
        c->surface = std::make_unique<SimSurface>(trace_, options_.texts);
        Ctl* raw = c.get();
        controls_.push_back(std::move(c));
        countControls();
        Trace::Scope scope(trace_, name);
        guarded(0, [&] { raw->control = std::make_unique<Ravonel>(raw->surface->surface()); });
    }

    template <class F>
    void guarded(int line, F f) {
        try {
            f();
        } catch (const std::exception& e) {
            warn(line, std::string("the control raised: ") + e.what());
        } catch (...) {
            warn(line, "the control raised an unknown failure");
        }
    }

    void warn(int line, const std::string& what) {
        if (options_.warn) options_.warn("line " + std::to_string(line) + ": " + what);
    }

    // Calls into a control, then carries out the destructions that waited for it.
    template <class F>
    void enter(Ctl& c, int line, F f) {
        {
            Trace::Scope scope(trace_, c.name);
            guarded(line, [&] {
                if (c.control) f(*c.control);
            });
        }
        reap();
    }

    void destroy(Ctl& c, int line) {
        c.doomed = true;
        if (c.control && c.control->busy()) return;  // deferred until it has returned
        reap();
        (void)line;
    }

    void reap() {
        if (reaping_) return;
        reaping_ = true;
        for (auto it = controls_.begin(); it != controls_.end();) {
            Ctl& c = **it;
            if (c.doomed && !(c.control && c.control->busy())) {
                {
                    Trace::Scope scope(trace_, c.name);
                    guarded(0, [&] { c.control.reset(); });
                }
                it = controls_.erase(it);
                countControls();
            } else {
                ++it;
            }
        }
        reaping_ = false;
    }

    void deliverQueued() {
        std::deque<const Command*> now;
        now.swap(queue_);
        for (const Command* cmd : now) exec(*cmd);
    }

    // The control a command addresses, or null (with a warning) when it is gone.
    Ctl* target(const Command& cmd) {
        Ctl* c = find(cmd.control);
        if (!c || c->doomed) {
            warn(cmd.line,
                 "control " + cmd.control + " no longer exists; " + cmd.words[0] + " skipped");
            return nullptr;
        }
        return c;
    }

    std::string iniFile() const { return options_.dir + "/Ravonel.ini"; }

    void exec(const Command& cmd) {
        const auto& w = cmd.words;
        const std::string& op = w[0];
        const int line = cmd.line;

        if (op == "control") {
            if (!find(cmd.control)) create(cmd.control);
            return;
        }
        if (op == "tick") {
            const std::int64_t n = w.size() > 1 ? *ParseInteger(w[1], 0, INT64_MAX) : 1;
            for (std::int64_t i = 0; i < n; ++i) {
                trace_.plain("tick " + std::to_string(++ticks_));
                system_.advance(1);
                std::vector<std::string> names;
                for (auto& c : controls_) names.push_back(c->name);
                for (const auto& name : names) {
                    Ctl* c = find(name);
                    if (c && !c->doomed && c->control && c->surface->timerEnabled()) {
                        enter(*c, line, [](Ravonel& r) { r.Timer_Timer(); });
                    }
                }
            }
            return;
        }
        if (op == "on-yield") {
            queue_.push_back(&cmd.queued.front());
            return;
        }
        if (op == "clock") {
            CivilTime t;
            t.year = std::stoi(w[1].substr(0, 4));
            t.month = std::stoi(w[1].substr(5, 2));
            t.day = std::stoi(w[1].substr(8, 2));
            t.hour = std::stoi(w[2].substr(0, 2));
            t.minute = std::stoi(w[2].substr(3, 2));
            t.second = std::stoi(w[2].substr(6, 2));
            system_.setClock(t);
            return;
        }
        if (op == "server") {
            if (w[1] == "item") {
                machine_.setItem(w[2], *cmd.value);
            } else if (w[1] == "status") {
                if (auto n = ParseInteger(w[2], INT32_MIN, INT32_MAX)) {
                    machine_.setStatusWord(Variant::I4(static_cast<std::int32_t>(*n)), true);
                } else {
                    machine_.setStatusWord(*cmd.value, false);
                }
            } else {
                machine_.failServer(*ParseServerOp(w[2]), count(w, 3));
            }
            return;
        }
        if (op == "notify") {
            if (!machine_.notify(w[1])) trace_.plain("notify " + w[1] + " not delivered");
            reap();
            return;
        }
        if (op == "plc") {
            if (w[1] == "set") {
                machine_.setPlc(w[2], *cmd.value);
            } else if (w[2] == "read") {
                machine_.failPlcRead(w[3], count(w, 4));
            } else {
                machine_.failPlcWrite(w[3], count(w, 4));
            }
            return;
        }
        if (op == "echo") {
            std::string text = "echo";
            for (std::size_t i = 1; i < w.size(); ++i) text += " " + w[i];
            trace_.plain(text);
            return;
        }
        if (op == "show" && (w[1] == "plc" || w[1] == "server" || w[1] == "ini")) {
            if (w[1] == "plc") {
                trace_.plain("plc " + w[2] + " = " + ValueText(machine_.plc(w[2])));
            } else if (w[1] == "server") {
                trace_.plain("server " + w[2] + " = " + ValueText(machine_.item(w[2])));
            } else {
                showFile("ini| ", iniFile());
            }
            return;
        }
        if (op == "ini") {
            const auto eq = w[1].find('=');
            const std::string text = ReadAll(iniFile());
            if (!WriteAll(iniFile(), ProfileUpdate(text, "General", w[1].substr(0, eq),
                                                   w[1].substr(eq + 1)))) {
                warn(line, "cannot write " + iniFile());
            }
            return;
        }
        if (op == "ini-line") {
            std::string raw;
            for (std::size_t i = 1; i < w.size(); ++i) raw += (i > 1 ? " " : "") + w[i];
            std::string text = ReadAll(iniFile());
            const auto lf = text.find('\n');
            const std::string end =
                lf == std::string::npos || (lf > 0 && text[lf - 1] == '\r') ? "\r\n" : "\n";
            if (!text.empty() && text.back() != '\n') text += end;
            if (!WriteAll(iniFile(), text + raw + end)) warn(line, "cannot write " + iniFile());
            return;
        }
        if (op == "ini-delete") {
            std::remove(iniFile().c_str());
            return;
        }

        // The rest address the selected control.
        Ctl* c = target(cmd);
        if (!c) return;
        if (op == "init") {
            std::int16_t nummer = static_cast<std::int16_t>(*ParseInteger(w[1], -32768, 32767));
            std::int16_t aktuelle = static_cast<std::int16_t>(*ParseInteger(w[2], -32768, 32767));
            std::string bezeichnung = w[3];
            enter(*c, line, [&](Ravonel& r) { r.Init(nummer, aktuelle, bezeichnung, true); });
        } else if (op == "start") {
            enter(*c, line, [](Ravonel& r) { r.Start(true); });
        } else if (op == "refresh") {
            enter(*c, line, [](Ravonel& r) {
                bool value = true;
                r.Refresh(value);
            });
        } else if (op == "terminate") {
            enter(*c, line, [](Ravonel& r) {
                bool value = true;
                r.Terminate(value);
            });
        } else if (op == "height") {
            enter(*c, line, [&](Ravonel& r) {
                const std::int32_t h = r.AbsoluteHoehe();
                trace_.line("height " + std::to_string(h));
            });
        } else if (op == "resize") {
            std::string why;
            c->surface->setHeight(ParseValue("r4:" + w[1], why)->toR4());
        } else if (op == "destroy") {
            destroy(*c, line);
        } else if (op == "click") {
            click(*c, w[1], line);
        } else if (op == "language") {
            const auto n = static_cast<std::int32_t>(*ParseInteger(w[1], INT32_MIN, INT32_MAX));
            c->surface->setLanguage(n);
            enter(*c, line, [n](Ravonel& r) { r.VWLanguage_LanguageChange(n); });
        } else if (op == "show") {
            show(*c, w[1]);
        }
    }

    static int count(const std::vector<std::string>& w, std::size_t i) {
        if (i >= w.size()) return 1;
        if (w[i] == "always") return kAlways;
        return static_cast<int>(*ParseInteger(w[i], 0, INT32_MAX));
    }

    void click(Ctl& c, const std::string& name, int line) {
        SimSurface& s = *c.surface;
        const bool enabled = name == "reset"   ? s.resetEnabled()
                             : name == "level" ? s.levelEnabled()
                                               : s.logfileEnabled();
        if (!enabled) {
            trace_.plain("click " + name + " ignored: disabled");
            return;
        }
        enter(c, line, [&](Ravonel& r) {
            if (name == "reset") {
                r.CommandReset_Click();
            } else if (name == "level") {
                r.CommandLevel_Click();
            } else {
                r.CommandLogFile_Click();
            }
        });
    }

    void show(Ctl& c, const std::string& what) {
        if (what == "surface") {
            for (const auto& l : c.surface->showLines()) trace_.plain(l);
            return;
        }
        if (!c.control) return;
        Ravonel& r = *c.control;
        if (what == "state") {
            const KommZustand& k = r.kommZustand;
            trace_.plain(
                "state Schritt=" + std::to_string(k.Schritt) +
                " Zaehler=" + std::to_string(k.Zaehler) + " Anzeige=" + std::to_string(k.Anzeige) +
                " ServerStatus=" + std::to_string(k.ServerStatus) +
                " Verbunden=" + Flag(k.Verbunden) + " AllesSenden=" + Flag(k.AllesSenden) +
                " Beendet=" + Flag(k.Beendet) + " Timer=" + Flag(c.surface->timerEnabled()) +
                " Zustand=" + std::to_string(r.Aktuell.Zustand) +
                " Gemeldet=" + std::to_string(r.Gemeldet.Zustand) +
                " Letzter=" + NumberText(k.LetzterAuftragFromPlc[1]));
        } else if (what == "log") {
            showFile("log| ", r.kommZustand.LogfileName);
        }
    }

    void showFile(const std::string& head, const std::string& path) {
        bool exists = false;
        const auto lines = FileLines(path, exists);
        if (!exists) {
            trace_.plain(head + "(no file)");
            return;
        }
        for (const auto& l : lines) trace_.plain(head + l);
    }

    const RunOptions& options_;
    Trace trace_;
    Machine machine_;
    SimSystem system_;
    SimHost host_;
    std::deque<std::unique_ptr<Ctl>> controls_;
    std::deque<const Command*> queue_;
    long ticks_ = 0;
    bool reaping_ = false;
};

}  // namespace

int RunScenario(const Scenario& scenario, const RunOptions& options) {
    Runner runner(options);
    return runner.run(scenario);
}

}  // namespace ravonel::sim
