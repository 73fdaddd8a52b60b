/*
 * Turns changes of the broker link and unreadable payloads into reports for the host. LinkReports
 * feeds each success and failure to its monitor under one mutex, filters out repeats and hands the
 * rest to the attached sinks, which it holds weakly. A sink puts the report into its event queue
 * and looks up the report path only when that event runs. Payload faults bypass the link and are
 * filtered per topic by a key such as PayloadKey() gives.
 */
#include "Reports.h"

#include <string_view>

#include "MqttError.h"

namespace ravonel::mqtt {

void ReportSink::post(std::int32_t number, const std::string& description,
                      const std::string& procedure) {
    // The event holds a weak pointer, so a queued report neither keeps the sink alive nor touches
    // one already destroyed.
    const std::weak_ptr<ReportSink> weak = weak_from_this();
    events_.post([weak, number, description, procedure] {
        const auto sink = weak.lock();
        if (!sink || sink->reports_ == nullptr) return;
        try {
            sink->reports_->report(number, description, kSource, procedure);
        } catch (...) {
            // A report that cannot be made is dropped; the data server goes on.
        }
    });
}

void ReportSink::payloadFault(const std::string& topic, std::uint64_t key,
                              const std::string& description, const std::string& procedure) {
    // A topic without a record is reported at once, a known one only when its key differs: keys 7,
    // 7, 9 on one topic give two reports.
    const auto [it, fresh] = faults_.try_emplace(topic, key);
    if (!fresh && it->second == key) return;
    it->second = key;
    post(error::kMalformed, description, procedure);
}

void LinkReports::attach(const std::shared_ptr<ReportSink>& sink) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [](const auto& w) { return w.expired(); });
    sinks_.push_back(sink);
}

void LinkReports::succeeded(const std::string& broker) {
    std::lock_guard lock(mutex_);
    const bool back = monitor_.succeeded() == adapters::LinkChange::Back;
    reported_.clear();
    // Read before stood_ is set, so that the first success is worded without "again".
    const bool first = !stood_;
    stood_ = true;
    if (back)
        post(error::kBack, broker + (first ? ": the connection to the broker stands"
                                           : ": the connection to the broker stands again"));
}

void LinkReports::failed(std::int32_t number, std::int32_t report, const std::string& broker,
                         const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (monitor_.failed(number, broker + ": " + reason) == adapters::LinkChange::Lost)
        reported_.clear();
    // Repeats are judged by report number alone: a second refusal with another reason stays
    // silent, while a different number still goes out.
    if (!reported_.insert(report).second) return;
    if (report != error::kLost) {
        post(report, broker + ": " + reason);
        return;
    }
    post(report, broker + (stood_ ? ": the connection to the broker is lost (" + reason +
                                        "); it is being made again in the background"
                                  : ": no connection to the broker (" + reason +
                                        "); it is being tried again in the background"));
}

void LinkReports::post(std::int32_t number, const std::string& description) {
    for (const auto& weak : sinks_)
        if (const auto sink = weak.lock()) sink->post(number, description, kConnectionProcedure);
}

std::uint64_t PayloadKey(const void* data, std::size_t size) {
    // FNV-1a over the size and the payload, of a huge one only its first and last 4 KiB:
    // enough to tell the payloads of one topic apart without reading a huge one whole.
    constexpr std::size_t kWhole = 1 << 20;
    constexpr std::size_t kSample = 4096;
    std::uint64_t hash = 14695981039346656037ULL;
    const auto mix = [&](std::string_view bytes) {
        for (const char c : bytes) {
            // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed
            // and disturb the upper bits of the hash.
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
    };
    mix(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    const std::string_view all(static_cast<const char*>(data), size);
    if (size <= kWhole) {
        mix(all);
    } else {
        // The size is above kWhole here, so the two samples cannot overlap and 8192 bytes are read
        // in all.
        mix(all.substr(0, kSample));
        mix(all.substr(size - kSample));
    }
    return hash;
}

}  // namespace ravonel::mqtt
