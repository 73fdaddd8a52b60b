// A program under measure as a child process of the benchmark: started without a shell,
// its output into a file, its CPU and memory read from the kernel's accounting of it, and
// ended with SIGTERM (SIGKILL when it does not end in time). It inherits no descriptor of
// the benchmark but its standard input, output and error.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names it only

namespace ravonel::bench {

// Nanoseconds on a CPU of all threads of process `pid` now, from the scheduler's statistics
// (the first field of /proc/PID/task/ID/schedstat): finer than the clock ticks of
// /proc/PID/stat, which an idle process's CPU falls below. A thread that ended is no
// longer counted, so a span measured keeps the same threads throughout.
inline double ProcessCpuNs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    double ns = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        if (in >> onCpu) ns += static_cast<double>(onCpu);
    }
    ::closedir(dir);
    return ns;
}

// A line of /proc/PID/status as its number ("VmRSS", "VmHWM" in KiB; "Threads").
inline long StatusNumber(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

class ChildProcess {
  public:
    // Starts argv[0] with `argv`, the benchmark's environment plus `env`, its standard
    // output and error into `log`. Raises std::runtime_error when it cannot start.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::string log)
        : log_(std::move(log)) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envText(env);
        for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
        std::vector<char*> envp;
        for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // No other descriptor of the benchmark: libmosquitto opens its sockets and socket
        // pairs without FD_CLOEXEC, and a child holding them would count them as its own
        // (and number its own descriptors above them).
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ < 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    // Ends it: SIGTERM, and SIGKILL when it has not ended within 5 s.
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != 0) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Nanoseconds on a CPU of all its threads now (ProcessCpuNs).
    double cpuNs() const { return ProcessCpuNs(pid_); }

    // Nanoseconds on a CPU of the process as a whole, threads that ended included, from
    // the user and system times of /proc/PID/stat: in clock ticks, so only for spans with
    // much more CPU than a tick.
    double statCpuNs() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        std::getline(in, text);
        const auto close = text.rfind(')');  // the program's name may hold spaces
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
        }
        return static_cast<double>(user + system) * 1e9 /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // How many threads it has now.
    long threads() const { return statusKib("Threads"); }

    // A line of /proc/PID/status as its number (StatusNumber).
    long statusKib(const std::string& key) const { return StatusNumber(pid_, key); }

    // CPU in % of one core over `window` of waiting; -1 when its threads changed meanwhile.
    double cpuPercentOver(std::chrono::milliseconds window) const {
        const long threadsBefore = threads();
        const double before = cpuNs();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const double after = cpuNs();
        const double span =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        if (threads() != threadsBefore) return -1;
        return (after - before) / span * 100.0;
    }

    // The end of its output, for an error message.
    std::string tail() const {
        std::ifstream in(log_);
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        return text.size() > 1000 ? text.substr(text.size() - 1000) : text;
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace ravonel::bench
