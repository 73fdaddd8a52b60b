/*
 * Checks the metrics page, the health answer and the box that hands snapshots to whoever renders
 * them. The rendering tests fill MachineStats by hand, put them in a Snapshot and compare the text
 * of RenderMetrics or RenderHealth with expected lines or a whole body. Times are plain numbers in
 * the snapshot, so the grace rules are tested without a clock or waiting. The SnapshotBox tests
 * publish whole snapshots, then one share per loop, and keep older results to show that later
 * publishing leaves them alone.
 */
#include "Metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ravonel::bridge;
namespace adapters = ravonel::adapters;

// The pairs chosen here, step 30 with display 1 or step 20 with display 2, come back literally in
// the expected texts, such as "step 20, display state 2". Both links keep their defaults, which
// the health takes as not called yet, not as failing.
MachineStats Stats(const std::string& name, bool exchange) {
    MachineStats m;
    m.name = name;
    m.designation = name;
    m.number = 1;
    m.step = exchange ? 30 : 20;
    m.display = exchange ? 1 : 2;
    m.dataExchange = exchange;
    return m;
}

// Matches a whole line, either after a line feed or at the very start of the text. A plain search
// would let a sample ending in "} 1" pass on "} 12".
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(Histogram, CountsEachObservationInTheFirstBucketThatHoldsIt) {
    Histogram h;
    h.observe(0.0005);  // on a bound: that bucket
    h.observe(0.0007);
    h.observe(7.0);  // beyond the last bound: only +Inf
    EXPECT_EQ(h.counts[0], 1u);
    EXPECT_EQ(h.counts[1], 1u);
    // The 7.0 lands in no element of counts, so these add up to 2 while count is 3. The +Inf
    // bucket therefore has to come from count, not from adding up the elements.
    std::uint64_t inBuckets = 0;
    for (auto c : h.counts) inBuckets += c;
    EXPECT_EQ(inBuckets, 2u);
    EXPECT_EQ(h.count, 3u);
    EXPECT_DOUBLE_EQ(h.sum, 7.0012);
}

TEST(RenderMetrics, HistogramBucketsAreCumulativeAndEndInTheCount) {
    Snapshot s;
    s.started = true;
    MachineStats m = Stats("M1", true);
    // The three values fall below 0.0005, between 0.002 and 0.005, and above 5. Summed up from the
    // smallest bound, the lines read 1 at 0.0005, still 1 at 0.002, 2 from 0.005 on, and 3 only at
    // +Inf.
    m.notifyToPlc.observe(0.0004);
    m.notifyToPlc.observe(0.003);
    m.notifyToPlc.observe(9);
    s.machines.push_back(m);
    const std::string text = RenderMetrics(s);
    const std::string b = "ravonel_notify_to_plc_write_seconds_bucket{machine=\"M1\",le=";
    EXPECT_TRUE(Has(text, b + "\"0.0005\"} 1")) << text;
    EXPECT_TRUE(Has(text, b + "\"0.002\"} 1")) << text;
    EXPECT_TRUE(Has(text, b + "\"0.005\"} 2")) << text;
    EXPECT_TRUE(Has(text, b + "\"5\"} 2")) << text;
    EXPECT_TRUE(Has(text, b + "\"+Inf\"} 3")) << text;
    EXPECT_TRUE(Has(text, "ravonel_notify_to_plc_write_seconds_count{machine=\"M1\"} 3")) << text;
    EXPECT_TRUE(Has(text, "# TYPE ravonel_notify_to_plc_write_seconds histogram")) << text;
}

