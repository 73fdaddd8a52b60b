#include "RavonelWidget.h"

#include <QFontDatabase>
#include <QPalette>
#include <cstdio>
#include <exception>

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

// The surface elements as the control sees them, and the control itself. They live
// together: when the widget goes while the control is inside one of its procedures, they
// are kept until it has returned (the widgets they reach are gone by then and answer
// "object not set").
struct RavonelWidget::Parts {
    Parts(RavonelWidget* frame, IndexLabel* heading, ColourButton* reset, ShapeWidget* shape,
          IndexLabel* kommCaption, IndexLabel* komm, IndexLabel* fehlerCaption, IndexLabel* fehler,
          ColourButton* logFile, ColourButton* level, LanguageService& languages, int tickMs)
        : frameA(frame),
          headingA(heading),
          resetA(reset),
          shapeA(shape),
          kommCaptionA(kommCaption),
          kommA(komm),
          fehlerCaptionA(fehlerCaption),
          fehlerA(fehler),
          logFileA(logFile),
          levelA(level),
          timerA(tickMs),
          selector(languages) {}

    // A control that goes here (its destruction was deferred) still reports as itself.
    ~Parts() {
        if (!control) return;
        ReportingControl::Scope scope(&control->kommZustand.InstanzSchluessel);
        control.reset();
    }
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    void detach() {
        timerA.timer().disconnect();
        selector.detach();
    }

    FrameAdapter frameA;
    LabelAdapter headingA;
    ButtonAdapter resetA;
    ShapeAdapter shapeA;
    LabelAdapter kommCaptionA;
    LabelAdapter kommA;
    LabelAdapter fehlerCaptionA;
    LabelAdapter fehlerA;
    ButtonAdapter logFileA;
    ButtonAdapter levelA;
    TimerAdapter timerA;
    LanguageSelect selector;
    std::unique_ptr<Ravonel> control;  // last: it goes first
};

