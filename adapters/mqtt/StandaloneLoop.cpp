#include "StandaloneLoop.h"

#include <chrono>

namespace ravonel::mqtt {

StandaloneLoop::StandaloneLoop() : shared_(std::make_shared<Shared>()) {}

StandaloneLoop::~StandaloneLoop() {
    shared_->stop = true;
    shared_->loop.wake();
    if (!thread_.joinable()) return;
    if (onItsThread())
        thread_.detach();
    else
        thread_.join();
}

void StandaloneLoop::Run(const std::shared_ptr<Shared>& shared) {
    while (!shared->stop) {
        shared->loop.waitUntil(PollLoop::Clock::now() + std::chrono::seconds(60));
        for (PollLoop::Event& e : shared->loop.take()) {
            try {
                e.work();
            } catch (...) {
                // A watch's or timer's failure stays with the connection; calls carry
                // theirs back to the caller.
            }
        }
    }
}

}  // namespace ravonel::mqtt