TEST(RenderMetrics, EachMachineHasItsSamplesAndReportsByNumber) {
    Snapshot s;
    MachineStats a = Stats("M1", true), b = Stats("line2.M7", false);
    a.stateCode = 3;
    a.recordsToPlc = 12;
    a.recordsToServer = 4;
    a.logWriteFailures = 7;
    a.reports[13] = 2;
    a.reports[462] = 1;
    b.designation = "M\"7\\";
    s.machines = {a, b};
    const std::string text = RenderMetrics(s);
    for (const char* line :
         {"ravonel_bridge_machines 2", "ravonel_step{machine=\"M1\"} 30",
          "ravonel_step{machine=\"line2.M7\"} 20", "ravonel_display_state{machine=\"line2.M7\"} 2",
          "ravonel_state_code{machine=\"M1\"} 3", "ravonel_data_exchange{machine=\"M1\"} 1",
          "ravonel_log_write_failures_total{machine=\"M1\"} 7",
          "ravonel_log_write_failures_total{machine=\"line2.M7\"} 0",
          "ravonel_records_to_plc_total{machine=\"M1\"} 12",
          "ravonel_records_to_server_total{machine=\"M1\"} 4",
          "ravonel_last_record_to_plc_timestamp_seconds{machine=\"line2.M7\"} 0",
          "ravonel_reports_total{machine=\"M1\",number=\"13\"} 2",
          "ravonel_reports_total{machine=\"M1\",number=\"462\"} 1",
          // A label value keeps its letters with backslash and quote escaped.
          "ravonel_machine_info{machine=\"line2.M7\",designation=\"M\\\"7\\\\\",number=\"1\","
          "current=\"0\"} 1"})
        EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
    // The search stops before the number label, so a report line of this machine with whatever
    // number would be found. A machine without reports has no such sample, whereas its plain
    // counters are written as 0.
    EXPECT_EQ(text.find("ravonel_reports_total{machine=\"line2.M7\""), std::string::npos);
    EXPECT_EQ(text.find("ravonel_connected"), std::string::npos);
}

adapters::LinkStatus Answering(double lastSuccess) {
    adapters::LinkStatus l;
    l.up = true;
    l.lastSuccess = lastSuccess;
    return l;
}

// The last failure is put one second after the first, so a duration taken from the wrong field
// shows up: with since at 10.4 s ago the health must say 10 s, not 9. A lastSuccess of 0 stands
// for a side that was never reached.
adapters::LinkStatus FailingSince(double since, const std::string& error, double lastSuccess = 0) {
    adapters::LinkStatus l;
    l.lastSuccess = lastSuccess;
    l.failingSince = since;
    l.lastFailure = since + 1;
    l.lastErrorNumber = 462;
    l.lastError = error;
    return l;
}

// Each side's two families: up, and the time of the last call that reached it; a
// simulated side is up and has no time.
TEST(RenderMetrics, EachSideIsUpOrNotWithTheTimeOfItsLastSuccess) {
    struct Row {
        const char* what;
        adapters::LinkStatus link;
        const char* up;
        const char* last;  // nullptr: no sample
    };
    // The half second in the first row must survive in the text, so the time may be neither
    // rounded nor written with an exponent. A side not called yet is shown as 0 here, although the
    // health does not count it as failing.
    const Row rows[] = {
        {"answering", Answering(1766710000.5), "1", "1766710000.5"},
        {"failing after a success", FailingSince(1766710010, "refused", 1766710000), "0",
         "1766710000"},
        {"failing from the start", FailingSince(1766710010, "refused"), "0", "0"},
        {"not called yet", adapters::LinkStatus{}, "0", "0"},
        {"simulated", adapters::SimulatedLink(), "1", nullptr},
    };
    for (const char* side : {"plc", "broker"}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(side) + ", " + r.what);
            Snapshot s;
            MachineStats m = Stats("M1", true);
            (std::string(side) == "plc" ? m.plc : m.broker) = r.link;
            s.machines = {m};
            const std::string text = RenderMetrics(s);
            const std::string name = std::string("ravonel_") + side;
            EXPECT_TRUE(Has(text, name + "_up{machine=\"M1\"} " + r.up)) << text;
            EXPECT_TRUE(Has(text, "# TYPE " + name + "_up gauge")) << text;
            // The TYPE line is expected in all rows, also for the simulated side, whose sample
            // itself must be absent.
            EXPECT_TRUE(Has(text, "# TYPE " + name + "_last_success_timestamp_seconds gauge"))
                << text;
            const std::string last = name + "_last_success_timestamp_seconds{machine=\"M1\"}";
            if (r.last)
                EXPECT_TRUE(Has(text, last + " " + r.last)) << text;
            else
                EXPECT_EQ(text.find(last), std::string::npos) << text;
        }
    }
}

// Both machines are in data exchange from the beginning, yet the answer is 503 until started is
// set: that flag is looked at before the machines.
TEST(RenderHealth, StartingUntilEveryControlHasRunItsInit) {
    Snapshot s;
    s.machines = {Stats("M1", true), Stats("M2", true)};
    EXPECT_EQ(RenderHealth(s).status, 503);
    EXPECT_EQ(RenderHealth(s).body, "starting\n");
    s.started = true;
    EXPECT_EQ(RenderHealth(s).status, 200);
    EXPECT_EQ(RenderHealth(s).body, "ok: 2 machines in data exchange\n");
}

