#include "diagnostics/Logfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "outside/PosixSystem.h"
#include "support/Fakes.h"
#include "support/FileSizeLimit.h"

namespace ravonel {
namespace {

using test::World;

// An entry as the writer puts it down on the fixed clock (2026-01-05 08:00:00).
std::string Entry(const std::string& kind, const std::string& text) {
    return kind + "; 05:01:2026; 08:00:00; " + text + "\r\n";
}

const std::string kReduced = "T; 05.01.2026; 08:00:00; File size reduced\r\n";

// `n` bytes (at least 2) of whole lines ended by CR LF, each named by `fill`.
std::string Lines(std::size_t n, char fill = 'f') {
    std::string out;
    while (n > 0) {
        std::size_t len = n <= 80 ? n : (n - 80 < 2 ? 78 : 80);
        out += std::string(len - 2, fill) + "\r\n";
        n -= len;
    }
    return out;
}

struct Log : ::testing::Test {
    World w;
    KommZustand k = w.kommZustand();
    std::string& file() { return w.system.files[k.LogfileName]; }
    bool exists(const std::string& path) const { return w.system.files.count(path) != 0; }
};

TEST_F(Log, LineFormatByteForByte) {
    k.LogfileLevel = 3;
    w.system.setClock(2026, 3, 9, 7, 5, 4);
    SchreibeLogfile("######################## START #########################", "T", 0, k,
                    "Ravonel.Init");
    SchreibeLogfile("", "T", 0, k, "Ravonel.Init");
    EXPECT_EQ(
        file(),
        "T; 09:03:2026; 07:05:04; ######################## START #########################\r\n"
        "T; 09:03:2026; 07:05:04; \r\n");
    EXPECT_EQ(w.faults.calls("system.AppendFile"), 2);
    EXPECT_EQ(w.faults.calls("system.FileSize"), 2);
}

TEST_F(Log, LevelFilter) {
    struct Case {
        std::int16_t logfileLevel;
        std::int16_t level;
        bool written;
    };
    const Case cases[] = {
        {0, 0, true}, {0, 1, false}, {0, 2, false}, {0, 3, false}, {1, 1, true},   {1, 2, false},
        {3, 3, true}, {3, 0, true},  {5, 3, true},  {0, -1, true}, {-1, 0, false}, {-1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "LogfileLevel " << c.logfileLevel << " level " << c.level);
        w.system.files.clear();
        k.LogfileLevel = c.logfileLevel;
        SchreibeLogfile("entry", "S", c.level, k, "Ravonel.SchrittStart");
        EXPECT_EQ(exists(k.LogfileName), c.written);
        if (c.written) {
            EXPECT_EQ(file(), Entry("S", "entry"));
        }
    }
}

TEST_F(Log, ErrorKindTurnsTheButtonRedWhateverTheLevel) {
    struct Case {
        std::string kind;
        std::int16_t level;
        bool red;
    };
    const Case cases[] = {
        {"E", 0, true},  {"e", 0, true},      {"E", 3, true},
        {"T", 0, false}, {"Error", 0, false}, {"", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " level " + std::to_string(c.level));
        w.logfile.back = 0xC0C0C0;
        k.LogfileLevel = 0;
        SchreibeLogfile("x", c.kind, c.level, k, "Ravonel.Timer_Timer");
        EXPECT_EQ(w.logfile.back, c.red ? 255 : 0xC0C0C0);
    }
}

TEST_F(Log, TextBeginningWithATimeLosesItsFirstNineCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"14:05:09 DataQVRtoPLC read M1", "DataQVRtoPLC read M1"},
        {"14:05:09 ", ""},
        {"14:05:0", ""},
        {"ab:cd:efghij", "hij"},
        {"14-05:09 x", "14-05:09 x"},
        {"14:05-09 x", "14:05-09 x"},
        {"ä1:23:45 x", "x"},  // characters, not bytes, are counted
        {"1:", "1:"},
    };
    for (const auto& [text, written] : cases) {
        SCOPED_TRACE(text);
        w.system.files.clear();
        SchreibeLogfile(text, "K", 0, k, "Ravonel.Timer_Timer");
        EXPECT_EQ(file(), Entry("K", written));
    }
}

TEST_F(Log, FailuresAreSkippedWithoutReport) {
    // The log cannot be opened: no entry, no report, the red mark all the same.
    w.faults.fail("system.AppendFile");
    SchreibeLogfile("lost", "E", 0, k, "Ravonel.Timer_Timer");
    EXPECT_FALSE(exists(k.LogfileName));
    EXPECT_EQ(w.logfile.back, 255);

    // No clock: no entry either.
    w.faults.fail("system.Now");
    SchreibeLogfile("lost too", "T", 0, k, "Ravonel.Init");
    EXPECT_FALSE(exists(k.LogfileName));

    // The size cannot be read: the entry stands and nothing is cut.
    k.LogfileSize = 1;
    file() = Lines(2000);
    w.faults.fail("system.FileSize");
    SchreibeLogfile("kept", "T", 0, k, "Ravonel.Init");
    EXPECT_EQ(file(), Lines(2000) + Entry("T", "kept"));

    // A button that fails or is missing changes nothing else.
    w.faults.fail("logfile.backcolor");
    k.LogfileSize = 100;
    SchreibeLogfile("after", "E", 0, k, "Ravonel.Timer_Timer");
    k.CommandLogFile = nullptr;
    SchreibeLogfile("last", "E", 0, k, "Ravonel.Timer_Timer");
    EXPECT_EQ(file(), Lines(2000) + Entry("T", "kept") + Entry("E", "after") + Entry("E", "last"));

    EXPECT_TRUE(w.components.reports.empty());
}

