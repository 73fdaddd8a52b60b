// What the bridge's end-to-end tests share: files written for a test's own folder, the
// metrics and health read with curl, and waiting for a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "Broker.h"

namespace ravonel::bridge::testing {

namespace fs = std::filesystem;
using mqtt::testing::RunTool;
using Clock = std::chrono::steady_clock;

inline std::string Slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The tag file of machine `m`: its records both ways and its state code on channel Ch1.
inline std::string Tags(const std::string& m) {
    const std::string p = "Ch1." + m + "_T_ravonel<.m" + m + "_rv_";
    return p + "datazs>      0    i2  40\n" + p + "datazsauf>   40   i2\n" + p +
           "datavs>      100  i2  40\n" + p + "datavsauf>   140  i2\n" + p +
           "zustand>     150  i2\n";
}

// Whether `line` begins with a wall-clock time "2026-12-24 05:40:11.539 " and then `rest`.
inline bool Stamped(const std::string& line, const std::string& rest) {
    const std::string form = "0000-00-00 00:00:00.000 ";
    if (line.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (form[i] == '0' ? !digit : line[i] != form[i]) return false;
    }
    return line.compare(form.size(), rest.size(), rest) == 0;
}

// The samples of a Prometheus text body: "name{labels}" -> value.
inline std::map<std::string, double> Samples(const std::string& body) {
    std::map<std::string, double> samples;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        samples[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
    }
    return samples;
}

struct Answer {
    int status = 0;
    std::string body;
};

// GET with curl: the status and the body.
inline Answer Get(int port, const std::string& path) {
    const auto r = RunTool({RAVONEL_CURL, "-s", "-m", "5", "-w", "\n%{http_code}",
                            "http://127.0.0.1:" + std::to_string(port) + path});
    Answer a;
    const auto nl = r.out.rfind('\n');
    if (r.status != 0 || nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    a.body = r.out.substr(0, nl);
    return a;
}

// Polls until `done` holds or `seconds` have passed.
inline bool Within(int seconds, const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// How many lines of `text` hold `needle`.
inline int Lines(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace ravonel::bridge::testing
