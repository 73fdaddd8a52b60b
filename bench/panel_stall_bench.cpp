// The longest stall of the panel's window thread while the control's components wait on a
// peer that does not answer as it should: the largest gap between two runs of a 10 ms timer
// on the window's thread (`max_stall_ms`), with the control in a RavonelWidget on the
// components its INI file chooses, for the whole of a run of the given seconds:
//   broker_silent   a broker that accepts the connection and never reads nor writes
//   plc_dribbling   a PLC that answers each request one byte every 0.2 s
//   server_no_data  a broker whose server holds no Data_FromPlc record
// Each case runs 30 s; RAVONEL_STALL_SECONDS=N makes every run N seconds (a quick look).
//
//   cmake --build build-bench --target ravonel_panel_stall_bench
//   QT_QPA_PLATFORM=offscreen build-bench/bin/ravonel_panel_stall_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "Choice.h"
#include "ControlThread.h"
#include "Language.h"
#include "Machine.h"
#include "MessageList.h"
#include "PanelSystem.h"
#include "PlainPublisher.h"
#include "QtHost.h"
#include "QtLoop.h"
#include "RavonelWidget.h"
#include "ShippedTexts.h"
#include "TagFile.h"
#include "Trace.h"
#include "outside/Outside.h"
#include "outside/PosixSystem.h"
#include "records/Names.h"

