#include "Metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ravonel::bridge;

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
    a.connected = true;
    a.reports[13] = 2;
    a.reports[462] = 1;
    b.designation = "M\"7\\";
    s.machines = {a, b};
    const std::string text = RenderMetrics(s);
    for (const char* line :
         {"ravonel_bridge_machines 2", "ravonel_step{machine=\"M1\"} 30",
          "ravonel_step{machine=\"line2.M7\"} 20", "ravonel_display_state{machine=\"line2.M7\"} 2",
          "ravonel_state_code{machine=\"M1\"} 3", "ravonel_connected{machine=\"M1\"} 1",
          "ravonel_connected{machine=\"line2.M7\"} 0", "ravonel_data_exchange{machine=\"M1\"} 1",
          "ravonel_records_to_plc_total{machine=\"M1\"} 12",
          "ravonel_records_to_server_total{machine=\"M1\"} 4",
          "ravonel_last_record_to_plc_timestamp_seconds{machine=\"line2.M7\"} 0",
          "ravonel_reports_total{machine=\"M1\",number=\"13\"} 2",
          "ravonel_reports_total{machine=\"M1\",number=\"462\"} 1",
          // A label value keeps its letters with backslash and quote escaped.
          "ravonel_machine_info{machine=\"line2.M7\",designation=\"M\\\"7\\\\\",number=\"1\","
          "current=\"0\"} 1"})
        EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
    EXPECT_EQ(text.find("ravonel_reports_total{machine=\"line2.M7\""), std::string::npos);
}

TEST(RenderHealth, AnswersOkOnlyWhenEveryMachineIsInDataExchange) {
    Snapshot s;
    s.machines = {Stats("M1", true), Stats("M2", true)};
    EXPECT_EQ(RenderHealth(s).status, 503);  // not every control has run its Init yet
    EXPECT_EQ(RenderHealth(s).body, "starting\n");
    s.started = true;
    EXPECT_EQ(RenderHealth(s).status, 200);
    EXPECT_EQ(RenderHealth(s).body, "ok: 2 machines in data exchange\n");
    s.machines[1] = Stats("M2", false);
    s.machines[1].errorLine = "07:00:01 Status 4";
    const Health h = RenderHealth(s);
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.body, "not in data exchange:\nM2: step 20, display state 2, 07:00:01 Status 4\n");
}

TEST(SnapshotBox, HandsOutTheNewestSnapshotWhileAnOlderOneIsStillHeld) {
    SnapshotBox box;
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

}  // namespace
