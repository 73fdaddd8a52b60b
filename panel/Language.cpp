/*
 * Turns text keys into shown text and keeps labels in step with the chosen language. A change in
 * LanguageService is passed on as the LanguageChange signal of each attached LanguageSelect, on
 * which a label that has a key reads its text again. TextSelector does the same look-up without
 * signals, in a language it must be told. Labels, selectors and adapters hold one another through
 * QPointer, so a destroyed partner reads as null.
 */
#include "Language.h"

#include <QEvent>
#include <QPainter>
#include <set>

#include "outside/Error.h"

namespace ravonel::panel {

std::optional<std::int32_t> LanguageNamed(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "de" || lower == "german" || lower == "deutsch") return kGerman;
    if (lower == "en" || lower == "english") return kEnglish;
    // Nine digits at most keep the sum below within 32 bits: the largest is 999999999. Signs and
    // blanks fail the digit test.
    if (lower.empty() || lower.size() > 9) return std::nullopt;
    std::int32_t number = 0;
    for (char c : lower) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

LanguageService::LanguageService(lang::TextStore texts, std::int32_t language, QObject* parent)
    : QObject(parent), texts_(std::move(texts)), language_(language) {}

void LanguageService::setLanguage(std::int32_t language) {
    if (language == language_) return;
    // Stored before the signal, because the receivers read the texts back in the new language
    // while it is being delivered.
    language_ = language;
    emit languageChanged(language);
}

std::string LanguageService::text(const std::string& key) const {
    // An empty text in the store counts as found and is returned empty; the key stands in just for
    // a missing entry.
    if (auto found = texts_.find(language_, key)) return *found;
    return key;
}

QString LanguageService::panelText(const char* key) const {
    return QString::fromStdString(text(key));
}

std::vector<std::int32_t> LanguageService::offered() const {
    std::set<std::int32_t> numbers = {kGerman, kEnglish};
    for (std::int32_t n : texts_.languages()) numbers.insert(n);
    return {numbers.begin(), numbers.end()};
}

QString LanguageService::languageName(std::int32_t language) const {
    // The name is looked up in the language it names, not in the current one. A missing or empty
    // entry falls through to the built-in names.
    if (auto name = texts_.find(language, "@Panel.LanguageName"); name && !name->empty())
        return QString::fromStdString(*name);
    switch (language) {
        case kGerman:
            return QStringLiteral("Deutsch");
        case kEnglish:
            return QStringLiteral("English");
        default:
            return QString::number(language);
    }
}

LanguageSelect::LanguageSelect(LanguageService& service, QObject* parent)
    : QObject(parent), service_(&service) {
    connect(&service, &LanguageService::languageChanged, this, &LanguageSelect::LanguageChange);
}

std::string LanguageSelect::GetText(const std::string& key) {
    return Need(service_.data()).text(key);
}

Variant LanguageSelect::Text(const std::string& key) {
    return Variant::Str(Need(service_.data()).text(key));
}

Variant LanguageSelect::Language() {
    return Variant::I4(Need(service_.data()).language());
}

std::string TextSelector::GetText(const std::string& key) {
    if (auto found = texts_.find(language_, key)) return *found;
    return key;
}

void LanguageSelect::detach() {
    // Cuts both sides: the switch no longer reaches this selector, and its own listeners are
    // dropped. service_ stays set, so texts can still be read.
    if (service_) disconnect(service_, nullptr, this, nullptr);
    disconnect(this, &LanguageSelect::LanguageChange, nullptr, nullptr);
}

IndexLabel::IndexLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void IndexLabel::setKey(const std::string& key, LanguageSelect* selector) {
    key_ = key;
    // Without this, setting a key twice with the same selector would read the text twice on each
    // language change.
    if (selector_) disconnect(selector_, nullptr, this, nullptr);
    selector_ = selector;
    if (selector != nullptr)
        connect(selector, &LanguageSelect::LanguageChange, this, &IndexLabel::readKey);
    readKey();
}

void IndexLabel::readKey() {
    // Without a key or a living selector the label keeps the text it shows.
    if (key_.empty() || !selector_) return;
    try {
        display(selector_->GetText(key_));
    } catch (const std::exception&) {
        display(key_);
    }
}

void IndexLabel::display(const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (value == this->text()) return;
    // The text must be set before updateTip, which measures the label's current text.
    setText(value);
    updateTip();
    emit shownChanged();
}

void IndexLabel::setVisibleWidth(int pixels) {
    visibleWidth_ = pixels > 0 ? pixels : 0;
    updateTip();
    update();
}

QString IndexLabel::painted() const {
    const int width = visibleWidth_ > 0 ? visibleWidth_ : contentsRect().width();
    if (fontMetrics().horizontalAdvance(text()) <= width) return text();
    return fontMetrics().elidedText(text(), Qt::ElideRight, width);
}

// Clears the tooltip again once the text fits, so it has to run after a change of text, width or
// font.
void IndexLabel::updateTip() {
    setToolTip(elided() ? text() : QString());
}

void IndexLabel::paintEvent(QPaintEvent* event) {
    if (!elided()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    QRect area = contentsRect();
    // Aligning inside the narrowed area keeps the cut text in the visible part whatever the
    // alignment; the width never exceeds the label's contents.
    if (visibleWidth_ > 0) area.setWidth(std::min(area.width(), visibleWidth_));
    painter.drawText(area, static_cast<int>(alignment()), painted());
}

void IndexLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateTip();
}

IndexLabel& LabelAdapter::label() {
    return Need(label_.data());
}

std::string LabelAdapter::textOff() {
    return label().shown();
}

void LabelAdapter::setTextOff(const std::string& text) {
    label().display(text);
}

void LabelAdapter::setText(const std::string& text) {
    label().display(text);
}

}  // namespace ravonel::panel
