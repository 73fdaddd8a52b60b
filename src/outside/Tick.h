// The host's marks of one tick of one control, for the components that can make use of
// them: the Modbus PLC access reads in one request what a tick reads of one channel (see
// adapters/modbus/README.md). Outside a tick, and for components that ignore the marks,
// every call goes out as made.
//
// Threads: the host marks a control's ticks on the thread that runs the control.
#pragma once

namespace ravonel {

class TickMarks {
  public:
    // The control's tick is coming next: the request its first read of a channel will make
    // may be sent now, so that a host with many controls sends theirs together and the
    // answers come in while it ticks them. Its answer is taken by that read, or by the
    // channel's next use when the tick does not make it.
    virtual void readAhead() = 0;
    // The control's tick begins: what it reads now may come from one request per channel.
    virtual void beginTick() = 0;
    // The tick has ended (or the control turns to other work, such as a notification, in
    // the middle of it): every later read goes to the PLC again. Without a tick begun, no
    // effect.
    virtual void endTick() = 0;

  protected:
    ~TickMarks() = default;
};

// Marks a tick for the scope's life; `marks` may be null.
class TickScope {
  public:
    explicit TickScope(TickMarks* marks) : marks_(marks) {
        if (marks_ != nullptr) marks_->beginTick();
    }
    ~TickScope() {
        if (marks_ != nullptr) marks_->endTick();
    }
    TickScope(const TickScope&) = delete;
    TickScope& operator=(const TickScope&) = delete;

  private:
    TickMarks* marks_;
};

}  // namespace ravonel
