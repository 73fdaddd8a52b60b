// A full file system for one process: while a FileSizeLimit lives, no file of this
// process grows beyond the given size. A write across the limit stops short at it, as on
// a full disk; a write at the limit fails (SIGXFSZ is ignored meanwhile, so it raises
// nothing but the error).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace ravonel::test {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // False when the limit could not be set (the test then cannot show anything).
    bool set() const { return set_; }

  private:
    struct rlimit saved_ {};
    void (*oldHandler_)(int) = SIG_DFL;
    bool set_ = false;
};

}  // namespace ravonel::test