TEST_F(Log, ReductionStartsAtTheCutAndDropsTheLineItFallsIn) {
    // A line "C..." placed around the cut byte (102 for 1 KiB, 10240 for 100 KiB): the
    // line in which the cut falls is dropped, every line after it kept.
    struct Case {
        std::int32_t kib;
        std::int64_t cut;
        int shift;  // where the "C" line begins, relative to the cut byte
        bool kept;
    };
    const Case cases[] = {
        {1, 102, 0, false},    {1, 102, -1, false},    {1, 102, 1, true},
        {1, 102, 2, true},     {100, 10240, 0, false}, {100, 10240, -5, false},
        {100, 10240, 1, true}, {100, 10240, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.kib << " KiB, shift " << c.shift);
        k.LogfileSize = c.kib;
        const std::int64_t limit = c.kib * 1024;
        const std::string before = Lines(static_cast<std::size_t>(c.cut - 1 + c.shift), 'a');
        const std::string cutLine = std::string(20, 'C') + "\r\n";
        const std::string after = Lines(static_cast<std::size_t>(limit), 'z');
        file() = before + cutLine + after;
        w.system.files[k.LogfileName + ".tmp"] = "stale";

        SchreibeLogfile("new", "T", 0, k, "Ravonel.Init");

        EXPECT_EQ(file(), kReduced + (c.kept ? cutLine : "") + after + Entry("T", "new"));
        EXPECT_FALSE(exists(k.LogfileName + ".tmp"));
    }
}

TEST_F(Log, LimitIsTheSizeInKibAsA32BitProduct) {
    struct Case {
        std::int32_t kib;
        std::size_t sizeAfterEntry;
        bool reduced;
    };
    const std::size_t entry = Entry("T", "new").size();
    const Case cases[] = {
        {1, 1024, false},       {1, 1025, true},        {100, 102400, false}, {100, 102401, true},
        {2097151, 5000, false}, {2097152, 5000, false},  // the product does not fit: skipped,
                                                         // nothing is cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.kib << " KiB, " << c.sizeAfterEntry);
        k.LogfileSize = c.kib;
        const std::string before = Lines(c.sizeAfterEntry - entry);
        file() = before;
        SchreibeLogfile("new", "T", 0, k, "Ravonel.Init");
        if (c.reduced) {
            EXPECT_EQ(file().substr(0, kReduced.size()), kReduced);
            EXPECT_LT(file().size(), c.sizeAfterEntry);
            EXPECT_EQ(file().substr(file().size() - entry), Entry("T", "new"));
        } else {
            EXPECT_EQ(file(), before + Entry("T", "new"));
        }
    }
}

TEST_F(Log, LineReachingTheEndLeavesOnlyTheReductionLine) {
    k.LogfileSize = 1;
    file() = "T; short\r\n";
    SchreibeLogfile(std::string(1100, 'x'), "T", 0, k, "Ravonel.Init");
    EXPECT_EQ(file(), kReduced);

    // The same for a last line that has no line end.
    file() = "T; short\r\n" + std::string(1100, 'y');
    KuerzeLogfile(k, k.LogfileName);
    EXPECT_EQ(file(), kReduced);
}

TEST_F(Log, CopiedLinesEndInCarriageReturnAndLineFeed) {
    // Lines end at a carriage return, with or without a line feed; a lone line feed belongs
    // to its line; a last line without its end gets one.
    k.LogfileSize = 1;
    file() = Lines(103) + "one\rtwo\r\nthree\nfour\r\r\nlast";
    KuerzeLogfile(k, k.LogfileName);
    EXPECT_EQ(file(), kReduced + "one\r\ntwo\r\nthree\nfour\r\n\r\nlast\r\n");
}

