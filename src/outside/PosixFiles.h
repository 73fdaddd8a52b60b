// Files on a POSIX system, as the programs' hosts and the control's file services use
// them: a file that is read is opened without waiting (a FIFO cannot hold the open) and
// without taking a terminal, and it must be a regular file of at most a given size; a
// file that is written is only ever the plain file the path names.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "outside/Error.h"
#include "outside/System.h"

namespace ravonel {

// Whether a link in the path's last place is followed.
enum class Links { Follow, Refuse };

// A regular file opened for reading: O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY (and
// O_NOFOLLOW with Links::Refuse), then examined with fstat, so the checks hold for the
// file actually read. A directory, a FIFO, a device or a socket is refused by its kind.
class RegularFile {
  public:
    // Raises FileFault.
    RegularFile(const std::string& path, Links links);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    const struct stat& status() const { return status_; }
    // The whole file; one of more than `maxBytes` (also one growing while it is read)
    // raises FileFault.
    std::string read(std::int64_t maxBytes);

  private:
    int fd_ = -1;
    struct stat status_ {};
};

// The whole regular file at `path`, at most `maxBytes`. Raises FileFault.
std::string ReadRegularFile(const std::string& path, std::int64_t maxBytes = kMaxSettingsFileSize,
                            Links links = Links::Follow);

// Why `path` cannot be read as a regular file of at most `maxBytes`, or "" when it can
// (for files another library opens by name, such as certificates).
std::string RegularFileFault(const std::string& path, std::int64_t maxBytes = kMaxSettingsFileSize,
                             Links links = Links::Follow);

// A failing file access (75) with the system's reason; `error()` is the errno value.
class SystemFileError : public Error {
  public:
    explicit SystemFileError(int error);
    SystemFileError(int error, const std::string& description);
    int error() const { return error_; }

  private:
    int error_;
};

// The control's file services (System.h) on a POSIX system. They raise the control's
// errors: 53 for a missing file (or a folder where a file is read), 7 for one above
// `maxBytes`, else SystemFileError. A FIFO, a device or a socket is never read or
// written; a link in the path's last place is never written through.
namespace posix {
void AppendFile(const std::string& path, const std::string& bytes);
std::int64_t FileSize(const std::string& path);
// With Links::Refuse a link in the path's last place raises (a file of the control's own).
std::string ReadFile(const std::string& path, Links links, std::int64_t maxBytes);
// Whether the path names something that is not a folder.
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
void RenameFile(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);
}  // namespace posix

}  // namespace ravonel
