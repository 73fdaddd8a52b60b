/*
 * Turns a Snapshot into the text of the metrics and the health answer, and hands snapshots from
 * the threads that fill them to the threads that render them. RenderMetrics walks the machines
 * once per metric family and lets Writer append the lines; RenderHealth asks Unhealthy about each
 * machine and builds its status and body from the reasons. Both read only the snapshot they are
 * given, so neither takes a lock. SnapshotBox is the shared state: its mutex guards the pointers
 * and two version numbers, which tell take() whether the kept snapshot is still current. With
 * shares, divide() has to come before publishShare().
 */
#include "Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Version.h"

namespace ravonel::bridge {

// Counts an observation in the first bucket whose bound is not below it: 0.003 s passes 0.0005,
// 0.001 and 0.002 and lands in the bucket of 0.005. A value of 7 s fits no bucket and shows only
// in count and sum, so the buckets may add up to less than count.
void Histogram::observe(double seconds) {
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        if (seconds <= kLatencyBuckets[i]) {
            ++counts[i];
            break;
        }
    }
    ++count;
    sum += seconds;
}

// Inserting at the lower bound keeps the list sorted without a separate sort: with entries for 5
// and 9, asking for 7 puts it between them. The reference points into the vector, so it holds only
// until another number is inserted.
std::uint64_t& ReportCounts::operator[](std::int32_t number) {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), number,
                                     [](const Entry& e, std::int32_t n) { return e.first < n; });
    if (at != entries_.end() && at->first == number) return at->second;
    return entries_.insert(at, Entry{number, 0})->second;
}

