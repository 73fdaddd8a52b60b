#include "RavonelWidget.h"

#include <QFontDatabase>
#include <QPalette>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>

#include "ControlThread.h"
#include "QtHost.h"
#include "QtSurface.h"
#include "Twips.h"
#include "control/Ravonel.h"
#include "outside/Error.h"

namespace ravonel::panel {

namespace {

constexpr const char* kDesignFamily = "Lucida Sans Unicode";
// Pixels kept free between a cut-short text line and the button that covers its end.
constexpr int kLineGap = 4;

// The design font where it is installed, else the nearest sans-serif font.
QFont DesignFont(double points, bool bold) {
    QFont font;
    if (QFontDatabase::families().contains(QString::fromLatin1(kDesignFamily)))
        font.setFamily(QString::fromLatin1(kDesignFamily));
    else
        font.setFamilies({QString::fromLatin1(kDesignFamily), QStringLiteral("DejaVu Sans"),
                          QStringLiteral("Liberation Sans"), QStringLiteral("Noto Sans"),
                          QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// The plain font of the buttons, the system's sans-serif at 8.25 points.
QFont ButtonFont() {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    return font;
}

QRect Place(const char* name) {
    for (const ChildDesign& d : RavonelWidget::Design())
        if (std::string(d.name) == name) return FromTwips(d.left, d.top, d.width, d.height);
    return {};
}

}  // namespace

const std::vector<ChildDesign>& RavonelWidget::Design() {
    static const std::vector<ChildDesign> design = {
        {"Überschrift", 45, 45, 11145, 390},    {"CommandReset", 9975, 60, 1215, 390},
        {"ShapeKomm", 45, 465, 270, 270},       {"KommBeschriftung", 330, 435, 3075, 330},
        {"KommText", 3465, 435, 7725, 330},     {"FehlerBeschriftung", 330, 765, 3075, 330},
        {"FehlerText", 3465, 765, 7725, 330},   {"CommandLogFile", 9975, 675, 855, 390},
        {"CommandLevel", 10890, 675, 300, 390},
    };
    return design;
}

namespace {

// The tick timer on the control thread; whether it runs is part of the model. Enabling an
// enabled timer keeps its running interval, as a timer control does.
class ControlTimer : public Timer {
  public:
    ControlTimer(SharedSurface& model, int intervalMs) : model_(model) {
        timer_.setInterval(intervalMs);
        timer_.setSingleShot(false);
    }
    QTimer& timer() { return timer_; }
    void setEnabled(bool on) override {
        if (!on)
            timer_.stop();
        else if (!timer_.isActive())
            timer_.start();
        model_.write([on](SurfaceModel& m) { m.timerEnabled = on; });
    }
    bool enabled() override { return timer_.isActive(); }

  private:
    SharedSurface& model_;
    QTimer timer_;
};

constexpr const char* kKommCaptionKey = "@Omniquay.System.1";
constexpr const char* kFehlerCaptionKey = "@Omniquay.System.2";

// The surface elements as the control sees them, on the model, and the control itself:
// made, used and destroyed on the control thread. When the widget goes while the control
// is inside one of its procedures, they are kept until it has returned.
struct Parts {
    Parts(std::shared_ptr<SharedSurface> shared, const lang::TextStore& texts,
          std::int32_t language, int tickMs)
        : keep(std::move(shared)),
          model(*keep),
          elements(model, static_cast<float>(RavonelWidget::kDesignHeight)),
          timer(model, tickMs),
          selector(texts, language) {}

    // A control that goes here (its destruction was deferred) still reports as itself.
    ~Parts() {
        if (!control) return;
        ReportingControl::Scope scope(&control->kommZustand.InstanzSchluessel);
        control.reset();
    }
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    Surface surface() { return elements.surface(timer, selector); }
    // The two captions carry keys of their own: their texts in the selector's language.
    void readCaptions() {
        elements.kommCaption.setTextOff(selector.GetText(kKommCaptionKey));
        elements.fehlerCaption.setTextOff(selector.GetText(kFehlerCaptionKey));
    }

    std::shared_ptr<SharedSurface> keep;  // the model outlives deferred parts
    SharedSurface& model;
    ModelElements elements;
    ControlTimer timer;
    TextSelector selector;
    std::unique_ptr<Ravonel> control;  // last: it goes first
};

// Reports made inside name this control; its instance key is read when they come.
void Guarded(const char* event, const Ravonel* control, const std::function<void()>& call) {
    ReportingControl::Scope scope(control ? &control->kommZustand.InstanzSchluessel : nullptr);
    try {
        call();
    } catch (const Error& e) {
        std::fprintf(stderr, "ravonel-panel: %s: error %d: %s\n", event, e.number(),
                     e.description().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-panel: %s: %s\n", event, e.what());
    } catch (...) {
        std::fprintf(stderr, "ravonel-panel: %s: unknown failure\n", event);
    }
}

}  // namespace

// What the two threads share of one widget. `model` is safe from any thread; the rest is
// the control thread's.
struct WidgetSide {
    WidgetSide(std::shared_ptr<SharedSurface> m, const lang::TextStore& t, std::int32_t lang,
               int tick)
        : model(std::move(m)), texts(t), language(lang), tickMs(tick) {}
    std::shared_ptr<SharedSurface> model;
    const lang::TextStore& texts;
    std::int32_t language;
    int tickMs;
    RavonelWidget::Delivered observer;
    TickMarks* marks = nullptr;
    std::unique_ptr<Parts> parts;
};

// Where the model's changes from the control thread reach the widget; `widget` is the
// window's thread's, null once the widget is gone.
struct WidgetMailbox {
    RavonelWidget* widget = nullptr;
};

namespace {

// Runs one event of the control on the control thread; nothing if the control is gone
// (or not yet made). A tick, click or call may yield and let the widget go meanwhile:
// the parts then stay until the control has returned (deferred destruction), and the
// side stays while this runs.
void Deliver(const std::shared_ptr<WidgetSide>& side, const char* event,
             const std::function<void(Ravonel&)>& call) {
    Parts* p = side->parts.get();
    if (p == nullptr || !p->control) return;
    Ravonel& control = *p->control;
    Guarded(event, &control, [&] { call(control); });
    if (side->parts.get() == p) {
        const std::int32_t hoehe = control.kommZustand.Hoehe;
        side->model->write([hoehe](SurfaceModel& m) { m.absoluteHeight = hoehe; });
    }
    if (side->observer) side->observer(event, side->model->read());
}

// Makes the control on its model (control thread).
void MakeControl(const std::shared_ptr<WidgetSide>& side) {
    side->parts = std::make_unique<Parts>(side->model, side->texts, side->language, side->tickMs);
    Parts& p = *side->parts;
    p.readCaptions();
    Guarded("create", nullptr, [&] { p.control = std::make_unique<Ravonel>(p.surface()); });
    std::weak_ptr<WidgetSide> weak = side;
    QObject::connect(&p.timer.timer(), &QTimer::timeout, [weak] {
        if (const auto s = weak.lock()) {
            const TickScope marks(s->marks);
            Deliver(s, "Timer_Timer", [](Ravonel& c) { c.Timer_Timer(); });
        }
    });
}

// Takes the control off its surface (control thread): at once, or once the procedure it
// is inside has returned.
void DropControl(const std::shared_ptr<WidgetSide>& side) {
    if (!side->parts) return;
    side->parts->timer.timer().stop();
    side->parts->timer.timer().disconnect();
    if (side->parts->control && side->parts->control->busy()) {
        std::shared_ptr<Parts> kept(side->parts.release());
        Deferred item;
        item.busy = [kept] { return kept->control && kept->control->busy(); };
        item.keep = kept;
        DeferredDestruction::adopt(std::move(item));
        return;
    }
    Guarded("destroy", nullptr, [&] { side->parts.reset(); });
}

}  // namespace

RavonelWidget::RavonelWidget(LanguageService& languages, QWidget* parent, int tickMs)
    : QWidget(parent),
      model_(std::make_shared<SharedSurface>()),
      mailbox_(std::make_shared<WidgetMailbox>()) {
    setFixedSize(kDesignWidth / kTwipsPerPixel, kDesignHeight / kTwipsPerPixel);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToQColor(kBackColour));
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);

    const QFont headingFont = DesignFont(14.25, true);
    const QFont lineFont = DesignFont(9.75, true);
    auto label = [this](const char* name, const QFont& font) {
        auto* l = new IndexLabel(this);
        l->setObjectName(QString::fromUtf8(name));
        l->setFont(font);
        l->setGeometry(Place(name));
        return l;
    };
    auto button = [this](const char* name, const std::string& caption) {
        auto* b = new ColourButton(QString::fromStdString(caption), this);
        b->setObjectName(QString::fromUtf8(name));
        b->setFont(ButtonFont());
        b->setGeometry(Place(name));
        b->setFocusPolicy(Qt::TabFocus);
        return b;
    };

    // Created in design order, so the buttons lie above the heading and the text lines
    // whose right ends they cover.
    const SurfaceModel designed;
    heading_ = label("Überschrift", headingFont);
    reset_ = button("CommandReset", designed.reset.caption);
    reset_->setEnabled(designed.reset.enabled);
    shape_ = new ShapeWidget(this);
    shape_->setObjectName(QStringLiteral("ShapeKomm"));
    shape_->setGeometry(Place("ShapeKomm"));
    kommCaption_ = label("KommBeschriftung", lineFont);
    komm_ = label("KommText", lineFont);
    fehlerCaption_ = label("FehlerBeschriftung", lineFont);
    fehler_ = label("FehlerText", lineFont);
    logFile_ = button("CommandLogFile", designed.logFile.caption);
    level_ = button("CommandLevel", designed.level.caption);

    // A text line whose right end lies under a button is cut short before that button,
    // so its end is never hidden: a button covers a line when it spans the line's
    // vertical middle.
    const std::vector<ColourButton*> buttons = {reset_, logFile_, level_};
    for (IndexLabel* l : {heading_, komm_, fehler_}) {
        const QRect line = l->geometry();
        int visible = 0;
        for (ColourButton* b : buttons) {
            const QRect over = b->geometry();
            const int middle = line.center().y();
            if (over.top() > middle || over.bottom() < middle) continue;
            if (over.left() <= line.left() || over.left() > line.right()) continue;
            const int width = over.left() - line.left() - kLineGap;
            if (visible == 0 || width < visible) visible = width;
        }
        l->setVisibleWidth(visible);
    }

    // The captions as the control will show them, read here already so that the surface
    // is whole before the control thread has made the control.
    model_->write([&](SurfaceModel& m) {
        m.kommCaption = languages.text(kKommCaptionKey);
        m.fehlerCaption = languages.text(kFehlerCaptionKey);
    });
    mailbox_->widget = this;
    std::weak_ptr<WidgetMailbox> box = mailbox_;
    model_->onChange([box](const SurfaceModel& now) {
        // Each state the control wrote is shown, in order.
        QueueOnUiThread([box, now] {
            const auto b = box.lock();
            if (b && b->widget != nullptr) b->widget->showModel(now);
        });
    });
    side_ = std::make_shared<WidgetSide>(model_, languages.texts(), languages.language(), tickMs);
    ControlThread::post([side = side_] { MakeControl(side); });

    // The operator's events go to the control thread; a click on a button the control has
    // disabled meanwhile is no click.
    auto click = [this](ColourButton* b, const char* event, ButtonModel SurfaceModel::*field,
                        void (Ravonel::*handler)()) {
        connect(b, &QPushButton::clicked, this, [this, event, field, handler] {
            std::shared_ptr<SharedSurface> model = model_;
            toControl(event, [model, field, handler](Ravonel& c) {
                if ((model->read().*field).enabled) (c.*handler)();
            });
        });
    };
    click(reset_, "CommandReset_Click", &SurfaceModel::reset, &Ravonel::CommandReset_Click);
    click(level_, "CommandLevel_Click", &SurfaceModel::level, &Ravonel::CommandLevel_Click);
    click(logFile_, "CommandLogFile_Click", &SurfaceModel::logFile, &Ravonel::CommandLogFile_Click);
    connect(&languages, &LanguageService::languageChanged, this, [this](std::int32_t lang) {
        ControlThread::post([side = side_, lang] {
            side->language = lang;
            if (!side->parts) return;
            side->parts->selector.setLanguage(lang);
            side->parts->readCaptions();
            Deliver(side, "VWLanguage_LanguageChange",
                    [lang](Ravonel& c) { c.VWLanguage_LanguageChange(lang); });
        });
    });

    // The panel's tooltips on the three buttons, in the panel's language.
    auto tips = [this, &languages] {
        reset_->setToolTip(languages.panelText("@Panel.Tip.Reset"));
        logFile_->setToolTip(languages.panelText("@Panel.Tip.LogFile"));
        level_->setToolTip(languages.panelText("@Panel.Tip.Level"));
    };
    tips();
    connect(&languages, &LanguageService::languageChanged, this, tips);

    for (IndexLabel* l : {heading_, komm_, fehler_})
        connect(l, &IndexLabel::shownChanged, this, &RavonelWidget::surfaceChanged);
    connect(shape_, &ShapeWidget::shownChanged, this, &RavonelWidget::surfaceChanged);
    showModel();
}

RavonelWidget::~RavonelWidget() {
    mailbox_->widget = nullptr;
    model_->onChange(nullptr);
    ControlThread::post([side = side_] { DropControl(side); });
}

void RavonelWidget::toControl(const char* event, std::function<void(Ravonel&)> call) {
    ControlThread::post(
        [side = side_, event, call = std::move(call)] { Deliver(side, event, call); });
}

void RavonelWidget::withControl(std::function<void(Ravonel&)> work) {
    toControl("host", std::move(work));
}

void RavonelWidget::setDeliveryObserver(Delivered observer) {
    ControlThread::post(
        [side = side_, observer = std::move(observer)] { side->observer = observer; });
}

void RavonelWidget::setTickMarks(TickMarks* marks) {
    ControlThread::post([side = side_, marks] { side->marks = marks; });
}

void RavonelWidget::Init(std::int16_t Nummer, std::int16_t AktuelleMaschine,
                         const std::string& MaschinenBezeichnung) {
    toControl("Init", [Nummer, AktuelleMaschine, MaschinenBezeichnung](Ravonel& c) {
        std::int16_t nummer = Nummer;
        std::int16_t aktuelle = AktuelleMaschine;
        std::string bezeichnung = MaschinenBezeichnung;
        c.Init(nummer, aktuelle, bezeichnung, true);
    });
}

void RavonelWidget::Terminate() {
    toControl("Terminate", [](Ravonel& c) {
        bool value = true;
        c.Terminate(value);
    });
}

std::int32_t RavonelWidget::AbsoluteHoehe() {
    toControl("AbsoluteHoehe", [](Ravonel& c) { c.AbsoluteHoehe(); });
    return model_->read().absoluteHeight;
}

Ravonel& RavonelWidget::control() {
    return Need(side_->parts ? side_->parts->control.get() : nullptr);
}

void RavonelWidget::showModel() {
    showModel(model_->read());
}

void RavonelWidget::showModel(const SurfaceModel& m) {
    heading_->display(m.heading);
    kommCaption_->display(m.kommCaption);
    komm_->display(m.komm);
    fehlerCaption_->display(m.fehlerCaption);
    fehler_->display(m.fehler);
    shape_->setFillColour(m.indicator);
    for (auto [button, shown] : {std::pair{reset_, &m.reset}, std::pair{logFile_, &m.logFile},
                                 std::pair{level_, &m.level}}) {
        if (button->isEnabled() != shown->enabled) button->setEnabled(shown->enabled);
        const QString caption = QString::fromStdString(shown->caption);
        if (button->text() != caption) button->setText(caption);
        if (button->backColour() != shown->backColour) button->setBackColour(shown->backColour);
    }
    shown_ = m;
}

std::string RavonelWidget::heading() const {
    return heading_->shown();
}
std::string RavonelWidget::commLine() const {
    return komm_->shown();
}
std::string RavonelWidget::errorLine() const {
    return fehler_->shown();
}
std::int32_t RavonelWidget::indicatorColour() const {
    return shape_->fillColour();
}
bool RavonelWidget::timerEnabled() const {
    return shown_.timerEnabled;
}

QSize RavonelWidget::sizeHint() const {
    return {kDesignWidth / kTwipsPerPixel, kDesignHeight / kTwipsPerPixel};
}

}  // namespace ravonel::panel