template <class F>
void RavonelWidget::deliver(const char* event, F&& call) noexcept {
    // Reports made inside name this control; its instance key is read when they come.
    const Ravonel* running = parts_ ? parts_->control.get() : nullptr;
    ReportingControl::Scope scope(running ? &running->kommZustand.InstanzSchluessel : nullptr);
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

RavonelWidget::RavonelWidget(LanguageService& languages, QWidget* parent, int tickMs)
    : QWidget(parent) {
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
    auto button = [this](const char* name, const char* caption) {
        auto* b = new ColourButton(QString::fromUtf8(caption), this);
        b->setObjectName(QString::fromUtf8(name));
        b->setFont(ButtonFont());
        b->setGeometry(Place(name));
        b->setFocusPolicy(Qt::TabFocus);
        return b;
    };

    // Created in design order, so the buttons lie above the heading and the text lines
    // whose right ends they cover.
    heading_ = label("Überschrift", headingFont);
    ColourButton* reset = button("CommandReset", "Reset");
    reset->setEnabled(false);
    shape_ = new ShapeWidget(this);
    shape_->setObjectName(QStringLiteral("ShapeKomm"));
    shape_->setGeometry(Place("ShapeKomm"));
    IndexLabel* kommCaption = label("KommBeschriftung", lineFont);
    komm_ = label("KommText", lineFont);
    IndexLabel* fehlerCaption = label("FehlerBeschriftung", lineFont);
    fehler_ = label("FehlerText", lineFont);
    ColourButton* logFile = button("CommandLogFile", "Log file");
    ColourButton* level = button("CommandLevel", "Command2");

    // A text line whose right end lies under a button is cut short before that button,
    // so its end is never hidden: a button covers a line when it spans the line's
    // vertical middle.
    const std::vector<ColourButton*> buttons = {reset, logFile, level};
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

    parts_ = std::make_unique<Parts>(this, heading_, reset, shape_, kommCaption, komm_,
                                     fehlerCaption, fehler_, logFile, level, languages, tickMs);
    kommCaption->setKey("@Omniquay.System.1", &parts_->selector);
    fehlerCaption->setKey("@Omniquay.System.2", &parts_->selector);

    Surface surface;
    surface.frame = &parts_->frameA;
    surface.Überschrift = &parts_->headingA;
    surface.CommandReset = &parts_->resetA;
    surface.ShapeKomm = &parts_->shapeA;
    surface.KommBeschriftung = &parts_->kommCaptionA;
    surface.KommText = &parts_->kommA;
    surface.FehlerBeschriftung = &parts_->fehlerCaptionA;
    surface.FehlerText = &parts_->fehlerA;
    surface.CommandLogFile = &parts_->logFileA;
    surface.CommandLevel = &parts_->levelA;
    surface.timer = &parts_->timerA;
    surface.VWLanguage = &parts_->selector;
    deliver("create", [&] { parts_->control = std::make_unique<Ravonel>(surface); });

    // Events reach the control only while this widget exists: each connection has the
    // widget as its context.
    Parts* p = parts_.get();
    connect(&p->timerA.timer(), &QTimer::timeout, this, [this, p] {
        if (p->control) deliver("Timer_Timer", [p] { p->control->Timer_Timer(); });
    });
    connect(reset, &QPushButton::clicked, this, [this, p] {
        if (p->control) deliver("CommandReset_Click", [p] { p->control->CommandReset_Click(); });
    });
    connect(level, &QPushButton::clicked, this, [this, p] {
        if (p->control) deliver("CommandLevel_Click", [p] { p->control->CommandLevel_Click(); });
    });
    connect(logFile, &QPushButton::clicked, this, [this, p] {
        if (p->control)
            deliver("CommandLogFile_Click", [p] { p->control->CommandLogFile_Click(); });
    });
    connect(&p->selector, &LanguageSelect::LanguageChange, this, [this, p](std::int32_t lang) {
        if (p->control)
            deliver("VWLanguage_LanguageChange",
                    [p, lang] { p->control->VWLanguage_LanguageChange(lang); });
    });

    for (IndexLabel* l : {heading_, komm_, fehler_})
        connect(l, &IndexLabel::shownChanged, this, &RavonelWidget::surfaceChanged);
    connect(shape_, &ShapeWidget::shownChanged, this, &RavonelWidget::surfaceChanged);
}

RavonelWidget::~RavonelWidget() {
    if (!parts_) return;
    parts_->detach();
    if (parts_->control && parts_->control->busy()) {
        // One of the control's procedures is still on the stack below this destructor
        // (it yielded to the event loop); it goes once that procedure has returned.
        std::shared_ptr<Parts> kept(parts_.release());
        Deferred item;
        item.busy = [kept] { return kept->control && kept->control->busy(); };
        item.keep = kept;
        DeferredDestruction::adopt(std::move(item));
        return;
    }
    deliver("destroy", [this] { parts_->control.reset(); });
    parts_.reset();
}

void RavonelWidget::Init(std::int16_t Nummer, std::int16_t AktuelleMaschine,
                         const std::string& MaschinenBezeichnung) {
    deliver("Init", [&] {
        std::int16_t nummer = Nummer;
        std::int16_t aktuelle = AktuelleMaschine;
        std::string bezeichnung = MaschinenBezeichnung;
        control().Init(nummer, aktuelle, bezeichnung, true);
    });
}

void RavonelWidget::Terminate() {
    deliver("Terminate", [this] {
        bool value = true;
        control().Terminate(value);
    });
}

std::int32_t RavonelWidget::AbsoluteHoehe() {
    std::int32_t height = 0;
    deliver("AbsoluteHoehe", [&] { height = control().AbsoluteHoehe(); });
    return height;
}

Ravonel& RavonelWidget::control() {
    return Need(parts_ ? parts_->control.get() : nullptr);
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
    return parts_ && parts_->timerA.timer().isActive();
}

QSize RavonelWidget::sizeHint() const {
    return {kDesignWidth / kTwipsPerPixel, kDesignHeight / kTwipsPerPixel};
}

}  // namespace ravonel::panel