namespace {

// A label value with backslash, double quote and line feed escaped.
std::string Label(const std::string& value) {
    std::string out;
    // Works character by character on the input, so a backslash added as an escape is not escaped
    // again: a"b becomes a\"b.
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The shortest text that reads back as the same number, without an exponent where the
// number is of a usual size (a time stamp in seconds, a bucket bound).
std::string Number(double value) {
    const double size = std::fabs(value);
    // Zero is named separately because it lies below 1e-4 and would otherwise take the general
    // format. With the fixed format 1700000000 keeps all its digits.
    const auto format = value == 0 || (size >= 1e-4 && size < 1e15) ? std::chars_format::fixed
                                                                    : std::chars_format::general;
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    // If the conversion failed, both ends are the buffer's start and the text is empty.
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// Collects the output in one string. The caller has to write a family's two header lines before
// its samples and finish one family before it begins the next, since the text format expects the
// lines of a metric as one group.
class Writer {
  public:
    void family(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    void sample(const std::string& name, const std::string& labels, double value) {
        out += name;
        out += '{';
        out += labels;
        out += "} ";
        out += Number(value);
        out += '\n';
    }
    std::string out;
};

std::string MachineLabel(const MachineStats& m) {
    return "machine=\"" + Label(m.name) + "\"";
}

// Loops over the machines within one family, not over families within one machine, to keep the
// samples of a metric together. The field is any callable that takes the machine's stats and gives
// a number.
template <class Field>
void PerMachine(Writer& w, const Snapshot& s, const char* name, const char* type, const char* help,
                Field field) {
    w.family(name, type, help);
    for (const MachineStats& m : s.machines) w.sample(name, MachineLabel(m), field(m));
}

// The two families of one side: whether it answers, and when it last did. A simulated
// side answers always and has no link whose time could be shown: up 1, no time sample.
void Side(Writer& w, const Snapshot& s, const std::string& side, const std::string& what,
          adapters::LinkStatus MachineStats::*link) {
    // The member pointer selects which link is read, so one function serves both the PLC and the
    // broker. The names are built at run time; family() copies them at once, so the temporary help
    // text need only live for the call.
    const std::string up = "ravonel_" + side + "_up";
    w.family(up.c_str(), "gauge",
             ("1 while the last call to " + what + " reached it; 1 for a simulated one.").c_str());
    for (const MachineStats& m : s.machines) {
        const adapters::LinkStatus& l = m.*link;
        w.sample(up, MachineLabel(m), l.simulated || l.up ? 1 : 0);
    }
    const std::string last = "ravonel_" + side + "_last_success_timestamp_seconds";
    w.family(last.c_str(), "gauge",
             ("Time of the last call that reached " + what +
              " (0: none yet); no sample for a simulated one.")
                 .c_str());
    for (const MachineStats& m : s.machines) {
        const adapters::LinkStatus& l = m.*link;
        if (!l.simulated) w.sample(last, MachineLabel(m), l.lastSuccess);
    }
}

// A text on one line: line breaks and other control characters become blanks.
std::string OneLine(std::string text) {
    // The cast matters where char is signed: the bytes of a UTF-8 umlaut would be negative there,
    // compare below 0x20 and be blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// Why one side fails beyond the grace, or nothing.
void Failing(std::vector<std::string>& reasons, const char* side, const adapters::LinkStatus& l,
             double now, double grace) {
    if (l.simulated || l.up) return;
    // Falls back to the last failure when no start of the failing is recorded. If both are 0 the
    // side has not failed yet, and the next line gives no reason.
    const double since = l.failingSince != 0 ? l.failingSince : l.lastFailure;
    // The grace is inclusive. With a grace of 5 and a failure since 100, a time of 105 gives no
    // reason, while 107.9 gives "failing for 7 s", the fraction being cut off.
    if (since == 0 || now - since <= grace) return;
    const auto seconds = static_cast<long long>(now - since);
    reasons.push_back(std::string(side) + " failing for " + std::to_string(seconds) + " s" +
                      (l.lastError.empty() ? "" : ": " + OneLine(l.lastError)));
}

}  // namespace

// Gathers the reasons in a fixed order, PLC, broker, data exchange, so a machine can have up to
// three at once. The grace covers the two links only; a control outside data exchange counts
// immediately.
std::vector<std::string> Unhealthy(const MachineStats& m, double now, double graceSeconds) {
    std::vector<std::string> reasons;
    Failing(reasons, "PLC", m.plc, now, graceSeconds);
    Failing(reasons, "broker", m.broker, now, graceSeconds);
    if (!m.dataExchange)
        reasons.push_back("not in data exchange: step " + std::to_string(m.step) +
                          ", display state " + std::to_string(m.display) +
                          (m.errorLine.empty() ? "" : ", " + OneLine(m.errorLine)));
    return reasons;
}

std::string RenderMetrics(const Snapshot& s) {
    Writer w;
    w.family("ravonel_build_info", "gauge", "The version of the running bridge.");
    // The value is a constant 1; the information sits in the label. ravonel_machine_info below
    // works the same way.
    w.sample("ravonel_build_info", "version=\"" + Label(tools::kVersion) + "\"", 1);
    w.family("ravonel_bridge_machines", "gauge", "Machines served by the bridge.");
    // Written without sample(), which would put an empty pair of braces after the name of a metric
    // that has no labels.
    w.out += "ravonel_bridge_machines " + std::to_string(s.machines.size()) + "\n";
    w.family("ravonel_machine_info", "gauge",
             "The identity each machine's control was started with.");
    for (const MachineStats& m : s.machines)
        w.sample("ravonel_machine_info",
                 MachineLabel(m) + ",designation=\"" + Label(m.designation) + "\",number=\"" +
                     std::to_string(m.number) + "\",current=\"" + std::to_string(m.current) + "\"",
                 1);
    PerMachine(w, s, "ravonel_step", "gauge",
               "Step of the control's step machine (10, 20, 30, 40).",
               [](const MachineStats& m) { return m.step; });
    PerMachine(w, s, "ravonel_display_state", "gauge", "Display state of the control (0 to 5).",
               [](const MachineStats& m) { return m.display; });
    PerMachine(w, s, "ravonel_state_code", "gauge", "State code last written to the PLC.",
               [](const MachineStats& m) { return m.stateCode; });
    Side(w, s, "broker", "the broker of the data server", &MachineStats::broker);
    Side(w, s, "plc", "the PLC", &MachineStats::plc);
    PerMachine(w, s, "ravonel_data_exchange", "gauge", "1 while the control is in data exchange.",
               [](const MachineStats& m) { return m.dataExchange ? 1 : 0; });
    // The counters are 64-bit integers but pass through double on the way to the text, which is
    // exact up to 2^53.
    PerMachine(w, s, "ravonel_ticks_total", "counter", "Ticks of the control's step machine.",
               [](const MachineStats& m) { return static_cast<double>(m.ticks); });
    PerMachine(w, s, "ravonel_records_to_plc_total", "counter",
               "Records written from the data server into the PLC.",
               [](const MachineStats& m) { return static_cast<double>(m.recordsToPlc); });
    PerMachine(w, s, "ravonel_records_to_server_total", "counter",
               "Records written from the PLC to the data server.",
               [](const MachineStats& m) { return static_cast<double>(m.recordsToServer); });
    PerMachine(w, s, "ravonel_last_record_to_plc_timestamp_seconds", "gauge",
               "Time of the last record written into the PLC (0: none yet).",
               [](const MachineStats& m) { return m.lastToPlc; });
    PerMachine(w, s, "ravonel_last_record_to_server_timestamp_seconds", "gauge",
               "Time of the last record written to the data server (0: none yet).",
               [](const MachineStats& m) { return m.lastToServer; });

    w.family("ravonel_reports_total", "counter",
             "Failures reported to the error-message service, by error number.");
    // One sample per machine and error number, in rising order of the numbers. A machine without
    // reports adds no line, so a number's series first appears with its first report.
    for (const MachineStats& m : s.machines)
        for (const auto& [number, count] : m.reports)
            w.sample("ravonel_reports_total",
                     MachineLabel(m) + ",number=\"" + std::to_string(number) + "\"",
                     static_cast<double>(count));

    PerMachine(w, s, "ravonel_log_write_failures_total", "counter",
               "Entries of the control's log that could not be written.",
               [](const MachineStats& m) { return static_cast<double>(m.logWriteFailures); });

    const char* h = "ravonel_notify_to_plc_write_seconds";
    w.family(h, "histogram",
             "From the data server's change notification to the record's write into the PLC.");
    for (const MachineStats& m : s.machines) {
        // The histogram stores each bucket on its own, but the format wants every bucket to
        // include the smaller ones. Stored counts of 2, 0 and 1 are therefore written as 2, 2 and
        // 3.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
            cumulative += m.notifyToPlc.counts[i];
            w.sample(std::string(h) + "_bucket",
                     MachineLabel(m) + ",le=\"" + Number(kLatencyBuckets[i]) + "\"",
                     static_cast<double>(cumulative));
        }
        // Takes the total count and not the running sum, because observations above the last bound
        // are in no bucket.
        w.sample(std::string(h) + "_bucket", MachineLabel(m) + ",le=\"+Inf\"",
                 static_cast<double>(m.notifyToPlc.count));
        w.sample(std::string(h) + "_sum", MachineLabel(m), m.notifyToPlc.sum);
        w.sample(std::string(h) + "_count", MachineLabel(m),
                 static_cast<double>(m.notifyToPlc.count));
    }
    return w.out;
}

// The status starts at 503 and is raised to 200 in one place only, so a control that has not
// started yet answers 503 as well.
Health RenderHealth(const Snapshot& s) {
    Health h;
    if (!s.started) {
        h.body = "starting\n";
        return h;
    }
    std::string lines;
    std::size_t unhealthy = 0;
    for (const MachineStats& m : s.machines) {
        // Judged at the time the snapshot was taken, not at the time of the request, so the same
        // snapshot gives the same answer each time.
        const auto reasons = Unhealthy(m, s.taken, s.graceSeconds);
        // Counts machines, not reasons: one whose PLC and broker both fail adds 1 here and two
        // lines to the body.
        if (!reasons.empty()) ++unhealthy;
        for (const std::string& r : reasons) lines += m.name + ": " + r + "\n";
    }
    const std::string count = std::to_string(s.machines.size());
    if (unhealthy == 0) {
        h.status = 200;
        h.body = "ok: " + count + " machines in data exchange\n";
    } else {
        h.body =
            "not healthy: " + std::to_string(unhealthy) + " of " + count + " machines\n" + lines;
    }
    return h;
}

// Setting the versions equal marks this snapshot as current, so take() returns it without a merge
// until a share is published.
void SnapshotBox::publish(std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_.swap(snapshot);
    mergedVersion_ = version_;
}  // the old snapshot goes with the argument, after the lock is released

// Places {{0,2},{1}} mean that the first loop runs machines 0 and 2 and the second runs machine 1.
// merge() reads places_ without the lock, so it must not change once shares are being published.
// Each share starts as null, which merge() treats as not started.
void SnapshotBox::divide(std::vector<std::vector<std::size_t>> places) {
    std::lock_guard lock(mutex_);
    places_ = std::move(places);
    shares_.assign(places_.size(), nullptr);
}

void SnapshotBox::publishShare(std::size_t share, std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard lock(mutex_);
    // Before divide() there are no shares, so anything published here is dropped and the version
    // stays as it was.
    if (share >= shares_.size()) return;
    shares_[share].swap(snapshot);
    ++version_;
}  // the old share goes with the argument, after the lock is released

std::shared_ptr<const Snapshot> SnapshotBox::take() const {
    std::vector<std::shared_ptr<const Snapshot>> shares;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        if (mergedVersion_ == version_) return snapshot_;
        // Copying the pointers keeps these snapshots alive during the merge, even if a loop
        // replaces its share meanwhile.
        shares = shares_;
        version = version_;
    }
    // Merged outside the lock, so that no loop waits for it to publish its share; a merge
    // of older shares than the one kept is not kept.
    std::shared_ptr<const Snapshot> whole = merge(shares);
    std::lock_guard lock(mutex_);
    // If one thread merges version 4 while another stores version 5, the first finds 4 > 5 false
    // and leaves the newer one in place. It still returns its own merge to its caller.
    if (version > mergedVersion_) {
        snapshot_ = whole;
        mergedVersion_ = version;
    }
    return whole;
}

std::shared_ptr<const Snapshot> SnapshotBox::merge(
    const std::vector<std::shared_ptr<const Snapshot>>& shares) const {
    auto whole = std::make_shared<Snapshot>();
    std::size_t count = 0;
    // The size comes from the places, not from the shares, so a share that is still missing does
    // not shift the machines of the others.
    for (const auto& places : places_) count += places.size();
    // These point into the snapshots the caller holds; the machines are copied only once their
    // order is settled.
    std::vector<const MachineStats*> placed(count, nullptr);
    whole->started = true;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        const Snapshot* share = shares[i].get();
        if (share == nullptr) {
            whole->started = false;
            continue;
        }
        // The newest time wins, while started needs every share: a single null or unstarted one
        // makes the whole unstarted.
        whole->taken = std::max(whole->taken, share->taken);
        whole->graceSeconds = share->graceSeconds;
        whole->started = whole->started && share->started;
        const auto& places = places_[i];
        // Bounded by both lists, so a machine without a place is left out. With places {{0,2},{1}}
        // the second machine of share 0 goes to slot 2.
        for (std::size_t k = 0; k < share->machines.size() && k < places.size(); ++k)
            if (places[k] < count) placed[places[k]] = &share->machines[k];
    }
    whole->machines.reserve(count);
    // Slots that no share has filled are skipped, so the result can hold fewer machines than there
    // are places, but still in their order.
    for (const MachineStats* m : placed)
        if (m != nullptr) whole->machines.push_back(*m);
    return whole;
}

}  // namespace ravonel::bridge
