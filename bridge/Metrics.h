// What the bridge tells its monitoring: per machine the state of its control, how its PLC
// and its broker answer, and the records it moved, rendered in the Prometheus text format
// for /metrics, and the health answer of /healthz. The control thread fills the records;
// the HTTP threads render a copy of them (a Snapshot), so a scrape never waits for a
// control.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Link.h"

namespace ravonel::bridge {

// Upper bounds in seconds of the latency histogram's buckets (+Inf follows).
inline constexpr std::array<double, 12> kLatencyBuckets = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                           0.05,   0.1,   0.25,  0.5,   1.0,  5.0};

struct Histogram {
    std::array<std::uint64_t, kLatencyBuckets.size()> counts{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sum = 0;
    void observe(double seconds);
};

// The reports of one machine by error number, in the order of the numbers: a sorted flat
// list, since every snapshot holds a copy of it for each machine.
class ReportCounts {
  public:
    using Entry = std::pair<std::int32_t, std::uint64_t>;
    // The count of the number; a number not counted yet joins at 0.
    std::uint64_t& operator[](std::int32_t number);
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<Entry> entries_;
};

struct MachineStats {
    std::string name;
    std::string designation;
    std::int16_t number = 0;
    std::int16_t current = 0;
    std::int16_t step = 0;       // Schritt
    std::int16_t display = 0;    // Anzeige
    std::int16_t stateCode = 0;  // the state code last written to the PLC
    bool dataExchange = false;   // step 30 with display state 1
    // How each side answers, as its component saw it when the control thread last looked.
    adapters::LinkStatus plc;
    adapters::LinkStatus broker;
    std::uint64_t ticks = 0;
    std::uint64_t recordsToPlc = 0;
    std::uint64_t recordsToServer = 0;
    double lastToPlc = 0;  // wall-clock seconds since 1970; 0 before the first
    double lastToServer = 0;
    ReportCounts reports;                // error number -> reports
    std::uint64_t logWriteFailures = 0;  // entries of the control's log that were not written
    Histogram notifyToPlc;
    std::string commLine;
    std::string errorLine;
};

inline constexpr double kDefaultGraceSeconds = 5;

struct Snapshot {
    double taken = 0;      // wall-clock seconds since 1970
    bool started = false;  // every machine's control has run its Init
    // How long a side may fail before its machine is not healthy.
    double graceSeconds = kDefaultGraceSeconds;
    std::vector<MachineStats> machines;
};

// The /metrics body.
std::string RenderMetrics(const Snapshot& snapshot);

struct Health {
    int status = 503;
    std::string body;
};
// Why a machine is not healthy at `now`, one text per reason: its PLC or its broker has
// failed for longer than `graceSeconds` (with the last error's text), or its control is
// not in data exchange (with its error line). None: it is healthy. A simulated side never
// fails; a side that has not been called yet has not failed. The one rule of /healthz and
// of the service manager's status line.
std::vector<std::string> Unhealthy(const MachineStats& machine, double now, double graceSeconds);

// 200 when every machine is healthy at the snapshot's time, else 503 with one line per
// reason of each machine that is not ("M2: PLC failing for 7 s: ...").
Health RenderHealth(const Snapshot& snapshot);

// The newest snapshot, handed from the control threads to the HTTP threads: publishing
// and taking only swap pointers under the lock, but for the merge of the shares below,
// made by the first take after a share changed.
//
// A bridge whose machines run on several loops gives each loop a share: the loop
// publishes a snapshot of its own machines alone, and take() answers one snapshot of all
// of them, each machine in its place, taken at the newest share's time, started once
// every share is.
class SnapshotBox {
  public:
    // The whole snapshot at once (a bridge of one share).
    void publish(std::shared_ptr<const Snapshot> snapshot);
    // Splits the snapshot into shares: `places[share]` holds where each machine of the
    // share stands among all machines. Before any share is published.
    void divide(std::vector<std::vector<std::size_t>> places);
    // One share's newest snapshot, its machines in the order of its places; from any
    // thread.
    void publishShare(std::size_t share, std::shared_ptr<const Snapshot> snapshot);
    std::shared_ptr<const Snapshot> take() const;

  private:
    std::shared_ptr<const Snapshot> merge(
        const std::vector<std::shared_ptr<const Snapshot>>& shares) const;

    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<Snapshot>();
    std::vector<std::vector<std::size_t>> places_;
    std::vector<std::shared_ptr<const Snapshot>> shares_;
    std::uint64_t version_ = 0;                // counts the shares published
    mutable std::uint64_t mergedVersion_ = 0;  // the shares snapshot_ was merged from
};

}  // namespace ravonel::bridge
