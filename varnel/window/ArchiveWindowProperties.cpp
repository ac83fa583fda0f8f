/*
 * Shows the archive's properties in a window-modal dialog, built afresh from the current listing
 * and the sizes of the files on disk. Without a listing there is nothing to show and no dialog
 * appears.
 */
#include "window/ArchiveWindowController.h"

#include "shell/Work.h"
#include "texts/ListingTexts.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>

#include <filesystem>

using namespace kestrum;

void ArchiveWindowController::showProperties()
{
    if (!window_ || !listing_)
        return;
    std::int64_t diskBytes = 0;
    int volumes = 1;
    try {
        // An archive may be split over several files, and their sizes are added up: volumes of
        // 100, 100 and 40 bytes give 240 bytes and a count of 3.
        const auto all = ArchiveReader::volumesOf(Work::nativePath(archiveURL_));
        volumes = int(all.size());
        for (const auto &v : all) {
            std::error_code ignored;
            const auto size = std::filesystem::file_size(v, ignored);
            // On an error file_size() returns the largest unsigned value, which would become -1
            // here, so such a volume counts as 0.
            diskBytes += ignored ? 0 : std::int64_t(size);
        }
    } catch (const ArchiveError &) {
        std::error_code ignored;
        diskBytes = std::int64_t(std::filesystem::file_size(Work::nativePath(archiveURL_), ignored));
    }
    auto *box = new QDialog(window_);
    box->setObjectName(QStringLiteral("propertiesWindow"));
    box->setWindowTitle(QStringLiteral("属性 — ") + window_->windowTitle());
    auto *form = new QFormLayout;
    for (const Texts::PropertyRow &row : Texts::properties(*listing_, diskBytes, volumes, listingNeededPassword_)) {
        auto *value = new QLabel(row.value);
        // QLabel would otherwise guess the format, and a value that looks like markup would not
        // appear as written.
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        form->addRow(row.label + QStringLiteral("："), value);
    }
    auto *buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("好"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    auto *column = new QVBoxLayout(box);
    column->addLayout(form);
    column->addWidget(buttons);
    box->setMinimumWidth(380);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}
