// ravonel-panel: an operator panel that hosts one Ravonel control and runs it against the
// simulated machine or the components its INI file chooses, with the panel's language
// switch, the message list of the error-message service and a view of the machine.
// SIGTERM and SIGINT stop it the way closing its window does: the control ends as the
// host's destruction ends it (state code 0 to the PLC), and the program exits with 0.
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "ControlThread.h"
#include "Language.h"
#include "Links.h"
#include "LiveMachine.h"
#include "Machine.h"
#include "MachineView.h"
#include "MessageList.h"
#include "PanelSystem.h"
#include "PanelWindow.h"
#include "QtHost.h"
#include "RavonelWidget.h"
#include "RecordView.h"
#include "ShippedTexts.h"
#include "StopSignals.h"
#include "TextStore.h"
#include "TextsFile.h"
#include "Trace.h"
#include "config/Profile.h"
#include "outside/Outside.h"
#include "records/Names.h"
#ifdef RAVONEL_CHOICE
#include "Choice.h"
#include "QtLoop.h"
#endif

using namespace ravonel;

namespace {

constexpr const char* kUsage =
    "usage: ravonel-panel [options]\n"
    "An operator panel with one Ravonel control, on the simulated machine or the components\n"
    "its Ravonel.ini chooses.\n\n"
    "  --number N         machine number for Init (default 1)\n"
    "  --current N        current machine for Init (default 1)\n"
    "  --designation TEXT machine designation for Init (default M1)\n"
    "  --dir DIR          program folder: holds Ravonel.ini and, by default, the log file\n"
    "                     (default: a folder under the user's state folder)\n"
    "  --texts FILE       the language text store (default: the texts shipped with the\n"
    "                     control, share/ravonel/ravonel.texts once installed)\n"
    "  --language L       the panel's language at start: 1031, de or german for German;\n"
    "                     1033, en or english for English (the default)\n"
    "  --headless         run without a screen and print the control's lines as they change\n"
    "  --ticks N          end after N ticks (seconds at the designed tick)\n"
    "  --tick-ms MS       length of one tick in milliseconds (default 1000)\n"
    "  --seed N           seed of the simulated machine's events (default 1)\n"
    "  --screenshot FILE  save a PNG of the window when the ticks are over (needs --ticks)\n"
    "  --help             show this text\n"
    "  --version          show the program's version\n\n"
    "Exit status: 0 the panel was closed, stopped (SIGTERM, SIGINT) or its ticks are over;\n"
    "1 it failed while running or the screenshot cannot be written; 2 a bad option, text\n"
    "store or setting: it did not start.\n";

struct Options {
    std::int16_t number = 1;
    std::int16_t current = 1;
    std::string designation = "M1";
    std::string dir;
    std::string texts;
    std::int32_t language = panel::kEnglish;
    bool headless = false;
    long ticks = 0;
    int tickMs = panel::RavonelWidget::kTickMs;
    unsigned seed = 1;
    std::string screenshot;
};

using tools::BadOption;

// Answers the options, or nothing when --help was asked for.
std::optional<Options> Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return tools::OptionValue(argc, argv, i); };
        if (arg == "--help" || arg == "-h") return std::nullopt;
        if (arg == "--version") tools::ShowVersion("ravonel-panel");
        if (arg == "--number")
            o.number = static_cast<std::int16_t>(tools::OptionInteger(arg, value(), -32768, 32767));
        else if (arg == "--current")
            o.current =
                static_cast<std::int16_t>(tools::OptionInteger(arg, value(), -32768, 32767));
        else if (arg == "--designation")
            o.designation = value();
        else if (arg == "--dir") {
            o.dir = value();
            if (o.dir.empty()) throw BadOption{"--dir needs a folder"};
        } else if (arg == "--texts")
            o.texts = value();
        else if (arg == "--language") {
            const std::string named = value();
            const std::optional<std::int32_t> language = panel::LanguageNamed(named);
            if (!language)
                throw BadOption{"--language needs " + std::string(panel::kLanguageNames) +
                                ", not \"" + named + "\""};
            o.language = *language;
        } else if (arg == "--headless")
            o.headless = true;
        else if (arg == "--ticks")
            o.ticks = tools::OptionInteger(arg, value(), 1, 100000000);
        else if (arg == "--tick-ms")
            o.tickMs = static_cast<int>(tools::OptionInteger(arg, value(), 1, 60000));
        else if (arg == "--seed")
            o.seed = static_cast<unsigned>(tools::OptionInteger(arg, value(), 0, INT32_MAX));
        else if (arg == "--screenshot")
            o.screenshot = value();
        else
            throw BadOption{"unknown option \"" + arg + "\""};
    }
    if (!o.screenshot.empty() && o.ticks == 0)
        throw BadOption{"--screenshot needs --ticks: the window is saved when they are over"};
    return o;
}

