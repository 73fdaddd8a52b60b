// The diary on real files: one entry, measured against the plain file operations it
// consists of, and the reduction of a log at its size limit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "BenchWorld.h"
#include "diagnostics/Logfile.h"
#include "outside/PosixSystem.h"

namespace ravonel::bench {
namespace {

// The operating system's own services bound with the simulated machine.
struct FileWorld {
    TempFolder folder;
    sim::Trace trace;
    sim::Machine machine{trace};
    sim::SimHost host;
    PosixSystem system;
    Binding binding{machine, host, system};
    KommZustand k;

    explicit FileWorld(std::int32_t sizeKiB, const std::string& base = "") : folder(base) {
        k.ObjektName = "Ravonel";
        k.LogfilePath = folder.path();
        k.LogfileName = folder.path() + "/Ravonel-M1_2.log";
        k.LogfileSize = sizeKiB;
        k.LogfileLevel = 0;
    }
};

constexpr const char* kText = "08:00:00 DataQVRtoPLC read Data M1_Ravonel_2\\Data_ToPlc";
// The line the entry above becomes: kind, date, time, the text behind its time.
constexpr const char* kLine =
    "T; 05:01:2026; 08:00:00; DataQVRtoPLC read Data M1_Ravonel_2\\Data_ToPlc\r\n";

// The floor of one entry: open for appending, append the line, close, ask the size.
void PlainAppend(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::close(fd);
    struct stat st {};
    ::stat(path.c_str(), &st);
    benchmark::DoNotOptimize(st.st_size);
}

double FloorSeconds(const std::string& path, int reps) {
    const std::string line = kLine;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) PlainAppend(path, line);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    return spent.count() / reps;
}

// One entry of level 0 into a log far below its limit, and in the same program the
// floor on a file of the same folder. floor_us is the floor per entry (measured before
// and after the entries), ratio the entry's time over it.
void BM_SchreibeLogfile(benchmark::State& state) {
    FileWorld world(2000000);  // KiB: no reduction during the run
    const std::string floorFile = world.folder.path() + "/floor.log";
    const double floorBefore = FloorSeconds(floorFile, 5000);

    const std::string text = kText;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) SchreibeLogfile(text, "T", 0, world.k, "Ravonel.Bench");
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;

    const double floorAfter = FloorSeconds(floorFile, 5000);
    const double entry = spent.count() / static_cast<double>(state.iterations());
    const double floor = (floorBefore + floorAfter) / 2;
    state.counters["floor_us"] = floor * 1e6;
    state.counters["ratio"] = entry / floor;
    if (PosixSystem().FileSize(world.k.LogfileName) !=
        static_cast<std::int64_t>(state.iterations() * std::string(kLine).size()))
        state.SkipWithError("the log does not hold one line per entry");
}
BENCHMARK(BM_SchreibeLogfile);

// The plain open, append, close and size query alone.
void BM_LogFloor(benchmark::State& state) {
    TempFolder folder;
    const std::string path = folder.path() + "/floor.log";
    const std::string line = kLine;
    for (auto _ : state) PlainAppend(path, line);
}
BENCHMARK(BM_LogFloor);

// A log at a limit of 100 KiB that has just grown past it: read, cut its first tenth at
// a line end, write the working file with the reduction line in front, rename it over
// the log. On the temporary folder's disk, and on a memory file system where there is
// one, to tell the file system's share from the control's.
void BM_KuerzeLogfile(benchmark::State& state, const char* base) {
    if (*base && !std::filesystem::is_directory(base)) {
        state.SkipWithError("no memory file system");
        return;
    }
    FileWorld world(100, base);
    std::string log;
    while (log.size() <= 100 * 1024) log += kLine;
    for (auto _ : state) {
        state.PauseTiming();
        world.system.WriteFile(world.k.LogfileName, log);
        state.ResumeTiming();
        KuerzeLogfile(world.k, world.k.LogfileName);
    }
    state.counters["log_bytes"] = static_cast<double>(log.size());
    const std::string reduced = world.system.ReadFile(world.k.LogfileName);
    if (reduced.rfind("T; ", 0) != 0 || reduced.size() >= log.size() ||
        reduced.find("File size reduced") == std::string::npos)
        state.SkipWithError("the log was not reduced");
}
BENCHMARK_CAPTURE(BM_KuerzeLogfile, disk, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KuerzeLogfile, memfs, "/dev/shm")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravonel::bench
