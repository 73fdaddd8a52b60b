// embed-widget: a Qt application of its own that embeds the Ravonel control.
//
// What a host does, in order:
//  1. give the control its outside world once for the whole application (BindOutside):
//     the components that make the data server and PLC objects (here the simulated
//     machine), the host the control yields to, and the operating-system services with
//     the folder that holds Ravonel.ini and the log file;
//  2. make the panel's language switch over the shipped texts;
//  3. place RavonelWidget in its own window and call Init;
//  4. run the event loop; the control ticks on its own timer, on the control thread, where
//     everything bound in step 1 is used (so the machine is driven there too);
//  5. after the window is gone, let go of controls still busy and unbind the world.
//
//   embed-widget [--dir DIR] [--ticks N] [--tick-ms MS]
#include <ControlThread.h>
#include <LiveMachine.h>
#include <Machine.h>
#include <PanelSystem.h>
#include <QtHost.h>
#include <ShippedTexts.h>
#include <TextStore.h>
#include <Trace.h>
#include <outside/Host.h>
#include <outside/Outside.h>

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "LineWindow.h"

namespace {

constexpr const char* kUsage =
    "usage: embed-widget [--dir DIR] [--ticks N] [--tick-ms MS]\n"
    "An application window with the Ravonel control on the simulated machine.\n\n"
    "  --dir DIR     folder of Ravonel.ini and the log (default: the user's state folder)\n"
    "  --ticks N     end after N ticks\n"
    "  --tick-ms MS  length of one tick in milliseconds (default 1000)\n";

// The host the control yields to while it waits: one round of the application's events.
class ApplicationHost : public ravonel::Host {
  public:
    void yield() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }
};

struct Options {
    std::string dir;
    long ticks = 0;
    int tickMs = 1000;
};

std::optional<long> Number(const char* text, long lo, long hi) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < lo || value > hi) return std::nullopt;
    return value;
}

// The options, or nothing after a message when they are bad.
std::optional<Options> Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc || (arg != "--dir" && arg != "--ticks" && arg != "--tick-ms")) {
            std::fprintf(stderr, "embed-widget: bad option \"%s\"\n%s", arg.c_str(), kUsage);
            return std::nullopt;
        }
        const char* value = argv[++i];
        if (arg == "--dir") {
            o.dir = value;
            continue;
        }
        const auto n = Number(value, 1, arg == "--ticks" ? 1000000 : 60000);
        if (!n) {
            std::fprintf(stderr, "embed-widget: %s needs a positive whole number\n", arg.c_str());
            return std::nullopt;
        }
        if (arg == "--ticks")
            o.ticks = *n;
        else
            o.tickMs = static_cast<int>(*n);
    }
    return o;
}

// Prints the control's communication line and indicator each time they change.
void PrintChanges(const ravonel::panel::RavonelWidget& control) {
    static std::string comm, colour;
    const std::int32_t c = control.indicatorColour();
    const std::string now = c == 0x008000   ? "green"
                            : c == 0x00FFFF ? "yellow"
                            : c == 0x0000C0 ? "red"
                                            : "black";
    if (control.commLine() != comm) std::printf("comm %s\n", control.commLine().c_str());
    if (now != colour) std::printf("indicator %s\n", now.c_str());
    comm = control.commLine();
    colour = now;
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> o = Parse(argc, argv);
    if (!o) return 2;
    QApplication app(argc, argv);

    // The folder of the control's settings and log: the application's own state folder.
    QString folder = QString::fromStdString(o->dir);
    if (folder.isEmpty()) {
        QString state = qEnvironmentVariable("XDG_STATE_HOME");
        if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
        folder = state + QStringLiteral("/embed-widget");
    }
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "embed-widget: cannot make %s\n", folder.toLocal8Bit().constData());
        return 1;
    }

    // 1. The outside world: the simulated machine, this application as host, and the POSIX
    //    services with the application's folder in place of the control's own.
    ravonel::sim::Trace trace;  // the machine's call lines are not wanted here
    ravonel::sim::Machine machine(trace);
    ravonel::sim::LiveMachine live(machine, {.publishEvery = 4, .acknowledgeAfter = 1});
    live.serve("M1", 1);
    ApplicationHost host;
    const bool onScreen = QGuiApplication::platformName() != QStringLiteral("offscreen");
    ravonel::panel::PanelSystem system(folder.toStdString(), onScreen);
    ravonel::BindOutside(ravonel::Outside{&machine, &host, &system});

    // 2. The texts shipped with the control, found from where the control is installed.
    ravonel::lang::TextStore texts;
    const std::string textsFile =
        ravonel::lang::ShippedTextsFile(ravonel::PosixSystem().ProgramFolder());
    std::string error;
    if (textsFile.empty() || !texts.load(textsFile, error))
        std::fprintf(stderr, "embed-widget: no texts (%s): keys show as themselves\n",
                     error.c_str());
    else
        std::printf("texts %s\n", textsFile.c_str());

    int status = 0;
    {
        ravonel::panel::LanguageService languages(std::move(texts));
        // 3. The window with the control.
        LineWindow window(languages, live, o->tickMs);
        ravonel::panel::RavonelWidget& control = window.control();
        QObject::connect(&control, &ravonel::panel::RavonelWidget::surfaceChanged,
                         [&control] { PrintChanges(control); });
        window.show();

        // The machine lives on the application's clock.
        long ticks = 0;
        QTimer clock;
        clock.setInterval(o->tickMs);
        QObject::connect(&clock, &QTimer::timeout, [&] {
            ravonel::panel::ControlThread::post([&live] { live.second(); });
            window.showCounters();
            if (o->ticks > 0 && ++ticks >= o->ticks) app.quit();
        });
        clock.start();
        control.Init(1, 1, "M1");
        PrintChanges(control);

        // 4. The event loop.
        status = app.exec();
    }
    // 5. A control destroyed while it was inside a procedure goes now; then the world is
    //    unbound.
    ravonel::panel::DeferredDestruction::sweep();
    ravonel::BindOutside(ravonel::Outside{});
    return status;
}