// The default program folder: ravonel-panel under the user's state folder, else a new
// folder under the temporary folder.
std::string DefaultFolder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() && !qEnvironmentVariable("HOME").isEmpty())
        base = qEnvironmentVariable("HOME") + QStringLiteral("/.local/state");
    if (!base.isEmpty()) {
        const QString folder = base + QStringLiteral("/ravonel-panel");
        if (QDir().mkpath(folder) && QFileInfo(folder).isWritable()) return folder.toStdString();
    }
    std::string pattern = QDir::tempPath().toStdString() + "/ravonel-panel-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) return made;
    return {};
}

// The text store the panel starts with: the one named, else the one shipped with the
// control (beside it in the build folder, in share/ravonel once installed).
std::optional<lang::TextStore> LoadTexts(const std::string& named, std::string& error) {
    std::vector<std::string> candidates;
    if (!named.empty()) {
        candidates.push_back(named);
    } else if (std::string shipped = lang::ShippedTextsFile(PosixSystem().ProgramFolder());
               !shipped.empty()) {
        candidates.push_back(std::move(shipped));
    }
    for (const std::string& path : candidates) {
        if (named.empty() && !QFileInfo::exists(QString::fromStdString(path))) continue;
        lang::TextStore store;
        if (!tools::LoadTextStore(store, path, error)) return std::nullopt;
        std::printf("texts %s\n", path.c_str());
        return store;
    }
    std::printf("texts none: every key shows as itself\n");
    return lang::TextStore();
}

// A first INI for a folder that has none: a shorter wait between connection attempts
// than the built-in 300 seconds, so that the simulated machine's server comes back soon
// after it was made unreachable.
void WriteFirstIni(const std::string& folder) {
    const QString path = QString::fromStdString(folder) + QStringLiteral("/Ravonel.ini");
    if (QFileInfo::exists(path)) {
        std::printf("ini %s\n", path.toStdString().c_str());
        return;
    }
    if (FILE* f = std::fopen(path.toStdString().c_str(), "wx")) {
        std::fputs(
            "[General]\nLogfileLevel=1\nTimerNewConnection=10\nTimerTestConnection=10\n"
            "TimerTimeOut=3\n",
            f);
        std::fclose(f);
        std::printf("ini %s (new)\n", path.toStdString().c_str());
    }
}

const char* ColourName(std::int32_t colour) {
    switch (colour) {
        case 0x000000:
            return "black";
        case 0x008000:
            return "green";
        case 0x00FFFF:
            return "yellow";
        case 0x0000C0:
            return "red";
        default:
            return "other";
    }
}

// Prints what the control shows each time a part of it changes.
class LinePrinter {
  public:
    explicit LinePrinter(panel::RavonelWidget& w) : w_(w) {}
    long second = 0;
    void print() {
        show("heading", w_.heading(), heading_);
        show("comm", w_.commLine(), comm_);
        show("error", w_.errorLine(), error_);
        char colour[32];
        std::snprintf(colour, sizeof colour, "0x%06X %s",
                      static_cast<unsigned>(w_.indicatorColour()) & 0xFFFFFFu,
                      ColourName(w_.indicatorColour()));
        show("indicator", colour, indicator_);
    }
    void machine(const std::string& counters) { show("machine", counters, machine_); }
    void records(const std::string& records) { show("records", records, records_); }
    void lamp(const char* side, const panel::LampState& lamp) {
        static const char* const kColours[] = {"grey", "green", "red"};
        const std::string now =
            std::string(kColours[static_cast<int>(lamp.colour)]) + " " + lamp.text.toStdString() +
            (lamp.colour == panel::LampColour::Red ? " (" + lamp.tooltip.toStdString() + ")"
                                                   : std::string());
        show(side, now, std::string(side) == "server" ? server_ : plc_);
    }