namespace {

using namespace ravonel;

int RunSeconds() {
    if (const char* s = std::getenv("RAVONEL_STALL_SECONDS")) {
        const int n = std::atoi(s);
        if (n > 0) return n;
    }
    return 30;
}

// A listening socket on a free loopback port.
int Listen(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A peer of its own on a thread: accepts every connection and serves each with `serve`
// (which must return when `stop` is set), then closes it.
class Peer {
  public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit Peer(Serve serve) : listener_(Listen(port_)) {
        thread_ = std::thread([this, serve = std::move(serve)] {
            std::vector<std::thread> served;
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) continue;
                served.emplace_back([fd, serve, this] {
                    serve(fd, stop_);
                    ::close(fd);
                });
            }
            for (std::thread& t : served) t.join();
        });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    int port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sleeps up to `ms`, in short steps, unless `stop` is set.
void Nap(int ms, const std::atomic<bool>& stop) {
    for (int i = 0; i < ms / 10 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The silent broker: holds the connection open and never reads nor writes.
void Silent(int, const std::atomic<bool>& stop) {
    while (!stop) Nap(50, stop);
}

// Reads exactly `n` bytes unless the peer goes or `stop` is set.
bool ReadAll(int fd, unsigned char* into, std::size_t n, const std::atomic<bool>& stop) {
    std::size_t got = 0;
    while (got < n && !stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t r = ::read(fd, into + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return got == n;
}

// The dribbling PLC: a Modbus TCP server whose every answer is right, and is sent one byte
// every 0.2 s. Reads of holding registers answer zeros; writes are acknowledged.
void Dribbling(int fd, const std::atomic<bool>& stop) {
    for (;;) {
        unsigned char head[7];
        if (!ReadAll(fd, head, sizeof head, stop)) return;
        const std::size_t length = (head[4] << 8) | head[5];
        if (length < 2 || length > 260) return;
        std::vector<unsigned char> pdu(length - 1);
        if (!ReadAll(fd, pdu.data(), pdu.size(), stop)) return;
        std::vector<unsigned char> answer(head, head + 7);
        const unsigned char function = pdu[0];
        if (function == 3 || function == 4) {
            const int count = std::clamp((pdu[3] << 8) | pdu[4], 0, 125);
            answer.push_back(function);
            answer.push_back(static_cast<unsigned char>(count * 2));
            answer.insert(answer.end(), static_cast<std::size_t>(count) * 2, 0);
        } else if (function == 6 || function == 16) {
            answer.insert(answer.end(), pdu.begin(), pdu.begin() + 5);
        } else {
            answer.push_back(static_cast<unsigned char>(function | 0x80));
            answer.push_back(1);
        }
        const std::size_t pduLength = answer.size() - 6;
        answer[4] = static_cast<unsigned char>(pduLength >> 8);
        answer[5] = static_cast<unsigned char>(pduLength & 0xFF);
        for (unsigned char byte : answer) {
            if (stop || ::write(fd, &byte, 1) != 1) return;
            Nap(200, stop);
        }
    }
}

// The texts shipped beside the control, so that the lines read as the operator reads them.
lang::TextStore ShippedTexts() {
    lang::TextStore texts;
    std::string error;
    const std::string file = lang::ShippedTextsFile(PosixSystem().ProgramFolder());
    if (!file.empty()) texts.load(file, error);
    return texts;
}

enum class Case { BrokerSilent, PlcDribbling, ServerNoData };

class PostToControlThread : public mqtt::EventQueue {
  public:
    void post(std::function<void()> work) override { panel::ControlThread::post(std::move(work)); }
};

// One panel: a RavonelWidget on the window's thread, the control on the control thread on
// the components its INI chooses, as ravonel-panel makes them.
struct Panel {
    explicit Panel(const std::string& folder)
        : languages(ShippedTexts(), panel::kEnglish),
          messages(&languages),
          service(std::make_shared<panel::PanelErrorMessage>(messages)),
          loop(panel::ControlThread::context()),
          settings(folder, false),
          system(folder, false) {
        const std::string key = names::InstanzSchluessel("M1", 1);
        const names::ControlNames n = names::NamesOf("M1", 1);
        for (const std::string& var : {n.VarDatenToPlc, n.VarDatenFromPlc}) {
            Variant record = Variant::Array(VarType::I2, 0, 39);
            machine.setPlc(var, record);
        }
        machine.setPlc(n.VarAuftragToPlc, Variant::I2(0));
        machine.setPlc(n.VarAuftragFromPlc, Variant::I2(0));
        panel::ControlThread::call([&] {
            chosen = std::make_unique<choice::ChosenComponents>(settings, folder + "/Ravonel.ini",
                                                                machine, events, nullptr, &loop);
        });
        if (!chosen) throw std::runtime_error("the settings cannot be used");
        components = std::make_unique<panel::PanelComponents>(*chosen, nullptr, service);
        BindOutside(Outside{components.get(), &host, &system});
        widget = std::make_unique<panel::RavonelWidget>(languages);
        widget->show();
        widget->Init(1, 1, "M1");
    }
    ~Panel() {
        widget.reset();
        system.stopWaits();
        panel::DeferredDestruction::sweep();
        panel::ControlThread::call([&] { chosen.reset(); });
        BindOutside(Outside{});
    }

    sim::Trace trace;
    sim::Machine machine{trace};
    panel::LanguageService languages;
    panel::MessageLog messages;
    std::shared_ptr<panel::PanelErrorMessage> service;
    PostToControlThread events;
    panel::QtLoop loop;
    panel::PanelSystem settings;
    panel::PanelSystem system;
    panel::QtHost host;
    std::unique_ptr<choice::ChosenComponents> chosen;
    std::unique_ptr<panel::PanelComponents> components;
    std::unique_ptr<panel::RavonelWidget> widget;
};

// The largest gap in milliseconds between two runs of a 10 ms timer on this thread over
// `seconds`.
double LongestStall(int seconds) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.elapsed();
    qint64 longest = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    beat.start(10);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return static_cast<double>(std::max(longest, clock.elapsed() - last));
}

void BM_WindowStall(benchmark::State& state, Case which) {
    const int seconds = RunSeconds();
    char pattern[] = "/tmp/ravonel-stall-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string folder = pattern;
    const std::string key = names::InstanzSchluessel("M1", 1);

    std::unique_ptr<Peer> peer;
    std::unique_ptr<mqtt::testing::Broker> broker;
    std::unique_ptr<bench::PlainPublisher> server;
    std::ofstream ini(folder + "/Ravonel.ini");
    ini << "[General]\nLogfilePath=" << folder
        << "\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\nTimerTimeOut=3\n";
    if (which == Case::BrokerSilent) {
        peer = std::make_unique<Peer>(Silent);
        ini << "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" << peer->port()
            << "\nClientId=stall1\nTopicPrefix=plant/line1\n[Plc]\nKind=sim\n";
    } else {
        broker = std::make_unique<mqtt::testing::Broker>();
        server = std::make_unique<bench::PlainPublisher>(broker->port(), "plant/line1", "machine");
        Variant record = Variant::Array(VarType::I2, 0, 39);
        server->set(key + "\\Status", Variant::I2(1));
        server->set(names::ItemToPlc(key), record);
        if (which == Case::PlcDribbling) server->set(key + "\\Data_FromPlc", record);
        ini << "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" << broker->port()
            << "\nClientId=stall1\nTopicPrefix=plant/line1\n";
        if (which == Case::PlcDribbling) {
            peer = std::make_unique<Peer>(Dribbling);
            std::ofstream(folder + "/plant.tags")
                << modbus::StandardTagFile(names::NamesOf("M1", 1));
            ini << "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=" << peer->port()
                << "\nResponseTimeout=3000\nTagFile=plant.tags\n";
        } else {
            ini << "[Plc]\nKind=sim\n";
        }
    }
    ini.close();

    double stall = 0;
    {
        Panel panel(folder);
        for (auto _ : state) stall = LongestStall(seconds);
        state.counters["max_stall_ms"] = stall;
        state.counters["seconds"] = seconds;
        state.SetLabel(panel.widget->commLine() + " | " + panel.widget->errorLine());
    }
    std::filesystem::remove_all(folder);
}

BENCHMARK_CAPTURE(BM_WindowStall, broker_silent, Case::BrokerSilent)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WindowStall, plc_dribbling, Case::PlcDribbling)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WindowStall, server_no_data, Case::ServerNoData)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmarks run on the window's thread of an application of their own.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ravonel::panel::ControlThread::finish();
    return 0;
}
