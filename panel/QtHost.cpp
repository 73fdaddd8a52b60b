#include "QtHost.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <mutex>

namespace ravonel::panel {

void QtHost::yield() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void RunOnUiThread(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

namespace {

// The current sink of one data access object, shared with the deliveries in flight so a
// delivery that arrives after the sink was replaced or the object released does nothing.
struct SinkSlot {
    std::mutex lock;
    NotifySink sink;
};

class UiThreadDataAccess : public DataAccess {
  public:
    explicit UiThreadDataAccess(std::shared_ptr<DataAccess> inner)
        : inner_(std::move(inner)), slot_(std::make_shared<SinkSlot>()) {}
    ~UiThreadDataAccess() override {
        std::lock_guard<std::mutex> hold(slot_->lock);
        slot_->sink = nullptr;
    }
    Variant ReadItem(const std::string& path, std::int32_t timeout) override {
        return inner_->ReadItem(path, timeout);
    }
    void Connect() override { inner_->Connect(); }
    void RegisterItem(const std::string& path) override { inner_->RegisterItem(path); }
    void UnregisterItem(const std::string& path) override { inner_->UnregisterItem(path); }
    void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                             const Variant& value) override {
        inner_->SetValueWithTimeout(path, timeout, value);
    }
    void SetNotifySink(NotifySink sink) override {
        {
            std::lock_guard<std::mutex> hold(slot_->lock);
            slot_->sink = std::move(sink);
        }
        std::weak_ptr<SinkSlot> weak = slot_;
        inner_->SetNotifySink([weak](const std::string& item) {
            RunOnUiThread([weak, item] {
                const auto slot = weak.lock();
                if (!slot) return;
                NotifySink sink;
                {
                    std::lock_guard<std::mutex> hold(slot->lock);
                    sink = slot->sink;
                }
                if (sink) sink(item);
            });
        });
    }

  private:
    std::shared_ptr<DataAccess> inner_;
    std::shared_ptr<SinkSlot> slot_;
};

}  // namespace

std::shared_ptr<ServerObject> UiThreadComponents::CreateServerObject() {
    return inner_.CreateServerObject();
}
std::shared_ptr<StatusObject> UiThreadComponents::CreateStatusObject() {
    return inner_.CreateStatusObject();
}
std::shared_ptr<DataAccess> UiThreadComponents::CreateDataAccess() {
    auto inner = inner_.CreateDataAccess();
    if (!inner) return nullptr;
    return std::make_shared<UiThreadDataAccess>(std::move(inner));
}
std::shared_ptr<PlcAccess> UiThreadComponents::CreatePlcAccess() {
    return inner_.CreatePlcAccess();
}
std::shared_ptr<ErrorMessage> UiThreadComponents::CreateErrorMessage() {
    return inner_.CreateErrorMessage();
}
std::shared_ptr<PathComponent> UiThreadComponents::CreatePathComponent() {
    return inner_.CreatePathComponent();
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
