// An operating system of files in memory, with a fixed clock, for the fuzz targets.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "outside/DateTime.h"
#include "outside/Error.h"
#include "outside/System.h"

namespace ravonel::fuzz {

// Paths are plain map keys, so "/log/a" needs no folder and two spellings of one path are two
// files. Targets seed and inspect the public map directly.
class MemorySystem : public System {
  public:
    // The fraction is the time of day. 8.0 keeps the division in floating point: 8 / 24 would be
    // 0, midnight.
    double now = 46027.0 + 8.0 / 24;  // 2026-01-05 08:00:00
    std::map<std::string, std::string> files;

    double Now() override { return now; }
    std::string TimeText(double t) override { return FormatTime(t); }
    std::string ShortDate(double t) override { return FormatDate(t, '.'); }
    std::string LongTime(double t) override { return FormatTime(t); }
    std::string ProgramFolder() override { return "/panel"; }
    std::string ProgramBaseName() override { return "Ravonel"; }
    void MessageBox(const std::string&) override {}
    ProcessHandle StartProcess(const std::string&) override { return 0; }
    bool WaitProcess(ProcessHandle, int) override { return false; }
    void CloseProcess(ProcessHandle) override {}
    void AppendFile(const std::string& path, const std::string& bytes) override {
        // A missing file is created empty by the lookup and then appended to, whereas reading or
        // sizing one throws.
        files[path] += bytes;
    }
    std::int64_t FileSize(const std::string& path) override {
        return static_cast<std::int64_t>(file(path).size());
    }
    std::string ReadFile(const std::string& path) override { return file(path); }
    bool FileExists(const std::string& path) override { return files.count(path) != 0; }
    void WriteFile(const std::string& path, const std::string& bytes) override {
        files[path] = bytes;
    }
    void RenameFile(const std::string& from, const std::string& to) override {
        // Copied before the erase, which would invalidate the reference. A missing source throws
        // here with the map unchanged; an existing target is overwritten, and renaming a file to
        // itself keeps its bytes.
        std::string bytes = file(from);
        files.erase(from);
        files[to] = std::move(bytes);
    }
    void RemoveFile(const std::string& path) override {
        if (files.erase(path) == 0) throw Error::of(err::kFileNotFound);
    }

  private:
    // Uses find, not operator[], so a failed read adds no entry.
    const std::string& file(const std::string& path) const {
        auto it = files.find(path);
        if (it == files.end()) throw Error::of(err::kFileNotFound);
        return it->second;
    }
};

}  // namespace ravonel::fuzz