  private:
    void show(const char* what, const std::string& now, std::optional<std::string>& last) {
        if (last ? *last == now : now.empty()) return;
        last = now;
        std::printf("%5ld %-9s %s\n", second, what, now.c_str());
        std::fflush(stdout);
    }
    panel::RavonelWidget& w_;
    std::optional<std::string> heading_, comm_, error_, indicator_, machine_, records_, server_,
        plc_;
};

#ifdef RAVONEL_CHOICE
// The MQTT adapter's notifications that cannot be raised at once (those that arrive while
// one of the control's calls waits), queued for the control thread.
class PostToControlThread : public mqtt::EventQueue {
  public:
    void post(std::function<void()> work) override { panel::ControlThread::post(std::move(work)); }
};
#endif

// The keys of the panel's own section of the INI file, [Panel], read below.
constexpr std::string_view kPanelKeys[] = {"AckWarningSeconds"};

// The seconds after which the machine view warns of a record the PLC has not
// acknowledged: [Panel] AckWarningSeconds of the INI file, 30 when missing or not above 0.
int AckWarningSeconds(System& system, const std::string& ini) {
    try {
        const std::int16_t seconds =
            GetProfileInt(system, "Panel", "AckWarningSeconds",
                          panel::RecordView::kDefaultAckWarningSeconds, ini);
        if (seconds > 0) return seconds;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-panel: %s: %s\n", ini.c_str(), e.what());
    }
    return panel::RecordView::kDefaultAckWarningSeconds;
}