TEST_F(Log, FailedReductionKeepsTheLog) {
    const std::string ops[] = {"system.ReadFile", "system.WriteFile", "system.RenameFile",
                               "system.Now"};
    for (const std::string& op : ops) {
        SCOPED_TRACE(op);
        k.LogfileSize = 1;
        const std::string before = Lines(1100);
        file() = before;
        w.system.files[k.LogfileName + ".tmp"] = "stale";
        // The entry's own clock reading comes first; the reduction's is the next one.
        w.faults.fail(op, op == "system.Now" ? 2 : 1);

        SchreibeLogfile("new", "T", 0, k, "Ravonel.Init");

        EXPECT_EQ(file(), before + Entry("T", "new"));
        EXPECT_FALSE(exists(k.LogfileName + ".tmp"));
        EXPECT_TRUE(w.components.reports.empty());
        w.faults.clear();

        // The next entry reduces the log as usual.
        SchreibeLogfile("next", "T", 0, k, "Ravonel.Init");
        EXPECT_EQ(file().substr(0, kReduced.size()), kReduced);
        const std::string tail = Entry("T", "new") + Entry("T", "next");
        EXPECT_EQ(file().substr(file().size() - tail.size()), tail);
    }
}

// The log on real files, in a fresh folder, with the operating system's services bound.
struct LogOnDisk : ::testing::Test {
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ravonel-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        BindOutside(Outside{&w.components, &w.host, &posix});
        k.LogfileName = at("Ravonel-M1_1.log");
        k.LogfileLevel = 3;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // True when the log holds only whole entries, each on a line of its own.
    static bool WellFormed(const std::string& log) {
        static const std::regex entry(
            "([TSKE]; [0-9]{2}:[0-9]{2}:[0-9]{4}; [0-9]{2}:[0-9]{2}:[0-9]{2}; [^\r\n]*\r\n)*");
        return std::regex_match(log, entry);
    }

    World w;
    PosixSystem posix;
    KommZustand k = w.kommZustand();
    std::filesystem::path dir;
};

// A log whose path is a link, or whose working file is a link planted beside it, never
// changes the link's target: a linked log takes no entry (a failed write, skipped without
// a report), a dangling link's target is not made, and the reduction replaces a planted
// working-file link rather than writing through it.
TEST_F(LogOnDisk, LinksAreNeverFollowed) {
    const std::string target = at("precious");
    const std::string precious = Lines(3000, 'p');  // above the 1 KiB limit: a reduction runs
    k.LogfileSize = 1;
    struct Case {
        const char* what;
        const char* log;      // what stands in the log's place: "link", "dangling", "file"
        bool plantedWorking;  // a link to the target in the working file's place
    };
    const Case cases[] = {
        {"linked log", "link", false},
        {"dangling link as log", "dangling", false},
        {"planted working file", "file", true},
        {"linked log and planted working file", "link", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(k.LogfileName);
        std::filesystem::remove(k.LogfileName + ".tmp");
        std::filesystem::remove(target);
        const std::string log = c.log;
        if (log != "dangling") Put(target, precious);
        if (log == "file") Put(k.LogfileName, Lines(1100, 'a'));
        if (log != "file") std::filesystem::create_symlink(target, k.LogfileName);
        if (c.plantedWorking) std::filesystem::create_symlink(target, k.LogfileName + ".tmp");

        SchreibeLogfile("new", "E", 0, k, "Ravonel.Init");

        EXPECT_EQ(w.logfile.back, 255);  // an error entry still turns the button red
        EXPECT_TRUE(w.components.reports.empty());
        if (log == "dangling") {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        } else {
            EXPECT_EQ(Slurp(target), precious);
        }
        if (log == "file") {
            // Reduced as usual, the planted link replaced and gone.
            EXPECT_FALSE(std::filesystem::is_symlink(k.LogfileName));
            const std::string reduced = Slurp(k.LogfileName);
            EXPECT_EQ(reduced.rfind("T; ", 0), 0u);
            EXPECT_NE(reduced.find("File size reduced\r\n"), std::string::npos);
            EXPECT_EQ(reduced.substr(reduced.size() - 5), "new\r\n");
            EXPECT_FALSE(
                std::filesystem::exists(std::filesystem::symlink_status(k.LogfileName + ".tmp")));
        } else {
            EXPECT_TRUE(std::filesystem::is_symlink(k.LogfileName));
        }
    }
}

// A full file system in the middle of an entry: the entry is not written at all, and when
// room returns the next entry stands on a line of its own.
TEST_F(LogOnDisk, AFullFileSystemLeavesOnlyWholeEntries) {
    SchreibeLogfile("first", "T", 0, k, "Ravonel.Init");
    const std::string before = Slurp(k.LogfileName);
    ASSERT_TRUE(WellFormed(before));
    {
        test::FileSizeLimit full(before.size() + 12);  // room for half an entry
        ASSERT_TRUE(full.set());
        SchreibeLogfile("second, which does not fit", "E", 0, k, "Ravonel.Init");
        SchreibeLogfile("third, which does not fit either", "K", 1, k, "Ravonel.Init");
    }
    EXPECT_EQ(Slurp(k.LogfileName), before);
    EXPECT_TRUE(w.components.reports.empty());

    SchreibeLogfile("fourth", "T", 0, k, "Ravonel.Init");
    const std::string after = Slurp(k.LogfileName);
    EXPECT_TRUE(WellFormed(after)) << after;
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.substr(after.size() - 8), "fourth\r\n");
}

}  // namespace
}  // namespace ravonel
