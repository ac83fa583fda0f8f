/*
 * Tests the archive on a pool thread behind a progress sheet, then reports the result on the GUI
 * thread. A declined password or a cancelled run ends with testFinished(false) alone; other
 * results go through showTestResult(), which also shows a notice.
 */
#include "window/ArchiveWindowController.h"

#include "sheets/ProgressSheet.h"
#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/ProgressTexts.h"
#include "window/Failures.h"

#include <QMainWindow>
#include <QPointer>
#include <QThreadPool>

using namespace kestrum;

void ArchiveWindowController::testArchive()
{
    if (!window_)
        return;
    auto sheet = std::make_shared<ProgressSheet>(NativePath::display(Texts::testingTitle(archiveURL_)));
    sheet->begin(window_);
    // Uses the encoding the listing settled on, so names are read the same way as in the tree.
    // Before there is a listing, the user's choice, if any, applies.
    const std::optional<ArchiveTextEncoding> encoding = listing_ ? listing_->usedEncoding : forcedEncoding_;
    QPointer<ArchiveWindowController> self(this);
    // Built here because it reads the controller's members. It asks for a password by itself while
    // the test runs.
    const ArchiveReader reader = promptingReader(QStringLiteral("测试"), sheet);
    Work::pool().start([=] {
        std::optional<ArchiveError> error;
        std::int64_t files = 0;
        try {
            files = reader.test(encoding, [sheet](const ArchiveReader::Progress &p) {
                return Work::reportBytes(sheet, p.completedBytes, p.totalBytes, p.currentPath);
            });
        } catch (const ArchiveError &e) {
            error = e;
        }
        Work::onGuiThread([=] {
            // The sheet is closed before self is checked, as it has to go even when the controller
            // no longer exists.
            sheet->end();
            if (!self)
                return;
            if (error && Failures::isPasswordError(*error)) {
                // The test asked while it ran and was told "取消".
                emit self->testFinished(false);
                return;
            }
            if (error && error->kind() == ArchiveError::Kind::cancelled) {
                emit self->testFinished(false);
                return;
            }
            if (error)
                self->showTestResult(NativePath::display(Texts::testFailureTitle(self->archiveURL_)), Texts::failureDescription(*error, 0), false);
            else
                self->showTestResult(Texts::testPassed(files), self->window_->windowTitle(), true);
        });
    });
}

// Emits testFinished() itself, so callers must not emit it again.
void ArchiveWindowController::showTestResult(const QString &title, const QString &description, bool passed)
{
    showNotice(title, description, passed);
    emit testFinished(passed);
}
