#include "PanelSystem.h"

#include <QApplication>
#include <QMessageBox>

namespace ravonel::panel {

void PanelSystem::MessageBox(const std::string& text) {
    if (!onScreen_ || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        PosixSystem::MessageBox(text);
        return;
    }
    QMessageBox::information(QApplication::activeWindow(), QStringLiteral("Ravonel"),
                             QString::fromStdString(text), QMessageBox::Ok);
}

}  // namespace ravonel::panel
