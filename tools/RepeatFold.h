// How a program folds the repeats of its reports into lines of text: a report's first
// coming is one line at once; its repeats are summed up in one line ("repeated N times
// since …") at most once a period (a minute), written with the first repeat after the
// period or by a flush that finds the summary due. The panel's report lines and the
// bridge's journal follow this one rule; each names its reports by a key of its own.
//
// Times are wall-clock seconds since 1970, passed in by the caller, so the rule runs on
// any clock (a test's own).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace ravonel::tools {

// `What` is what a line names of its report; a repeat's `what` replaces the one kept, so
// a summary names the report's last coming.
template <class What>
class RepeatFold {
  public:
    // A summary: what the report is, its repeats since the last line, that line's time,
    // and the time now.
    using Summary = std::function<void(const What& what, long repeats, double since, double now)>;

    explicit RepeatFold(Summary summary, double periodSeconds = 60)
        : summary_(std::move(summary)), period_(periodSeconds) {}

    // A report comes at `now`. True when it is a first coming, whose line the caller
    // writes at once: a key not seen before, or `fresh` (the caller's own list had lost
    // it); the repeats still owed of that key are summed up first. Otherwise the repeat is
    // counted and the summaries due are written.
    bool add(const std::string& key, What what, double now, bool fresh = false) {
        const auto found = pending_.find(key);
        if (fresh || found == pending_.end()) {
            if (found != pending_.end()) sum(found->second, now);
            pending_.insert_or_assign(key, Pending{std::move(what), now, 0});
            return true;
        }
        found->second.what = std::move(what);
        ++found->second.repeats;
        flush(now);
        return false;
    }

    // Writes the summaries that are due at `now`.
    void flush(double now) {
        for (auto& [key, p] : pending_)
            if (p.repeats > 0 && now - p.lastLine >= period_) sum(p, now);
    }

    // Writes every summary still owed, however recent (at the end of a run).
    void finish(double now) {
        for (auto& [key, p] : pending_) sum(p, now);
    }

    // Forgets the reports: one that comes again is a first coming.
    void clear() { pending_.clear(); }

  private:
    struct Pending {
        What what;
        double lastLine = 0;  // the time of the report's last line
        long repeats = 0;     // since that line
    };

    void sum(Pending& p, double now) {
        if (p.repeats == 0) return;
        summary_(p.what, p.repeats, p.lastLine, now);
        p.repeats = 0;
        p.lastLine = now;
    }

    Summary summary_;
    double period_;
    std::map<std::string, Pending> pending_;
};

// "repeated 1 time" / "repeated N times".
inline std::string RepeatedText(long repeats) {
    return "repeated " + std::to_string(repeats) + (repeats == 1 ? " time" : " times");
}

}  // namespace ravonel::tools