// The snapshot of two machines at t = 1000 s with a grace of 5 s; M2 as each row makes it.
TEST(RenderHealth, NamesEachMachineThatFailsBeyondTheGraceOrIsNotInDataExchange) {
    constexpr double kNow = 1766710000;
    const std::string refused =
        "Ch1.M2_T_ravonel<.mM2_rv_zustand>: read: the connection to "
        "127.0.0.1:1 was refused";
    struct Row {
        const char* what;
        std::function<void(MachineStats&)> make;
        double grace;
        int status;
        std::string body;
    };
    const std::string ok = "ok: 2 machines in data exchange\n";
    const std::string one = "not healthy: 1 of 2 machines\n";
    // A side is reported only when taken minus failingSince is above the grace. With a grace of 5,
    // failing for 4 s or exactly 5 s stays at 200 and 10.4 s gives 503; with a grace of 0, one
    // second is enough.
    const std::vector<Row> rows = {
        {"both answering", [](MachineStats&) {}, 5, 200, ok},
        {"PLC failing beyond the grace",
         [&](MachineStats& m) { m.plc = FailingSince(kNow - 10.4, refused, kNow - 11); }, 5, 503,
         one + "M2: PLC failing for 10 s: " + refused + "\n"},
        {"PLC failing within the grace",
         [&](MachineStats& m) { m.plc = FailingSince(kNow - 4, refused, kNow - 5); }, 5, 200, ok},
        {"PLC failing just the grace",
         [&](MachineStats& m) { m.plc = FailingSince(kNow - 5, refused); }, 5, 200, ok},
        {"PLC failing with no grace",
         [&](MachineStats& m) { m.plc = FailingSince(kNow - 1, refused); }, 0, 503,
         one + "M2: PLC failing for 1 s: " + refused + "\n"},
        {"PLC failing from the start, without a text",
         [&](MachineStats& m) { m.plc = FailingSince(kNow - 60, ""); }, 5, 503,
         one + "M2: PLC failing for 60 s\n"},
        {"broker down",
         [](MachineStats& m) {
             // The line feed inside this error text comes out as a space, which keeps each problem
             // on one line of the body.
             m.broker = FailingSince(kNow - 30,
                                     "broker 127.0.0.1:1883: the connection is lost\n"
                                     "(connection refused)");
         },
         5, 503,
         one + "M2: broker failing for 30 s: broker 127.0.0.1:1883: the connection is lost "
               "(connection refused)\n"},
        {"simulated sides",
         [](MachineStats& m) {
             m.plc = adapters::SimulatedLink();
             m.broker = adapters::SimulatedLink();
         },
         5, 200, ok},
        {"sides not called yet",
         [](MachineStats& m) {
             // Default links replace the answering ones the loop has set. They are not up, but
             // have no start of a failure either, so the machine stays healthy.
             m.plc = adapters::LinkStatus{};
             m.broker = adapters::LinkStatus{};
         },
         5, 200, ok},
        {"not in data exchange",
         [](MachineStats& m) {
             // This replaces the whole struct, links included, so only the missing data exchange
             // is left to report. The error line is added after the display state; when it is
             // empty, as in the last row, nothing follows.
             m = Stats("M2", false);
             m.errorLine = "07:00:01 #4: No connection to the data server";
         },
         5, 503,
         one + "M2: not in data exchange: step 20, display state 2, 07:00:01 #4: No connection "
               "to the data server\n"},
        {"everything at once",
         [&](MachineStats& m) {
             // The assignment has to come before the links are set, since it would wipe them. The
             // body then lists PLC, broker and data exchange in this order, but the heading still
             // says 1 of 2: it counts machines, not problems.
             m = Stats("M2", false);
             m.plc = FailingSince(kNow - 8, refused);
             m.broker = FailingSince(kNow - 9, "the broker refused the login");
         },
         5, 503,
         one + "M2: PLC failing for 8 s: " + refused +
             "\nM2: broker failing for 9 s: the broker refused the login\nM2: not in data "
             "exchange: step 20, display state 2\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Snapshot s;
        s.started = true;
        s.taken = kNow;
        s.graceSeconds = r.grace;
        MachineStats m1 = Stats("M1", true), m2 = Stats("M2", true);
        // Both machines start out healthy on both sides, so a row changes only what it names. This
        // must stay before the call of make.
        m1.plc = m2.plc = Answering(kNow - 0.5);
        m1.broker = m2.broker = Answering(kNow - 0.2);
        r.make(m2);
        // The machines are copied after make has run; m1 and m2 remain usable for the direct calls
        // of Unhealthy below.
        s.machines = {m1, m2};
        const Health h = RenderHealth(s);
        EXPECT_EQ(h.status, r.status);
        EXPECT_EQ(h.body, r.body);
        // The status line's count follows the same rule.
        EXPECT_EQ(Unhealthy(m2, kNow, r.grace).empty(), r.status == 200);
        EXPECT_TRUE(Unhealthy(m1, kNow, r.grace).empty());
    }
}

TEST(RenderHealth, CountsEveryMachineThatIsNotHealthy) {
    Snapshot s;
    s.started = true;
    s.taken = 100;
    s.machines = {Stats("M1", false), Stats("M2", true), Stats("M3", true)};
    // The grace is left at its default, which the 50 s from 50 to 100 must exceed. M2 between the
    // two sick machines must not appear in the body.
    s.machines[2].broker = FailingSince(50, "lost");
    const Health h = RenderHealth(s);
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.body,
              "not healthy: 2 of 3 machines\nM1: not in data exchange: step 20, display state "
              "2\nM3: broker failing for 50 s: lost\n");
}

