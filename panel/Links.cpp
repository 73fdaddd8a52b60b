/*
 * Shows the state of two links, server and PLC, as coloured lamps with a name and a state text. On
 * each refresh a reader function answers a link status, Observed completes it with what the lamp
 * saw earlier, LampFor turns it into colour and texts, and show writes these to the labels. A
 * refresh runs at construction, when watch sets new readers, and on a language change. The last
 * method hands a component's error to the error service.
 */
#include "Links.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>

#include "Language.h"
#include "MessageList.h"
#include "QtHost.h"

namespace ravonel::panel {

namespace {

QString ClockTime(double secondsSince1970) {
    // Qt takes milliseconds since 1970 and answers local time; a fraction below one millisecond is
    // cut off.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(secondsSince1970 * 1000.0))
        .toString(QStringLiteral("hh:mm:ss"));
}

QString ColourName(LampColour colour) {
    switch (colour) {
        case LampColour::Green:
            return QStringLiteral("#00A000");
        case LampColour::Red:
            return QStringLiteral("#D00000");
        case LampColour::Grey:
            break;
    }
    return QStringLiteral("#A0A0A0");
}

}  // namespace

// The first matching case wins: simulated before up, up before any recorded failure. A link that
// is neither up nor has failed is waiting.
LampState LampFor(const adapters::LinkStatus& link, const LanguageService& languages) {
    LampState s;
    if (link.simulated) {
        s.text = languages.panelText("@Panel.Lamp.Simulated");
        s.tooltip = languages.panelText("@Panel.Lamp.Tip.Simulated");
    } else if (link.up) {
        s.colour = LampColour::Green;
        s.text = languages.panelText("@Panel.Lamp.Answering");
        s.tooltip =
            languages.panelText("@Panel.Lamp.Tip.Answering").arg(ClockTime(link.lastSuccess));
    } else if (link.lastFailure != 0) {
        s.colour = LampColour::Red;
        // failingSince is preferred, so the time shown stays at the start of the outage while
        // lastFailure may move on; 0 means the time is not set.
        const double since = link.failingSince != 0 ? link.failingSince : link.lastFailure;
        s.text = languages.panelText("@Panel.Lamp.FailingSince").arg(ClockTime(since));
        s.tooltip = QString::fromStdString(link.lastError);
        if (s.tooltip.isEmpty()) s.tooltip = s.text;
    } else {
        s.text = languages.panelText("@Panel.Lamp.Waiting");
        s.tooltip = s.text;
    }
    return s;
}

LinkLamps::LinkLamps(LanguageService& languages, QWidget* parent)
    : QWidget(parent), languages_(languages) {
    setObjectName(QStringLiteral("LinkLamps"));
    // Both readers must be set before the refresh at the end of this constructor, which calls
    // them.
    server_ = plc_ = [] { return adapters::SimulatedLink(); };
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    serverLamp_ = make("ServerLamp");
    plcLamp_ = make("PlcLamp");
    for (Lamp* l : {&serverLamp_, &plcLamp_}) {
        layout->addWidget(l->dot);
        layout->addWidget(l->name);
        layout->addWidget(l->state);
        layout->addSpacing(8);
    }
    connect(&languages, &LanguageService::languageChanged, this, &LinkLamps::refresh);
    refresh();
}

LinkLamps::Lamp LinkLamps::make(const char* objectName) {
    Lamp l{new QLabel(this), new QLabel(this), new QLabel(this)};
    l.dot->setObjectName(QString::fromLatin1(objectName));
    // The 14 pixel square and the 7 pixel corner radius in show together make a round dot.
    l.dot->setFixedSize(14, 14);
    QFont bold = l.name->font();
    bold.setBold(true);
    l.name->setFont(bold);
    return l;
}

void LinkLamps::watch(Read server, Read plc) {
    server_ = std::move(server);
    plc_ = std::move(plc);
    refresh();
}

// Covers a link that worked before and is now down without reporting a failure. LampFor would call
// it waiting, so it gets a failure time here. A link that never succeeded stays as it is.
adapters::LinkStatus LinkLamps::Observed(Lamp& lamp, adapters::LinkStatus link) {
    if (link.simulated) return link;
    if (link.up) {
        lamp.seenUp = true;
        lamp.seenDownAt = 0;
        return link;
    }
    if (link.lastFailure != 0 || (!lamp.seenUp && link.lastSuccess == 0)) return link;
    // Stamped once per outage: seen up at 100, then down at 105 and 110, both later refreshes say
    // failing since 105. Seeing the link up again sets it back to 0.
    if (lamp.seenDownAt == 0) lamp.seenDownAt = adapters::WallSeconds();
    link.lastFailure = link.failingSince = lamp.seenDownAt;
    return link;
}

void LinkLamps::refresh() {
    show(serverLamp_, "@Panel.Lamp.Server", LampFor(Observed(serverLamp_, server_()), languages_),
         shownServer_);
    show(plcLamp_, "@Panel.Lamp.Plc", LampFor(Observed(plcLamp_, plc_()), languages_), shownPlc_);
}

void LinkLamps::show(Lamp& lamp, const char* nameKey, const LampState& state, LampState& shown) {
    lamp.name->setText(languages_.panelText(nameKey));
    // Compared before shown is overwritten below. A change of the tooltip alone does not count as
    // moved.
    const bool moved = state.text != shown.text || state.colour != shown.colour;
    // A style sheet is parsed and the lamp polished again whenever it is set: only a new
    // colour sets it.
    if (state.colour != shown.colour || lamp.dot->styleSheet().isEmpty())
        lamp.dot->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border: 1px "
                                               "solid #404040; border-radius: 7px; }")
                                    .arg(ColourName(state.colour)));
    // A tool tip set is an event to each label, also when it is the same text.
    if (lamp.dot->toolTip() != state.tooltip)
        for (QLabel* l : {lamp.dot, lamp.name, lamp.state}) l->setToolTip(state.tooltip);
    shown = state;
    lamp.state->setText(state.text);
    // Raised last, so that a receiver finds the labels and the remembered state already updated.
    if (moved) emit changed();
}

void PanelComponentReports::report(std::int32_t number, const std::string& description,
                                   const std::string& source, const std::string& procedure) {
    // The scope object lives until the end of the function and so spans the ErrMessage call; it
    // has to be created first.
    ReportingControl::Scope scope(&instanceKey_);
    service_->ErrMessage(number, description, source, procedure, true);
}

}  // namespace ravonel::panel
