// Our Modbus server answering on a thread of its own, one request at a time, for tests
// that run the PLC access (or a whole control) on the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ModbusServer.h"

namespace ravonel::modbus::testing {

class ServerThread {
  public:
    // On a free loopback port, or on `port`. Raises ServerError.
    explicit ServerThread(int port = 0) : server_("127.0.0.1", port) {
        server_.onWrite = [this](int address, int count) { writes.push_back({address, count}); };
        thread_ = std::thread([this] {
            while (!stop_) {
                // The lock is not fair: a test waiting for it gets its turn first.
                if (waiting_ > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!paused_) {
                        server_.poll(5);
                        continue;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ServerThread() {
        stop_ = true;
        thread_.join();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    int port() const { return server_.port(); }

    // Runs `f` on the server (its registers, its hooks) while no request is answered.
    template <class F>
    auto with(F f) {
        ++waiting_;
        std::lock_guard<std::mutex> lock(mutex_);
        --waiting_;
        return f(server_);
    }

    // While paused the server answers nothing; the system still takes its connections.
    void pause(bool paused) {
        with([&](ModbusServer&) { return paused_ = paused; });
    }

    // (address, count) of each write request, unless a test set onWrite of its own.
    std::vector<std::pair<int, int>> writes;

  private:
    ModbusServer server_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<int> waiting_{0};
    bool paused_ = false;
    std::thread thread_;
};

}  // namespace ravonel::modbus::testing
