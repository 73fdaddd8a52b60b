/*
 * Runs the POSIX services against real files, links, FIFOs, child processes, the clock and
 * standard error. The file tests work in a temporary folder through one service object and check
 * both the error raised and what is left on disk. The process tests extend that fixture with
 * changed environment variables and small scripts that note how they were called, so a test
 * compares the recorded text with the command line it started. Process handles are used as process
 * ids here, which lets a test end a child itself.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "outside/DateTime.h"
#include "outside/Error.h"
#include "outside/PosixSystem.h"
#include "support/ErrorOf.h"
#include "support/FileSizeLimit.h"

namespace ravonel {
namespace {

namespace fs = std::filesystem;

using test::ErrorOf;
using test::FailureOf;

// Reads without the service under test, so that a fault there cannot hide itself. A missing file
// gives an empty string, since nothing is inserted from an unopened stream.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A fresh folder for each test, removed afterwards.
class TempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ravonel-posix-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // writable buffer; dir_ is taken only after that.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Only builds the path; nothing is created, so it also serves for files that must be missing.
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    // The POSIX services with the terminal chosen by the test.
    struct Services : PosixSystem {
        // Overriding OnTerminal makes the choice of editor independent of whether the tests
        // themselves run on a terminal.
        bool terminal = false;
        bool OnTerminal() const override { return terminal; }
    };

    fs::path dir_;
    Services sys_;
};

using PosixFiles = TempFolder;

TEST_F(PosixFiles, MissingFilesRaiseFileNotFound) {
    const std::string missing = at("missing.log");
    const std::string inMissingFolder = at("no/such.log");
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // For these calls a folder in the file's place and a missing parent folder count as "file not
    // found" too, not as an access error.
    const Case cases[] = {
        {"FileSize", [&] { sys_.FileSize(missing); }},
        {"ReadFile", [&] { sys_.ReadFile(missing); }},
        {"RemoveFile", [&] { sys_.RemoveFile(missing); }},
        {"RenameFile", [&] { sys_.RenameFile(missing, at("other")); }},
        {"FileSize in a missing folder", [&] { sys_.FileSize(inMissingFolder); }},
        {"ReadFile in a missing folder", [&] { sys_.ReadFile(inMissingFolder); }},
        {"FileSize of a folder", [&] { sys_.FileSize(dir_.string()); }},
        {"ReadFile of a folder", [&] { sys_.ReadFile(dir_.string()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorOf(c.call, nullptr, "Ravonel"), err::kFileNotFound);
    }
    EXPECT_FALSE(sys_.FileExists(missing));
    EXPECT_FALSE(sys_.FileExists(dir_.string()));
    // The failed rename must not have made its target.
    EXPECT_FALSE(fs::exists(at("other")));
}

TEST_F(PosixFiles, AppendSizeReadWriteRenameRemove) {
    const std::string log = at("a log.txt");
    // The length is given because the text holds a NUL, at which the constructor would otherwise
    // stop after "ab". The NUL, the byte 0xff and the newline must all come back unchanged.
    const std::string bytes("ab\0\xff\n", 5);
    sys_.AppendFile(log, bytes.substr(0, 2));  // creates the file
    sys_.AppendFile(log, bytes.substr(2));
    EXPECT_TRUE(sys_.FileExists(log));
    EXPECT_EQ(sys_.FileSize(log), 5);
    EXPECT_EQ(sys_.ReadFile(log), bytes);

    sys_.WriteFile(log, "x");  // empties first
    EXPECT_EQ(sys_.ReadFile(log), "x");
    // Writing nothing leaves an existing file of size 0; it does not remove the file.
    sys_.WriteFile(log, "");
    EXPECT_EQ(sys_.FileSize(log), 0);
    EXPECT_EQ(sys_.ReadFile(log), "");

    const std::string fresh = at("Ravonel.ini.tmp");
    const std::string target = at("Ravonel.ini");
    sys_.WriteFile(target, "[old]\n");
    sys_.WriteFile(fresh, "[new]\n");
    sys_.RenameFile(fresh, target);  // replaces the existing target
    EXPECT_EQ(Slurp(target), "[new]\n");
    EXPECT_FALSE(sys_.FileExists(fresh));

    sys_.RemoveFile(target);
    EXPECT_FALSE(sys_.FileExists(target));
    // A second removal raises: a file that has already gone is not taken as success.
    EXPECT_EQ(ErrorOf([&] { sys_.RemoveFile(target); }), err::kFileNotFound);
}

TEST_F(PosixFiles, OtherFailuresRaiseFileAccessWithTheSystemText) {
    sys_.WriteFile(at("plain"), "x");
    fs::create_directory(at("folder"));
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* description;
    };
    // Unlike a read, an append or write in a missing folder is an access error. The folder removal
    // has no expected text because the system's error differs: POSIX names EPERM, Linux gives
    // EISDIR. The path with a NUL must be refused whole; cut at the NUL it would name "plain" and
    // empty that file.
    const Case cases[] = {
        {"append in a missing folder", [&] { sys_.AppendFile(at("no/x.log"), "x"); },
         "No such file or directory"},
        {"write in a missing folder", [&] { sys_.WriteFile(at("no/x.ini"), "x"); },
         "No such file or directory"},
        {"append below a file", [&] { sys_.AppendFile(at("plain/x.log"), "x"); },
         "Not a directory"},
        {"write to a folder", [&] { sys_.WriteFile(at("folder"), "x"); }, "Is a directory"},
        {"remove a folder", [&] { sys_.RemoveFile(at("folder")); }, nullptr},
        {"rename over a folder", [&] { sys_.RenameFile(at("plain"), at("folder")); },
         "Is a directory"},
        {"a path with a NUL", [&] { sys_.WriteFile(at("plain") + std::string(1, '\0') + "x", ""); },
         "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto e = FailureOf(c.call);
        // The assertions end the test here, since the lines below read through e.
        ASSERT_TRUE(e);
        ASSERT_EQ(e->number(), err::kFileAccess);
        EXPECT_EQ(e->source(), "Ravonel");
        if (c.description != nullptr) {
            EXPECT_EQ(e->description(), c.description);
        }
    }
    // None of the refused calls may have touched the file or the folder they named.
    EXPECT_EQ(Slurp(at("plain")), "x");
    EXPECT_TRUE(fs::is_directory(at("folder")));
}

// A link planted where the control keeps its own files is never followed: appending and
// reading the log raise, and a file written anew replaces the link itself. The link's
// target stays as it was, a dangling link's target is not made.
TEST_F(PosixFiles, LinksInTheLastPlaceAreNotFollowed) {
    // Two links, one to a file with known content and one to a name that does not exist, tell a
    // write through the link apart from a file created through it.
    const std::string target = at("target");
    const std::string missing = at("missing");
    sys_.WriteFile(target, "precious\n");
    fs::create_symlink(target, at("link"));
    fs::create_symlink(missing, at("dangling"));

    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case refused[] = {
        {"append through a link", [&] { sys_.AppendFile(at("link"), "entry\r\n"); }},
        {"append through a dangling link", [&] { sys_.AppendFile(at("dangling"), "entry\r\n"); }},
        {"read the own file through a link", [&] { sys_.ReadOwnFile(at("link")); }},
        {"read the own file through a dangling link", [&] { sys_.ReadOwnFile(at("dangling")); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorOf(c.call), err::kFileAccess);
        EXPECT_EQ(Slurp(target), "precious\n");
        // symlink_status looks at the name itself, so this is false only if nothing at all stands
        // at the path.
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
        EXPECT_TRUE(fs::is_symlink(at("link")));
    }
    // Other files (settings) may still be links.
    EXPECT_EQ(sys_.ReadFile(at("link")), "precious\n");

    sys_.WriteFile(at("link"), "working\n");
    sys_.WriteFile(at("dangling"), "working\n");
    for (const char* name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        // Both names must now be plain files of their own; the two checks after the loop show that
        // the new text did not go through to the old targets.
        EXPECT_FALSE(fs::is_symlink(at(name)));
        EXPECT_EQ(Slurp(at(name)), "working\n");
    }
    EXPECT_EQ(Slurp(target), "precious\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
}

// A FIFO in the log's place would block the control on its open; it is refused at once.
TEST_F(PosixFiles, OnlyAPlainFileTakesEntries) {
    ::alarm(20);  // a blocking open ends the test program instead of hanging it
    const std::string fifo = at("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No process holds the other end, so a waiting open for writing would stay until a reader
    // came, and one for reading until a writer came.
    EXPECT_EQ(ErrorOf([&] { sys_.AppendFile(fifo, "entry\r\n"); }), err::kFileAccess);
    EXPECT_EQ(ErrorOf([&] { sys_.ReadOwnFile(fifo); }), err::kFileAccess);
    ::alarm(0);
}

// An entry is written whole or not at all. A remainder left at the end would run into the next
// entry and spoil both lines.
TEST_F(PosixFiles, AnAppendThatStopsShortLeavesTheFileAsItWas) {
    const std::string log = at("Ravonel.log");
    const std::string first = "T; 24:12:2026; 04:31:34; first\r\n";
    const std::string second = "T; 24:12:2026; 04:31:35; second\r\n";
    sys_.AppendFile(log, first);
    struct Case {
        const char* what;
        rlim_t room;  // bytes the file system still takes
    };
    const Case cases[] = {{"mid-entry", 9}, {"after one byte", 1}, {"no room at all", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The limit counts the whole file: first has 32 bytes, so with room for 9 it is 41 and
            // second would stop after "T; 24:12:". The inner block ends the limit before the file
            // is checked and the next case begins.
            test::FileSizeLimit full(first.size() + c.room);
            ASSERT_TRUE(full.set());
            EXPECT_EQ(ErrorOf([&] { sys_.AppendFile(log, second); }), err::kFileAccess);
        }
        // The bytes that did fit have to be taken back, leaving the 32 bytes of first each time.
        EXPECT_EQ(Slurp(log), first);
    }
    // With room again the next entry is whole and on a line of its own.
    sys_.AppendFile(log, second);
    EXPECT_EQ(Slurp(log), first + second);
}

TEST_F(PosixFiles, RefusesToReadHugeFiles) {
    const std::string huge = at("huge.log");
    // truncate only resizes a file that exists, so an empty one is made first.
    sys_.WriteFile(huge, "");
    ASSERT_EQ(::truncate(huge.c_str(), kMaxReadFileSize + 1), 0);  // sparse, no disk used
    // The size is still answered beyond the limit; only reading the content is refused.
    EXPECT_EQ(sys_.FileSize(huge), kMaxReadFileSize + 1);
    EXPECT_EQ(ErrorOf([&] { sys_.ReadFile(huge); }), err::kOutOfMemory);
}

// A settings file is read only as a regular file of bounded size, opened without waiting:
// each other kind is named by its kind, and a link is refused where links may not be.
TEST_F(PosixFiles, SettingsFilesAreRegularFilesOfBoundedSize) {
    ::alarm(20);  // a blocking open ends the test program instead of hanging it
    // The unnamed stream closes at the end of the statement, so the text is in the file before it
    // is read.
    std::ofstream(at("good")) << "[General]\n";
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directory(at("folder"));
    fs::create_symlink(at("good"), at("link"));
    sys_.WriteFile(at("big"), "");
    // One byte above the limit, 1048577 against 1048576, is the smallest size that must be
    // refused.
    ASSERT_EQ(::truncate(at("big").c_str(), kMaxSettingsFileSize + 1), 0);
    struct Case {
        std::string path;
        Links links;
        std::string fault;  // "" when read
    };
    // The same link appears under both policies: followed it gives the target's text, refused it
    // is named as a link. A missing folder on the way counts as missing like the file itself.
    // Reading /dev/zero would never reach an end, so its kind has to decide.
    const Case cases[] = {
        {at("good"), Links::Follow, ""},
        {at("link"), Links::Follow, ""},
        {at("link"), Links::Refuse, "is a symbolic link, which is not followed for this file"},
        {at("fifo"), Links::Follow, "is a FIFO, not a regular file"},
        {at("folder"), Links::Follow, "is a directory"},
        {"/dev/zero", Links::Follow, "is a device, not a regular file"},
        {at("big"), Links::Follow, "is larger than 1048576 bytes"},
        {at("none"), Links::Follow, "is missing"},
        {at("none/x"), Links::Follow, "is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            EXPECT_EQ(ReadRegularFile(c.path, kMaxSettingsFileSize, c.links), "[General]\n");
            // Reached only when the read returned, so a case that expects a fault but is read
            // fails here.
            EXPECT_EQ(c.fault, "");
        } catch (const FileFault& e) {
            EXPECT_EQ(e.what(), c.fault);
            // missing() is set for an absent file alone, which keeps "not there" apart from "there
            // but unusable".
            EXPECT_EQ(e.missing(), c.fault == "is missing");
        }
        // The same verdict as text instead of an exception; it is empty when the file can be read.
        EXPECT_EQ(RegularFileFault(c.path, kMaxSettingsFileSize, c.links), c.fault);
    }
    // The system's settings reader is the same; the control's reader refuses the FIFO too.
    EXPECT_THROW(sys_.ReadSettingsFile(at("fifo")), FileFault);
    // ReadFile reports by error number, not with a FileFault.
    EXPECT_EQ(ErrorOf([&] { sys_.ReadFile(at("fifo")); }), err::kFileAccess);
    ::alarm(0);
}

TEST(PosixClock, TextsAndNow) {
    PosixSystem sys;
    // In the "C" locale a short date is month/day/two-digit year, so 5 January 2026 reads
    // 01/05/26.
    const double t = DateFromCivil(CivilTime{2026, 1, 5, 14, 5, 9});
    EXPECT_EQ(sys.TimeText(t), "14:05:09");
    EXPECT_EQ(sys.TimeText(DateFromCivil(CivilTime{2026, 1, 5, 0, 0, 0})), "00:00:00");
    // The test program keeps the "C" locale.
    EXPECT_EQ(sys.ShortDate(t), "01/05/26");
    EXPECT_EQ(sys.LongTime(t), "14:05:09");

    const time_t before = ::time(nullptr);
    const double now = sys.Now();
    struct tm local {};
    ASSERT_NE(::localtime_r(&before, &local), nullptr);
    // Now() is in local time as a day count, so the reference goes through localtime_r; tm_year
    // counts from 1900 and tm_mon from 0.
    const double expected =
        DateFromCivil(CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec});
    // The two clocks are read one after the other, hence the tolerance of five seconds, written as
    // a fraction of a day.
    EXPECT_NEAR(now, expected, 5.0 / 86400);
}

// The folder and name are those of the library Ravonel.so, not of the running test program; the
// base name comes without its extension.
TEST(PosixProgramFile, IsTheCoreLibrary) {
    PosixSystem sys;
    // The tests and the core library are both built into the build's bin folder.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const std::string folder = sys.ProgramFolder();
    EXPECT_EQ(folder, exe.parent_path().string());
    EXPECT_EQ(sys.ProgramBaseName(), "Ravonel");
    ASSERT_FALSE(folder.empty());
    // Without a slash at the end, so that a caller joins the file name with one of its own, as the
    // next check does.
    EXPECT_NE(folder.back(), '/');
    EXPECT_TRUE(fs::exists(folder + "/" + sys.ProgramBaseName() + ".so"));
}

TEST(PosixMessageBox, WritesToStandardError) {
    PosixSystem sys;
    ::testing::internal::CaptureStderr();
    // The service adds the program's name in front and the newline behind.
    sys.MessageBox("Logfile cannot be opened");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Ravonel: Logfile cannot be opened\n");
}

// Processes: small shell scripts that record their name and arguments into a file.
class PosixProcesses : public TempFolder {
  protected:
    void SetUp() override {
        // The folder must exist first, since everything below is created in it.
        TempFolder::SetUp();
        // TearDown and saved_[2] rely on this order: VISUAL, EDITOR, PATH.
        for (const char* name : {"VISUAL", "EDITOR", "PATH"}) {
            const char* v = std::getenv(name);
            // Copied at once, because a later setenv may invalidate the pointer from getenv.
            // nullopt keeps "unset" apart from "set to an empty text".
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::unsetenv("VISUAL");
        ::unsetenv("EDITOR");
        // The blanks in this folder and in the script's name check that $VISUAL is taken whole as
        // a program path and not split into words.
        fs::create_directory(at("editor dir"));
        fs::create_directory(at("bin"));
        visual_ = Script("editor dir/visual editor", "visual");
        editor_ = Script("editor", "editor");
        Script("bin/xdg-open", "xdg-open");
        // The folder bin comes first so that its xdg-open script hides an installed one. The rest
        // of PATH stays for programs such as sleep.
        const std::string path = saved_[2].value_or("/usr/bin:/bin");
        ::setenv("PATH", (at("bin") + ":" + path).c_str(), 1);
    }
    void TearDown() override {
        const char* names[] = {"VISUAL", "EDITOR", "PATH"};
        for (int i = 0; i < 3; ++i) {
            if (saved_[i])
                ::setenv(names[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(names[i]);
        }
        // Last, because it removes the folder that PATH points into until it is restored above.
        TempFolder::TearDown();
    }

    // An executable script that writes its name, its argument count and each argument
    // in brackets, one a line, into the file "record".
    std::string Script(const std::string& file, const std::string& name) {
        const std::string path = at(file);
        std::ofstream out(path);
        // Called "visual" and given the one argument a b, the script records "visual", "1" and "[a
        // b]". The count and the brackets show whether a path was split and whether its outer
        // blanks survived.
        out << "#!/bin/sh\n"
            << "{ printf '%s\\n' '" << name << "' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' "
            << "\"$a\"; done; } > '" << at("record") << "'\n";
        // Closed before the script is run: Linux refuses to execute a file that is still open for
        // writing, and the text must have been flushed.
        out.close();
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Waits until the process ends (false when it is still running after a few seconds).
    bool RunsToItsEnd(ProcessHandle p) {
        // WaitProcess answers true while the process still runs, so false means the end. 100 waits
        // of 100 ms limit this to about ten seconds.
        for (int i = 0; i < 100; ++i)
            if (!sys_.WaitProcess(p, 100)) return true;
        return false;
    }

    std::string RunAndRecord(const std::string& commandLine) {
        std::error_code ignored;
        // Removes the record of an earlier run, which could otherwise pass for the result of this
        // one.
        fs::remove(at("record"), ignored);
        const ProcessHandle p = sys_.StartProcess(commandLine);
        if (p == 0) return "not started";
        const bool ended = RunsToItsEnd(p);
        // Closed on both outcomes, before either return, so that no handle stays open.
        sys_.CloseProcess(p);
        if (!ended) return "still running";
        return Slurp(at("record"));
    }

    std::vector<std::optional<std::string>> saved_;
    std::string visual_;
    std::string editor_;
};

// A command line naming the Windows editor is turned into a call of the editor chosen here:
// $VISUAL if not empty, else $EDITOR on a terminal, else xdg-open. The log path holds blanks and
// must still arrive as one argument.
TEST_F(PosixProcesses, EditorCommandLineRunsTheSystemEditorWithThePathAsOneArgument) {
    const std::string log = at("logs/Ravonel M1 2.log");
    struct Case {
        const char* visual;  // nullptr: unset
        const char* editor;
        bool terminal;
        const char* program;
        const char* expectedName;
    };
    const std::string visual = visual_;
    const std::string editor = editor_;
    // An empty variable counts as unset, and the editor's path is matched without regard to case.
    const Case cases[] = {
        {visual.c_str(), editor.c_str(), false, "C:\\Windows\\System32\\notepad.exe", "visual"},
        {nullptr, editor.c_str(), true, "C:\\Windows\\System32\\notepad.exe", "editor"},
        {"", editor.c_str(), true, "c:\\windows\\system32\\NOTEPAD.EXE", "editor"},
        // $EDITOR needs a terminal: without one it is passed over.
        {nullptr, editor.c_str(), false, "C:\\Windows\\System32\\notepad.exe", "xdg-open"},
        {nullptr, nullptr, true, "C:\\Windows\\System32\\notepad.exe", "xdg-open"},
        {"", "", false, "C:\\WINDOWS\\System32\\Notepad.exe", "xdg-open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " -> " + c.expectedName);
        sys_.terminal = c.terminal;
        if (c.visual)
            ::setenv("VISUAL", c.visual, 1);
        else
            ::unsetenv("VISUAL");
        if (c.editor)
            ::setenv("EDITOR", c.editor, 1);
        else
            ::unsetenv("EDITOR");
        EXPECT_EQ(RunAndRecord(std::string(c.program) + " " + log),
                  std::string(c.expectedName) + "\n1\n[" + log + "]\n");
    }
}

TEST_F(PosixProcesses, NothingOfTheCommandLineReachesAShell) {
    ::setenv("VISUAL", visual_.c_str(), 1);
    const std::string marker = at("injected");
    // If a shell read one of these lines, its touch would create the marker file. Each path uses
    // another way to start a command: a semicolon, $( ), backquotes, a closing quote with &&, and
    // a pipe.
    const std::string tricky[] = {
        at("a.log; touch ") + marker,
        at("b.log $(touch ") + marker + ")",
        at("c.log `touch ") + marker + "`",
        at("d.log' && touch '") + marker,
        at("e.log | touch ") + marker + " \"$HOME\" *",
    };
    for (const std::string& path : tricky) {
        SCOPED_TRACE(path);
        // Both ways to a program are tried: the replaced editor here, and below a program named
        // directly.
        EXPECT_EQ(RunAndRecord("C:\\Windows\\System32\\notepad.exe " + path),
                  "visual\n1\n[" + path + "]\n");
        EXPECT_EQ(RunAndRecord(editor_ + " " + path), "editor\n1\n[" + path + "]\n");
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(PosixProcesses, OtherCommandLinesRunTheirFirstWordWithTheRestAsOneArgument) {
    struct Case {
        std::string commandLine;
        std::string expected;
    };
    // Blanks before the program and between it and the rest are dropped, those inside and after
    // the rest are kept. Blanks alone after the program give no argument, not an empty one. The
    // program must have no blank in its path, so visual_ would not do here.
    const Case cases[] = {
        {editor_ + " two words", "editor\n1\n[two words]\n"},
        {"  " + editor_ + "   spaced  out ", "editor\n1\n[spaced  out ]\n"},
        {editor_, "editor\n0\n"},
        {editor_ + " ", "editor\n0\n"},
        // The editor program only counts as itself, not as a prefix of another word.
        {"C:\\Windows\\System32\\notepad.exeX " + at("x.log"), "not started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(RunAndRecord(c.commandLine), c.expected);
    }
}

TEST_F(PosixProcesses, AStartThatFailsAnswersZero) {
    // The answer must cover a program that cannot be executed, not only a failure to make the
    // child. The third line ends its first word at a blank and so asks for the program "no".
    const std::string commandLines[] = {
        "",        "   ", at("no such program") + " x", at("no-such-program"),
        at("bin"),  // a folder
    };
    for (const std::string& line : commandLines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(sys_.StartProcess(line), 0);
    }
    ::setenv("VISUAL", at("missing-editor").c_str(), 1);
    // A $VISUAL that cannot be started is final: xdg-open stands ready in PATH but is not tried in
    // its place.
    EXPECT_EQ(sys_.StartProcess("C:\\Windows\\System32\\notepad.exe " + at("x.log")), 0);

    // 0 stands for "no process": a wait says it is not running, and closing it is accepted.
    EXPECT_FALSE(sys_.WaitProcess(0, 100));
    EXPECT_FALSE(sys_.WaitProcess(0, 0));
    sys_.CloseProcess(0);
}

TEST_F(PosixProcesses, WaitTimesOutWhileRunningAndEndsWhenTheProcessEnds) {
    const ProcessHandle p = sys_.StartProcess("sleep 30");
    ASSERT_NE(p, 0);
    // True after the full 100 ms means the time ran out with the process still running; with 0 the
    // call only asks for the state.
    EXPECT_TRUE(sys_.WaitProcess(p, 100));
    EXPECT_TRUE(sys_.WaitProcess(p, 0));
    // SIGKILL ends the sleep now instead of after its 30 seconds.
    ASSERT_EQ(::kill(static_cast<pid_t>(p), SIGKILL), 0);
    EXPECT_TRUE(RunsToItsEnd(p));
    EXPECT_FALSE(sys_.WaitProcess(p, 100));
    sys_.CloseProcess(p);
    // A second close of the same handle is allowed and changes nothing.
    sys_.CloseProcess(p);
    EXPECT_FALSE(sys_.WaitProcess(p, 100));  // a closed handle is unknown
}

TEST_F(PosixProcesses, AProcessClosedWhileRunningIsReapedLater) {
    const ProcessHandle p = sys_.StartProcess("sleep 30");
    ASSERT_NE(p, 0);
    sys_.CloseProcess(p);
    // Closing forgets the handle but does not end the process, which is still there for the kill
    // that follows.
    EXPECT_FALSE(sys_.WaitProcess(p, 0));
    ASSERT_EQ(::kill(static_cast<pid_t>(p), SIGKILL), 0);
    // Once it has ended, a later call of the service reaps it: no zombie stays behind.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Handle 0 names no process; the call is made only for the reaping it does on the side.
        sys_.WaitProcess(0, 0);
        // Signal 0 is not delivered and only asks whether the id exists. A zombie still counts as
        // existing, so this fails only after the child has been reaped.
        gone = ::kill(static_cast<pid_t>(p), 0) != 0;
        if (!gone) ::usleep(20000);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ravonel
