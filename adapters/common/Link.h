// How one side of a machine stands, as its component sees it: the data server's broker
// connection or the PLC's channels. The component records every call that reached its
// peer and every call that failed; the host reads the record for its lamps, metrics and
// health answer, and the component reports each change between answering and failing
// once (never per call).
//
// Threads: the component's threads write, any thread reads; every member is safe to call
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ravonel::adapters {

struct LinkStatus {
    bool simulated = false;     // the simulated machine's side: there is no link to watch
    bool up = false;            // the last call reached the peer
    double lastSuccess = 0;     // wall-clock seconds since 1970 of the last call that did; 0: none
    double lastFailure = 0;     // of the last call that failed; 0: none
    double failingSince = 0;    // the first failure since the last success; 0 while up
    std::int32_t lastErrorNumber = 0;
    std::string lastError;      // the last failure's text
};

inline LinkStatus SimulatedLink() {
    LinkStatus s;
    s.simulated = true;
    return s;
}

// What a call's outcome changed.
enum class LinkChange { None, Lost, Back };

inline double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

class LinkMonitor {
  public:
    // A call reached the peer. Back when the side had been failing.
    LinkChange succeeded(double now = WallSeconds()) {
        std::lock_guard lock(mutex_);
        const bool wasFailing = !status_.up && status_.lastFailure != 0;
        status_.up = true;
        status_.lastSuccess = now;
        status_.failingSince = 0;
        return wasFailing ? LinkChange::Back : LinkChange::None;
    }

    // A call failed. Lost on the first failure after a success or at the very first call;
    // a failure whose number differs from the last one's is no new loss.
    LinkChange failed(std::int32_t number, std::string reason, double now = WallSeconds()) {
        std::lock_guard lock(mutex_);
        const bool wasUp = status_.up || status_.lastFailure == 0;
        status_.up = false;
        status_.lastFailure = now;
        if (wasUp) status_.failingSince = now;
        status_.lastErrorNumber = number;
        status_.lastError = std::move(reason);
        return wasUp ? LinkChange::Lost : LinkChange::None;
    }

    LinkStatus status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }

  private:
    mutable std::mutex mutex_;
    LinkStatus status_;
};

// Where a component sends the reports of its own (a connection lost or back, a refused
// login, a malformed payload): the host's report path, the same as the control's. A
// component calls it on the host's thread only.
class ComponentReports {
  public:
    virtual ~ComponentReports() = default;
    virtual void report(std::int32_t number, const std::string& description,
                        const std::string& source, const std::string& procedure) = 0;
};

}  // namespace ravonel::adapters
