#include "MetricsServer.h"

#include <httplib.h>

#include <chrono>

namespace ravonel::bridge {

MetricsServer::MetricsServer(const std::string& host, int port, const SnapshotBox& box)
    : server_(std::make_unique<httplib::Server>()) {
    // Two threads answer: a scrape is a copy of a snapshot rendered as text.
    server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    server_->set_keep_alive_max_count(10);
    server_->Get("/metrics", [&box](const httplib::Request&, httplib::Response& res) {
        const auto snapshot = box.take();
        res.set_content(RenderMetrics(*snapshot), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_->Get("/healthz", [&box](const httplib::Request&, httplib::Response& res) {
        const auto snapshot = box.take();
        const Health h = RenderHealth(*snapshot);
        res.status = h.status;
        res.set_content(h.body, "text/plain; charset=utf-8");
    });
    const bool bound = port == 0 ? (port_ = server_->bind_to_any_port(host)) > 0
                                 : server_->bind_to_port(host, port);
    if (!bound) throw MetricsServerError("cannot listen on " + host + ":" + std::to_string(port));
    if (port != 0) port_ = port;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the thread runs would not reach it: wait until it serves.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MetricsServer::~MetricsServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace ravonel::bridge
