// The log's reduction on any file: it never fails, and the log it leaves starts with the
// reduction line followed by exactly the whole lines of the old log that begin behind
// the cut (a tenth of the size limit), each ended by CR LF. A line of the old log ends at
// a CR, which may be followed by an LF.
//
// Input: one byte choosing the size limit (1 to 64 KiB), then the old log.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "MemorySystem.h"
#include "records/Records.h"
#include "diagnostics/Logfile.h"
#include "outside/Outside.h"

namespace {

using ravonel::fuzz::Require;

struct Line {
    std::size_t begin;
    std::string text;
};

std::vector<Line> LinesOf(const std::string& log) {
    std::vector<Line> out;
    std::size_t p = 0;
    while (p < log.size()) {
        const std::size_t cr = log.find('\r', p);
        const std::size_t end = cr == std::string::npos ? log.size() : cr;
        out.push_back(Line{p, log.substr(p, end - p)});
        p = cr == std::string::npos ? log.size() : cr + 1;
        if (cr != std::string::npos && p < log.size() && log[p] == '\n') ++p;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int32_t limit = 1 + data[0] % 64;
    const std::string old(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string path = "/log/Ravonel-M1_2.log";

    ravonel::fuzz::MemorySystem system;
    system.files[path] = old;
    ravonel::BindOutside(ravonel::Outside{nullptr, nullptr, &system});
    ravonel::KommZustand k;
    k.ObjektName = "Ravonel";
    k.LogfileName = path;
    k.LogfileSize = limit;
    ravonel::KuerzeLogfile(k, path);
    ravonel::BindOutside(ravonel::Outside{});

    const std::string detail = "limit " + std::to_string(limit) + " KiB, old log [" + old + "]";
    Require(system.files.size() == 1 && system.files.count(path) == 1,
            "only the log is left, the working file is gone", detail);
    const std::string& now = system.files[path];
    const std::string head = "T; 05.01.2026; 08:00:00; File size reduced\r\n";
    Require(now.compare(0, head.size(), head) == 0, "the log starts with the reduction line",
            detail + "\nnew log [" + now + "]");

    const std::int64_t cut = std::llrint(limit * 1024 * 0.1);  // 1-based byte of the cut
    std::string expected = head;
    for (const Line& line : LinesOf(old))
        if (static_cast<std::int64_t>(line.begin) >= cut) expected += line.text + "\r\n";
    Require(now == expected, "the log keeps exactly the whole lines behind the cut",
            detail + "\nnew log [" + now + "]\nexpected [" + expected + "]");
    return 0;
}
