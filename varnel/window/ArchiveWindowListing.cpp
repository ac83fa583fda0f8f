/*
 * Loads the archive's listing on a pool thread and puts the result into the window. reload()
 * stamps each request with a generation number and a stop flag. The pool thread turns it into an
 * Outcome, either the listing with its finished tree or the failure, and apply() shows that on the
 * GUI thread. A password failure loops back: apply() asks, stores the answer in passphrase_ and
 * calls reload() again.
 */
#include "window/ArchiveWindowController.h"

#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/ListingTexts.h"
#include "widgets/Widgets.h"
#include "window/ArchiveTreeModel.h"
#include "window/Failures.h"

#include <QComboBox>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTreeView>

#include <future>

using namespace kestrum;

void ArchiveWindowController::reload()
{
    // After a change the old tree stays up until the new one is there: no flash of "正在读取…".
    if (!keptView_)
        statusLabel_->setText(QStringLiteral("正在读取…"));
    // Copied here on the GUI thread, so the pool thread never reads members that may change or
    // vanish while it works.
    const QString archive = archiveURL_;
    const auto passphrase = passphrase_;
    const auto encoding = forcedEncoding_;
    // Two quick reloads get, say, 4 and 5. When the result of 4 arrives, generation_ is already 5
    // and the result is dropped, even if that listing had finished before it saw its stop flag.
    const quint64 generation = ++generation_;
    // A newer reload, or the window going, stops this listing at its next progress call.
    if (listingStop_)
        listingStop_->store(true);
    // Each listing needs a flag of its own: clearing the old one would let the older listing run
    // on.
    listingStop_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> stop = listingStop_;
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        // The tree is built here too: a deep or huge listing must not freeze the window.
        std::shared_ptr<Outcome> outcome;
        // Its look at the first header starts a worker of its own: beside the listing, not after it.
        std::future<bool> editable = std::async(std::launch::async, [path = Work::nativePath(archive)] {
            return ArchiveEditor::canChange(path);
        });
        try {
            Listed listed{ArchiveReader(Work::nativePath(archive), passphrase)
                              .list(encoding, [stop](const ArchiveReader::Progress &) { return !stop->load(); }),
                          {}};
            listed.tree = ArchiveTree::build(listed.listing.entries);
            // Waits for the check started above. If the listing throws first, the failure is
            // posted at once and the future's destructor does the waiting.
            listed.editable = editable.get();
            outcome = std::make_shared<Outcome>(std::move(listed));
        } catch (const ArchiveError &e) {
            const bool readProblem = e.kind() == ArchiveError::Kind::cannotOpen || e.kind() == ArchiveError::Kind::readFailed;
            outcome = std::make_shared<Outcome>(Failed{e, readProblem ? Work::readProblem(archive) : 0, passphrase.has_value()});
        }
        Work::onGuiThread([self, outcome, generation] {
            if (self && generation == self->generation_)
                self->apply(*outcome);
        });
    });
}

void ArchiveWindowController::apply(const Outcome &outcome)
{
    if (const auto *failed = std::get_if<Failed>(&outcome)) {
        if (Failures::isPasswordError(failed->error)) {
            listingNeededPassword_ = true;
            askPassword(failed->hadPassword, [this](std::optional<QString> password) {
                // No password means no listing to show, so declining closes the window.
                if (!password) {
                    if (window_)
                        window_->close();
                    return;
                }
                passphrase_ = password->toStdString();
                reload();
            });
        } else {
            summaryLabel_->setText(QString());
            commentLabel_->setText(QString());
            commentLabel_->hide();
            statusLabel_->setText(QString());
            showFailure(Texts::failureDescription(failed->error, failed->cause));
        }
        // Also emitted when the listing failed, and possibly while the password prompt is still
        // open.
        emit listingApplied();
        return;
    }
    const Listed &listed = std::get<Listed>(outcome);
    listing_ = listed.listing;
    setEditable(listed.editable);
    model_->setRoot(listed.tree);
    // Taken out and cleared in one step, so the kept view serves one listing only.
    const std::optional<KeptView> kept = std::exchange(keptView_, std::nullopt);
    if (kept) {
        // The view is kept as paths because setRoot() has replaced the tree. A path that no longer
        // exists gives an invalid index and is skipped.
        for (const std::string &path : kept->expanded)
            if (const QModelIndex i = indexForPath(path); i.isValid())
                outlineView_->expand(i);
        for (const std::string &path : kept->selected)
            if (const QModelIndex i = indexForPath(path); i.isValid())
                outlineView_->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // NoUpdate moves the current row without disturbing the selection restored just above.
        if (const QModelIndex i = indexForPath(kept->current); i.isValid())
            outlineView_->selectionModel()->setCurrentIndex(i, QItemSelectionModel::NoUpdate);
    } else if (model_->filter().isEmpty()) {
        expandTopFolders();
        // The keyboard's place is the first row, as when the rows were there before the window
        // took focus; nothing is selected.
        if (!outlineView_->currentIndex().isValid() && model_->rowCount() > 0)
            outlineView_->selectionModel()->setCurrentIndex(model_->index(0, 0), QItemSelectionModel::NoUpdate);
    } else {
        for (const QModelIndex &folder : model_->foldersWithMatches())
            outlineView_->expand(folder);
    }
    summaryLabel_->setText(Texts::summary(*listing_));
    commentLabel_->setText(Texts::commentLine(listing_->comment));
    commentLabel_->setVisible(!commentLabel_->text().isEmpty());
    statusLabel_->setText(Texts::status(*listing_, forcedEncoding_));
    extractSelectedButton_->setEnabled(outlineView_->selectionModel()->hasSelection());
    emit listingApplied();
    // A kept view marks a reload that follows a change, so the change is reported only once its
    // result is on show.
    if (kept)
        emit archiveChanged(true);
}

void ArchiveWindowController::encodingChanged()
{
    const QVariant value = encodingPopUp_->currentData();
    forcedEncoding_.reset();
    // An entry without data leaves forcedEncoding_ empty, so no encoding is imposed on the
    // listing.
    if (value.isValid())
        forcedEncoding_ = ArchiveTextEncoding(static_cast<ArchiveTextEncoding::Case>(value.toInt()));
    reload();
}