TEST(SnapshotBox, HandsOutTheNewestSnapshotWhileAnOlderOneIsStillHeld) {
    SnapshotBox box;
    // Before anything is published, take already gives a snapshot without machines, not a null
    // pointer.
    EXPECT_TRUE(box.take()->machines.empty());
    auto first = std::make_shared<Snapshot>();
    first->machines.push_back(Stats("M1", true));
    box.publish(first);
    const auto held = box.take();
    auto second = std::make_shared<Snapshot>();
    box.publish(second);
    EXPECT_EQ(held->machines.size(), 1u);
    EXPECT_TRUE(box.take()->machines.empty());
}

// Machines spread over loops: each loop's share lands in its machines' places, the
// snapshot is as new as its newest share and started once every share is.
TEST(SnapshotBox, MergesTheSharesOfTheLoopsInTheMachinesOrder) {
    SnapshotBox box;
    // The inner lists are places in the merged order: the first loop owns places 0 and 2, the
    // second place 1. A share must list its machines in the order of its places.
    box.divide({{0, 2}, {1}});
    auto share = [](double taken, bool started, std::vector<MachineStats> machines) {
        auto s = std::make_shared<Snapshot>();
        s->taken = taken;
        s->started = started;
        s->graceSeconds = 7;
        s->machines = std::move(machines);
        return s;
    };
    box.publishShare(0, share(100, true, {Stats("M1", true), Stats("M3", false)}));
    auto names = [](const Snapshot& s) {
        std::string n;
        for (const MachineStats& m : s.machines) n += m.name + " ";
        return n;
    };
    auto one = box.take();
    // Places of a share not yet published are left out, not filled with empty machines, so M3
    // moves up for now.
    EXPECT_EQ(names(*one), "M1 M3 ");
    EXPECT_FALSE(one->started);  // the second loop has published nothing yet

    box.publishShare(1, share(101, false, {Stats("M2", true)}));
    auto two = box.take();
    EXPECT_EQ(names(*two), "M1 M2 M3 ");
    EXPECT_FALSE(two->started);
    // The newest of 100 and 101. One share not started is enough to hold back the flag for the
    // whole.
    EXPECT_EQ(two->taken, 101);
    EXPECT_EQ(two->graceSeconds, 7);
    // Compares the pointers: without a new share the box hands out the same object and does not
    // merge again.
    EXPECT_EQ(box.take(), two);  // no share changed: the same snapshot

    // The new share is older than the one it replaces. The result is the newest of 100 and 99, so
    // taken goes back from 101 to 100: it is worked out from the present shares, not kept as a
    // running maximum.
    box.publishShare(1, share(99, true, {Stats("M2", false)}));
    const auto three = box.take();
    EXPECT_TRUE(three->started);
    EXPECT_EQ(three->taken, 100);
    EXPECT_FALSE(three->machines[1].dataExchange);
    EXPECT_TRUE(two->machines[1].dataExchange);  // a snapshot held stays as it was
    // Reaching this text needs started to be true, otherwise the body would only say "starting".
    EXPECT_NE(RenderHealth(*three).body.find("M2: not in data exchange"), std::string::npos);
}

}  // namespace
