#include "PanelWindow.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <set>

#include "Language.h"
#include "MachineView.h"
#include "RavonelWidget.h"

namespace ravonel::panel {

QString PanelWindow::LanguageName(std::int32_t language) {
    switch (language) {
        case kGerman:
            return QStringLiteral("Deutsch (1031)");
        case kEnglish:
            return QStringLiteral("English (1033)");
        default:
            return QStringLiteral("Language %1").arg(language);
    }
}

PanelWindow::PanelWindow(LanguageService& languages, sim::Machine& machine, sim::LiveMachine& live,
                         int tickMs, QWidget* parent)
    : QWidget(parent) {
    setWindowTitle(QStringLiteral("Ravonel panel"));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(QStringLiteral("Language"), this));
    languageSwitch_ = new QComboBox(this);
    std::set<std::int32_t> numbers = {kGerman, kEnglish, languages.language()};
    for (std::int32_t n : languages.texts().languages()) numbers.insert(n);
    for (std::int32_t n : numbers) languageSwitch_->addItem(LanguageName(n), n);
    languageSwitch_->setCurrentIndex(languageSwitch_->findData(languages.language()));
    top->addWidget(languageSwitch_);
    top->addStretch(1);
    layout->addLayout(top);

    control_ = new RavonelWidget(languages, this, tickMs);
    layout->addWidget(control_, 0, Qt::AlignLeft);

    view_ = new MachineView(machine, live, this);
    layout->addWidget(view_);
    layout->addStretch(1);

    connect(languageSwitch_, &QComboBox::currentIndexChanged, this, [this, &languages](int i) {
        if (i >= 0) languages.setLanguage(languageSwitch_->itemData(i).toInt());
    });
    connect(&languages, &LanguageService::languageChanged, this, [this](std::int32_t n) {
        const int i = languageSwitch_->findData(n);
        if (i >= 0 && i != languageSwitch_->currentIndex()) languageSwitch_->setCurrentIndex(i);
    });
}

}  // namespace ravonel::panel
