/*
 * Shows results as message boxes on the archive window. Both methods build a box with a single
 * button, open it window-modal and let it delete itself; showFailure derives its title from the
 * archive's path and the failed action, while showNotice takes finished texts.
 */
#include "window/ArchiveWindowController.h"

#include "platform/NativePath.h"
#include "texts/AlertTexts.h"
#include "widgets/Widgets.h"

#include <QMainWindow>
#include <QMessageBox>

void ArchiveWindowController::showFailure(const QString &description, Texts::Failed what)
{
    // window_ is a QPointer and turns null when the window is deleted, so a late failure ends here
    // quietly.
    if (!window_)
        return;
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Varnel"),
                                  NativePath::display(Texts::failureTitle(archiveURL_, what)), QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("failureAlert"));
    alert->setInformativeText(NativePath::display(description));
    alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    widenAlert(alert);
    // open() returns at once, so the box must outlive this call; closing it frees it.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void ArchiveWindowController::showNotice(const QString &title, const QString &description, bool good)
{
    if (!window_)
        return;
    auto *alert = new QMessageBox(good ? QMessageBox::Information : QMessageBox::Warning, QStringLiteral("Varnel"), title,
                                  QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("testAlert"));
    alert->setInformativeText(description);
    alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    widenAlert(alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}