int Run(const Options& o, QApplication& app) {
    // A stop signal from here on ends the panel the way closing its window does.
    panel::StopSignals stopSignals;
    bool stopping = false;
    // The stop: the event loop ends (and, once there is one, the waits for a program that
    // shows the log end); the window and with it the control go when Run's scope closes.
    // Connected at once: the start already runs events while it waits for the control
    // thread.
    std::function<void()> endWaits;
    QObject::connect(&stopSignals, &panel::StopSignals::stopRequested, [&](int signal) {
        std::printf("signal %s: stopping\n", panel::SignalName(signal));
        std::fflush(stdout);
        stopping = true;
        if (endWaits) endWaits();
        app.exit(0);
    });

    std::string error;
    std::optional<lang::TextStore> texts = LoadTexts(o.texts, error);
    if (!texts) {
        std::fprintf(stderr, "ravonel-panel: %s\n", error.c_str());
        return 2;
    }
    panel::LanguageService languages(std::move(*texts), o.language);
    {
        const std::vector<std::int32_t> offered = languages.offered();
        if (std::find(offered.begin(), offered.end(), o.language) == offered.end()) {
            std::string known;
            for (std::int32_t n : offered)
                known += (known.empty() ? "" : ", ") + std::to_string(n) + " " +
                         languages.languageName(n).toStdString();
            std::fprintf(stderr,
                         "ravonel-panel: --language %d is not a language of the panel (%s)\n",
                         static_cast<int>(o.language), known.c_str());
            return 2;
        }
    }

    const std::string folder = o.dir.empty() ? DefaultFolder() : o.dir;
    if (folder.empty() || !QDir().mkpath(QString::fromStdString(folder))) {
        std::fprintf(stderr, "ravonel-panel: cannot make the program folder %s\n", folder.c_str());
        return 2;
    }
    std::printf("dir %s\n", folder.c_str());
    WriteFirstIni(folder);

    // The control's reports go into the message list and, folded, to standard error.
    panel::MessageLog messages(&languages);
    panel::MessagePrinter reportLines(
        [](const std::string& line) { std::fprintf(stderr, "ravonel-panel: %s\n", line.c_str()); });
    QObject::connect(&messages, &panel::MessageLog::reported,
                     [&](const panel::Report& r, bool fresh) { reportLines.reported(r, fresh); });
    QObject::connect(&messages, &panel::MessageLog::cleared, [&] { reportLines.clear(); });
    auto service = std::make_shared<panel::PanelErrorMessage>(messages);
    panel::RecordWatch records;

    // The machine's call lines are not shown: the control's reports reach the panel's
    // own error-message service.
    sim::Trace trace;
    sim::Machine machine(trace);
    // Records in both directions within the first half minute.
    sim::LiveSettings settings;
    settings.publishEvery = 8;
    settings.offerEvery = 10;
    settings.seed = o.seed;
    sim::LiveMachine live(machine, settings);
    live.serve(o.designation, o.number);

#ifdef RAVONEL_CHOICE
    // The data server and the PLC as the INI file chooses them: the simulated machine
    // unless it asks for the broker or the Modbus PLC. A setting that cannot be used ends
    // the panel before it starts.
    // The control thread's loop drives the broker connection, so that a notification
    // reaches the control straight from it; the components are made, used and destroyed
    // on that thread.
    PostToControlThread events;
    panel::QtLoop loop(panel::ControlThread::context());
    panel::PanelSystem settingsReader(folder, false);
    std::unique_ptr<choice::ChosenComponents> chosen;
    std::string refused;
    // The components' own reports take the control's path into the message list.
    panel::PanelComponentReports componentReports(
        service, names::InstanzSchluessel(o.designation, o.number));
    panel::ControlThread::call([&] {
        try {
            const choice::HostSection own[] = {{"Panel", kPanelKeys}};
            choice::ReadChoice(settingsReader, folder + "/Ravonel.ini", own);
            chosen = std::make_unique<choice::ChosenComponents>(
                settingsReader, folder + "/Ravonel.ini", machine, events, nullptr, &loop);
            chosen->setReports(&componentReports);
        } catch (const choice::ChoiceError& e) {
            refused = e.what();
        }
    });
    if (!chosen) {
        std::fprintf(stderr, "ravonel-panel: %s\n", refused.c_str());
        return 2;
    }
    struct DropOnControlThread {
        std::unique_ptr<choice::ChosenComponents>& chosen;
        ~DropOnControlThread() {
            panel::ControlThread::call([this] { chosen.reset(); });
        }
    } dropChosen{chosen};
    std::printf("server %s, plc %s\n",
                chosen->choice().server == choice::ServerKind::Mqtt ? "mqtt" : "simulated",
                chosen->choice().plc == choice::PlcKind::Modbus ? "modbus" : "simulated");
    // The Modbus PLC access reads a tick's variables of a channel in one request.
    panel::PanelComponents components(*chosen, &records, service, chosen.get());
    // The view of the simulated machine says nothing about a real server or PLC.
    const bool simulated = chosen->choice().simulatedOnly();
#else
    panel::PanelComponents components(machine, &records, service);
    const bool simulated = true;
#endif
    panel::QtHost host;
    panel::PanelSystem system(folder, !o.headless);
    system.setLanguages(&languages);
    BindOutside(Outside{&components, &host, &system});

    endWaits = [&system] { system.stopWaits(); };
    if (stopping) system.stopWaits();

    int status = 0;
    {
        panel::PanelWindow window(languages, messages, machine, live, o.tickMs);
        panel::RavonelWidget& control = window.control();
        control.setTickMarks(&components);
        LinePrinter printer(control);
        panel::RecordView* recordView =
            simulated
                ? nullptr
                : &window.showRecords(records, AckWarningSeconds(system, folder + "/Ravonel.ini"));
        QObject::connect(&window, &panel::PanelWindow::closing, [&] { system.stopWaits(); });
        if (o.headless)
            QObject::connect(&window.lamps(), &panel::LinkLamps::changed, [&] {
                printer.lamp("server", window.lamps().server());
                printer.lamp("plc", window.lamps().plc());
            });
#ifdef RAVONEL_CHOICE
        window.lamps().watch([&] { return chosen->serverLink(); },
                             [&] { return chosen->plcLink(); });
#endif
        if (o.headless)
            QObject::connect(&control, &panel::RavonelWidget::surfaceChanged,
                             [&] { printer.print(); });
        window.show();

        // The machine lives on the panel's own clock, one second per tick. It runs on the
        // control thread with the control; its views show on the window's thread what was
        // read there. The lamps are read then too, once the control thread's pass of the
        // second is shown: every change of a link's state is made on the control thread,
        // so a failure that pass met shows in the same second, and the window's thread
        // wakes for nothing else in between.
        QPointer<panel::PanelWindow> shownWindow(&window);
        auto tickOnControlThread = [&, shownWindow] {
            try {
                if (simulated) live.second();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "ravonel-panel: machine: %s\n", e.what());
            }
            if (simulated) {
                panel::QueueOnUiThread(
                    [&, shownWindow, state = panel::MachineView::Read(machine, live)] {
                        if (!shownWindow) return;
                        const std::string counters = shownWindow->machineView().display(state);
                        if (o.headless) printer.machine(counters);
                        shownWindow->lamps().refresh();
                    });
            } else {
                panel::QueueOnUiThread([&, shownWindow, facts = recordView->gather()] {
                    if (!shownWindow) return;
                    const std::string written = recordView->display(facts);
                    if (o.headless) printer.records(written);
                    shownWindow->lamps().refresh();
                });
            }
        };
        QTimer clock;
        clock.setInterval(o.tickMs);
        QObject::connect(&clock, &QTimer::timeout, [&] {
            ++printer.second;
            panel::ControlThread::post(tickOnControlThread);
            reportLines.flush(QDateTime::currentDateTime());
            if (o.ticks > 0 && printer.second >= o.ticks) {
                clock.stop();
                if (!o.screenshot.empty()) {
                    const QPixmap shot = window.grab();
                    if (!shot.save(QString::fromStdString(o.screenshot), "PNG")) {
                        std::fprintf(stderr, "ravonel-panel: cannot write %s\n",
                                     o.screenshot.c_str());
                        status = 1;
                    } else {
                        std::printf("screenshot %s\n", o.screenshot.c_str());
                    }
                }
                app.quit();
            }
        });
        clock.start();

        control.Init(o.number, o.current, o.designation);
        if (o.headless) {
            printer.print();
            printer.lamp("server", window.lamps().server());
            printer.lamp("plc", window.lamps().plc());
        }
        // A stop that came while Init yielded has ended no event loop yet.
        if (!stopping) app.exec();
        // The log's programs are not waited for any more, whatever ended the loop.
        system.stopWaits();
        clock.stop();
        // What the clock handed to the control thread has run before the window goes.
        panel::ControlThread::call([] {});
    }
    // The control ends on the control thread (state code 0 to the PLC).
    panel::DeferredDestruction::sweep();
    reportLines.finish(QDateTime::currentDateTime());
#ifdef RAVONEL_CHOICE
    panel::ControlThread::call([&] { chosen.reset(); });
#endif
    BindOutside(Outside{});
    endWaits = nullptr;  // the system services go before the stop signals do
    panel::ControlThread::finish();
    return status;
}

// Drops two notes of Qt's offscreen platform that say nothing about the panel.
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QStringLiteral("propagateSizeHints")) ||
        message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    std::fputs(qFormatLogMessage(type, context, message).toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    if (const auto status = tools::ReadOptions(
            "ravonel-panel", kUsage, [&] { return Parse(argc, argv); }, options))
        return *status;
    const bool noDisplay =
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (options->headless || noDisplay) {
        options->headless = true;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler(QuietOffscreen);
    }
    try {
        QApplication app(argc, argv);
        return Run(*options, app);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-panel: %s\n", e.what());
        return 1;
    }
}
