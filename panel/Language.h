// The panel's language components: the panel-wide language switch over the text store, the selector
// each control places on its surface and the labels that show a given string or the text of a key
// of their own.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TextStore.h"
#include "outside/Surface.h"

namespace ravonel::panel {

inline constexpr std::int32_t kGerman = 1031;
inline constexpr std::int32_t kEnglish = 1033;

// A language as an operator names it on the command line: its number (1031, 1033, ...),
// "de"/"german"/"deutsch" or "en"/"english", in any case; nothing for anything else.
std::optional<std::int32_t> LanguageNamed(const std::string& name);
// The names LanguageNamed accepts, for a message.
inline constexpr const char* kLanguageNames = "1031, 1033, de, en, german or english";

// The panel's language switch: the current language and the texts. One for the whole
// application; every selector follows it.
class LanguageService : public QObject {
    Q_OBJECT
  public:
    explicit LanguageService(lang::TextStore texts = {}, std::int32_t language = kEnglish,
                             QObject* parent = nullptr);

    std::int32_t language() const { return language_; }
    // Switches the language; raises languageChanged when it differs.
    void setLanguage(std::int32_t language);
    // The key's text in the current language; a key without a text answers itself.
    std::string text(const std::string& key) const;
    // The same for the panel's own texts, as Qt text.
    QString panelText(const char* key) const;
    const lang::TextStore& texts() const { return texts_; }

    // The languages the panel offers: German, English and every language of the texts.
    std::vector<std::int32_t> offered() const;
    // A language's own name for itself ("Deutsch", "English"); the number for a language
    // that has no name in the texts.
    QString languageName(std::int32_t language) const;

  signals:
    void languageChanged(std::int32_t language);

  private:
    lang::TextStore texts_;
    std::int32_t language_;
};

// The selector one control places on its surface; its LanguageChange event follows
// the panel's switch.
class LanguageSelect : public QObject, public LanguageSelector {
    Q_OBJECT
  public:
    explicit LanguageSelect(LanguageService& service, QObject* parent = nullptr);

    std::string GetText(const std::string& key) override;
    Variant Text(const std::string& key) override;
    Variant Language() override;

    // Stops the change event, for a control that is being taken off its surface.
    void detach();

  signals:
    void LanguageChange(std::int32_t language);

  private:
    QPointer<LanguageService> service_;
};

// The selector as the control thread reaches it: the texts (which never change once the
// panel runs) in the language it was last told. The control's own thread sets the
// language when the switch's change is delivered to it; it is never touched elsewhere.
class TextSelector : public LanguageSelector {
  public:
    TextSelector(const lang::TextStore& texts, std::int32_t language)
        : texts_(texts), language_(language) {}
    std::string GetText(const std::string& key) override;
    Variant Text(const std::string& key) override { return Variant::Str(GetText(key)); }
    Variant Language() override { return Variant::I4(language_); }
    void setLanguage(std::int32_t language) { language_ = language; }

  private:
    const lang::TextStore& texts_;
    std::int32_t language_;
};

// A label of the language library: it shows the string it is given, or, when it carries
// a key of its own, that key's text in the selector's current language, read again on
// every language change.
//
// A label whose right part lies under other elements of the surface is given the width
// that stays visible: a text longer than that is painted cut short with "…" and the whole
// text becomes the label's tooltip. The label's own geometry does not change.
class IndexLabel : public QLabel {
    Q_OBJECT
  public:
    explicit IndexLabel(QWidget* parent = nullptr);
    void setKey(const std::string& key, LanguageSelect* selector);
    const std::string& key() const { return key_; }
    // The whole text, as given.
    std::string shown() const { return text().toStdString(); }
    void display(const std::string& text);

    // The visible width in pixels from the label's left edge; 0: the whole label.
    void setVisibleWidth(int pixels);
    int visibleWidth() const { return visibleWidth_; }
    // What the label paints: the text, or the text cut short with "…" when it does not
    // fit the visible width.
    QString painted() const;
    bool elided() const { return painted() != text(); }

  signals:
    void shownChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void readKey();
    void updateTip();
    std::string key_;
    QPointer<LanguageSelect> selector_;
    int visibleWidth_ = 0;
};

// The control's view of a label; a label that is gone raises "object not set" (91).
class LabelAdapter : public LanguageLabel {
  public:
    explicit LabelAdapter(IndexLabel* label) : label_(label) {}
    std::string textOff() override;
    void setTextOff(const std::string& text) override;
    void setText(const std::string& text) override;

  private:
    IndexLabel& label();
    QPointer<IndexLabel> label_;
};

}  // namespace ravonel::panel
