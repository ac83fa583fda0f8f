/*
 * Blocks the caller in a nested event loop until the user dismisses the box, so queued GUI work
 * keeps running meanwhile and the box can live on the stack.
 */
#include "shell/AppCoordinator.h"

#include "widgets/Widgets.h"

#include <QMessageBox>

void AppCoordinator::presentStandaloneError(const QString &title, const QString &description)
{
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Varnel"), title, QMessageBox::NoButton);
    alert.setObjectName(QStringLiteral("standaloneError"));
    alert.setInformativeText(description);
    alert.addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    widenAlert(&alert);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.exec();
}
