#include "QtHost.h"

#include <QCoreApplication>
#include <QTimer>

#include "ControlThread.h"

namespace ravonel::panel {

void QtHost::yield() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QueueOnUiThread(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;  // the application has ended: nothing runs any more
    Queue(app, std::move(work));
}

namespace {

std::vector<const std::string*>& RunningControls() {
    thread_local std::vector<const std::string*> running;
    return running;
}

}  // namespace

ReportingControl::Scope::Scope(const std::string* instanceKey) {
    RunningControls().push_back(instanceKey);
}

ReportingControl::Scope::~Scope() {
    RunningControls().pop_back();
}

std::string ReportingControl::current() {
    const auto& running = RunningControls();
    if (running.empty() || running.back() == nullptr) return {};
    return *running.back();
}

void RecordWatch::wrote(const std::string& name, const Variant& value) {
    std::lock_guard lock(mutex_);
    // What was read before a write may no longer be what the PLC answers.
    read_.clear();
    if (!value.isArray()) return;
    written_[name] = Written{value, QDateTime::currentDateTime()};
}

std::optional<RecordWatch::Written> RecordWatch::last(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = written_.find(name);
    if (found == written_.end()) return std::nullopt;
    return found->second;
}

void RecordWatch::read(const std::string& name, const Variant& value) {
    if (value.isArray()) return;
    // UTC: no time zone is looked up for a read the control makes every second.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::lock_guard lock(mutex_);
    read_.insert_or_assign(name, Written{value, now});
}

std::optional<RecordWatch::Written> RecordWatch::lastRead(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = read_.find(name);
    if (found == read_.end()) return std::nullopt;
    return found->second;
}

namespace {

// The current sink of one data access object, shared with the server's sink so that a
// notification that comes after the sink was replaced or the object released does nothing.
struct SinkSlot {
    NotifySink sink;
};

class PanelDataAccess : public DataAccess {
  public:
    PanelDataAccess(std::shared_ptr<DataAccess> inner, RecordWatch* watch, TickMarks& marks)
        : inner_(std::move(inner)),
          watch_(watch),
          marks_(marks),
          slot_(std::make_shared<SinkSlot>()),
          maker_(std::make_shared<const std::string>(ReportingControl::current())) {}
    ~PanelDataAccess() override { slot_->sink = nullptr; }
    Variant ReadItem(const std::string& path, std::int32_t timeout) override {
        return inner_->ReadItem(path, timeout);
    }
    void Connect() override { inner_->Connect(); }
    void RegisterItem(const std::string& path) override { inner_->RegisterItem(path); }
    void UnregisterItem(const std::string& path) override { inner_->UnregisterItem(path); }
    void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                             const Variant& value) override {
        inner_->SetValueWithTimeout(path, timeout, value);
        if (watch_) watch_->wrote(path, value);
    }
    void SetNotifySink(NotifySink sink) override {
        slot_->sink = std::move(sink);
        std::weak_ptr<SinkSlot> weak = slot_;
        std::shared_ptr<const std::string> maker = maker_;
        TickMarks* marks = &marks_;
        inner_->SetNotifySink([weak, maker, marks](const std::string& item) {
            const auto slot = weak.lock();
            if (!slot) return;
            const NotifySink sink = slot->sink;
            ReportingControl::Scope scope(maker.get());
            // A notification run while the control's tick yields reads its PLC afresh.
            marks->endTick();
            if (sink) sink(item);
        });
    }

  private:
    std::shared_ptr<DataAccess> inner_;
    RecordWatch* watch_;
    TickMarks& marks_;
    std::shared_ptr<SinkSlot> slot_;
    std::shared_ptr<const std::string> maker_;  // the control that made this object
};

// The PLC access, noting each record written and each counter read in the watch.
class WatchedPlc : public PlcAccess {
  public:
    WatchedPlc(std::shared_ptr<PlcAccess> inner, RecordWatch& watch)
        : inner_(std::move(inner)), watch_(watch) {}
    std::int16_t WriteVariable(const std::string& name, const Variant& value) override {
        const std::int16_t result = inner_->WriteVariable(name, value);
        watch_.wrote(name, value);
        return result;
    }
    Variant ReadVariable(const std::string& name) override {
        Variant value = inner_->ReadVariable(name);
        watch_.read(name, value);
        return value;
    }

  private:
    std::shared_ptr<PlcAccess> inner_;
    RecordWatch& watch_;
};

}  // namespace

std::shared_ptr<ServerObject> PanelComponents::CreateServerObject() {
    return inner_.CreateServerObject();
}
std::shared_ptr<StatusObject> PanelComponents::CreateStatusObject() {
    return inner_.CreateStatusObject();
}
std::shared_ptr<DataAccess> PanelComponents::CreateDataAccess() {
    auto inner = inner_.CreateDataAccess();
    if (!inner) return nullptr;
    return std::make_shared<PanelDataAccess>(std::move(inner), watch_, *this);
}
std::shared_ptr<PlcAccess> PanelComponents::CreatePlcAccess() {
    auto inner = inner_.CreatePlcAccess();
    if (!inner || !watch_) return inner;
    return std::make_shared<WatchedPlc>(std::move(inner), *watch_);
}
std::shared_ptr<ErrorMessage> PanelComponents::CreateErrorMessage() {
    if (messages_) return messages_;
    return inner_.CreateErrorMessage();
}
std::shared_ptr<PathComponent> PanelComponents::CreatePathComponent() {
    return inner_.CreatePathComponent();
}
void PanelComponents::readAhead() {
    if (marks_) marks_->readAhead();
}
void PanelComponents::beginTick() {
    if (marks_) marks_->beginTick();
}
void PanelComponents::endTick() {
    if (marks_) marks_->endTick();
}

DeferredDestruction::DeferredDestruction() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [] { sweep(); });
    }
}

DeferredDestruction& DeferredDestruction::instance() {
    static DeferredDestruction* one = new DeferredDestruction();
    return *one;
}

void DeferredDestruction::adopt(Deferred item) {
    auto& self = instance();
    self.items_.push_back(std::move(item));
    self.schedule();
}

bool DeferredDestruction::sweep() {
    // The controls live on the control thread, and so do their deferred parts.
    if (!ControlThread::current()) {
        bool none = true;
        ControlThread::call([&none] { none = sweep(); });
        return none;
    }
    auto& self = instance();
    // Take the free ones out first: destroying one may run events that adopt others.
    std::vector<Deferred> free;
    for (auto it = self.items_.begin(); it != self.items_.end();) {
        if (!it->busy || !it->busy()) {
            free.push_back(std::move(*it));
            it = self.items_.erase(it);
        } else {
            ++it;
        }
    }
    free.clear();
    if (!self.items_.empty()) self.schedule();
    return self.items_.empty();
}

void DeferredDestruction::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    // Looked at again shortly: a control may stay busy for long (an open editor).
    QTimer::singleShot(20, this, [this] {
        scheduled_ = false;
        sweep();
    });
}

}  // namespace ravonel::panel
