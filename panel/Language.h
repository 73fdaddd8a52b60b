// The panel's language components: the panel-wide language switch over the text store, the selector
// each control places on its surface and the labels that show a given string or the text of a key
// of their own.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <string>

#include "TextStore.h"
#include "outside/Surface.h"

namespace ravonel::panel {

inline constexpr std::int32_t kGerman = 1031;
inline constexpr std::int32_t kEnglish = 1033;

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
    const lang::TextStore& texts() const { return texts_; }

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

// A label of the language library: it shows the string it is given, or, when it carries
// a key of its own, that key's text in the selector's current language, read again on
// every language change.
class IndexLabel : public QLabel {
    Q_OBJECT
  public:
    explicit IndexLabel(QWidget* parent = nullptr);
    void setKey(const std::string& key, LanguageSelect* selector);
    const std::string& key() const { return key_; }
    std::string shown() const { return text().toStdString(); }
    void display(const std::string& text);

  signals:
    void shownChanged();

  private:
    void readKey();
    std::string key_;
    QPointer<LanguageSelect> selector_;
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
