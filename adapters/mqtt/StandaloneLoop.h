// The loop of a broker connection whose host has no event loop of its own (the stand-in
// machine, tools, tests): a PollLoop on a thread of its own, the connection's reactor.
// The host's calls run on that thread (call), one after the other, and the host waits for
// each; the connection's notifications reach the host through its event queue. The
// thread starts with the first call.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "PollLoop.h"

namespace ravonel::mqtt {

class StandaloneLoop {
  public:
    StandaloneLoop();
    // Ends the thread once the work under way is done. Ended on its own thread (the last
    // owner let go there), the thread ends by itself after that work.
    ~StandaloneLoop();
    StandaloneLoop(const StandaloneLoop&) = delete;
    StandaloneLoop& operator=(const StandaloneLoop&) = delete;

    Reactor& reactor() { return shared_->loop; }
    bool onItsThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs `work` on the loop's thread and answers its result, or raises what it raised.
    template <typename Work>
    auto call(Work&& work) -> std::invoke_result_t<Work&> {
        if (onItsThread()) return work();
        std::call_once(started_,
                       [this] { thread_ = std::thread([shared = shared_] { Run(shared); }); });
        std::packaged_task<std::invoke_result_t<Work&>()> task([&work] { return work(); });
        auto result = task.get_future();
        shared_->loop.post([&task] { task(); });
        return result.get();
    }

  private:
    struct Shared {
        PollLoop loop;
        std::atomic<bool> stop{false};
    };
    static void Run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace ravonel::mqtt
