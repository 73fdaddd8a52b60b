#include "outside/PosixFiles.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "outside/Error.h"

namespace ravonel {

namespace {

// An operating-system failure as a file access error with the system's own text.
[[noreturn]] void RaiseErrno(int error) {
    throw SystemFileError(error);
}

// A path as the system sees it: a NUL inside would silently name another file.
const char* SystemPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) RaiseErrno(EINVAL);
    return path.c_str();
}

bool IsMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// Opens a file, retrying when a signal interrupts the call.
int OpenFile(const char* path, int flags) {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close (a late write error) is reported.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) RaiseErrno(errno);
    }

  private:
    int fd_;
};

void WriteAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseErrno(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The kind of a file that is not a regular one, after "the file is".
std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    return "not a regular file";
}

std::string Reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string TooLarge(std::int64_t maxBytes) {
    return "is larger than " + std::to_string(maxBytes) + " bytes";
}

}  // namespace

SystemFileError::SystemFileError(int error)
    : Error(err::kFileAccess, Reason(error), kOwnSource), error_(error) {}

SystemFileError::SystemFileError(int error, const std::string& description)
    : Error(err::kFileAccess, description, kOwnSource), error_(error) {}

RegularFile::RegularFile(const std::string& path, Links links) {
    if (path.empty()) throw FileFault("has no name", true);
    if (path.find('\0') != std::string::npos) throw FileFault("has a zero byte in its name");
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
    fd_ = OpenFile(path.c_str(), flags);
    if (fd_ < 0) {
        const int error = errno;
        if (IsMissing(error)) throw FileFault("is missing", true);
        if (error == ELOOP && links == Links::Refuse)
            throw FileFault("is a symbolic link, which is not followed for this file");
        if (error == ENXIO) throw FileFault("is a socket, not a regular file");
        throw FileFault("cannot be opened: " + Reason(error));
    }
    if (::fstat(fd_, &status_) != 0) {
        const int error = errno;
        ::close(fd_);
        throw FileFault("cannot be examined: " + Reason(error));
    }
    if (!S_ISREG(status_.st_mode)) {
        ::close(fd_);
        throw FileFault("is " + KindOf(status_.st_mode));
    }
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::read(std::int64_t maxBytes) {
    if (status_.st_size > maxBytes) throw FileFault(TooLarge(maxBytes));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status_.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileFault("cannot be read: " + Reason(errno));
        }
        if (n == 0) break;
        // A file growing while it is read is held to the same limit.
        if (static_cast<std::int64_t>(bytes.size()) + n > maxBytes)
            throw FileFault(TooLarge(maxBytes));
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string ReadRegularFile(const std::string& path, std::int64_t maxBytes, Links links) {
    return RegularFile(path, links).read(maxBytes);
}

std::string RegularFileFault(const std::string& path, std::int64_t maxBytes, Links links) {
    try {
        const RegularFile file(path, links);
        if (file.status().st_size > maxBytes) return TooLarge(maxBytes);
        return "";
    } catch (const FileFault& e) {
        return e.what();
    }
}

namespace posix {

void AppendFile(const std::string& path, const std::string& bytes) {
    // A link in the path's last place is not followed, and only a plain file takes the
    // entry (a FIFO would block the control; O_NONBLOCK keeps the open from waiting).
    FileDescriptor file(
        OpenFile(SystemPath(path), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) RaiseErrno(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) RaiseErrno(errno);
    if (!S_ISREG(st.st_mode)) RaiseErrno(EINVAL);
    // One write of the whole entry; when it stops short (a full file system), the file
    // is cut back to its size before the entry, so no half entry stays to which the next
    // one would be glued.
    for (;;) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n >= 0 && static_cast<std::size_t>(n) == bytes.size()) break;
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : ENOSPC;
        while (::ftruncate(file.get(), st.st_size) != 0 && errno == EINTR) {
        }
        RaiseErrno(error);
    }
    file.close();
}

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(SystemPath(path), &st) != 0) {
        if (IsMissing(errno)) throw Error::of(err::kFileNotFound);
        RaiseErrno(errno);
    }
    if (S_ISDIR(st.st_mode)) throw Error::of(err::kFileNotFound);
    return static_cast<std::int64_t>(st.st_size);
}

std::string ReadFile(const std::string& path, Links links, std::int64_t maxBytes) {
    // Opened without waiting, so that a FIFO cannot hold the control; only a regular
    // file is read.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
    FileDescriptor file(OpenFile(SystemPath(path), flags));
    if (file.get() < 0) {
        if (IsMissing(errno)) throw Error::of(err::kFileNotFound);
        RaiseErrno(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) RaiseErrno(errno);
    if (S_ISDIR(st.st_mode)) throw Error::of(err::kFileNotFound);
    if (!S_ISREG(st.st_mode)) throw SystemFileError(EINVAL, "the file is " + KindOf(st.st_mode));
    if (st.st_size > maxBytes) throw Error::of(err::kOutOfMemory);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseErrno(errno);
        }
        if (n == 0) break;
        if (static_cast<std::int64_t>(bytes.size()) + n > maxBytes)
            throw Error::of(err::kOutOfMemory);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool FileExists(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    const char* file = SystemPath(path);
    // The file is made anew: what stands in its place (a stale working file, or a link
    // planted there) is removed, and the new one is created exclusively, so nothing that
    // appears in between is followed or overwritten.
    if (::unlink(file) != 0 && !IsMissing(errno)) RaiseErrno(errno);
    FileDescriptor made(OpenFile(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW));
    if (made.get() < 0) RaiseErrno(errno);
    WriteAll(made.get(), bytes);
    // On disk before the file may replace another by a rename.
    if (::fsync(made.get()) != 0 && errno != EINVAL && errno != EROFS) RaiseErrno(errno);
    made.close();
}

void RenameFile(const std::string& from, const std::string& to) {
    const char* source = SystemPath(from);
    const char* target = SystemPath(to);
    if (::rename(source, target) == 0) return;
    const int error = errno;
    struct stat st {};
    if (IsMissing(error) && ::lstat(source, &st) != 0) throw Error::of(err::kFileNotFound);
    RaiseErrno(error);
}

void RemoveFile(const std::string& path) {
    if (::unlink(SystemPath(path)) == 0) return;
    if (IsMissing(errno)) throw Error::of(err::kFileNotFound);
    RaiseErrno(errno);
}

}  // namespace posix

}  // namespace ravonel
