/*
 * Gets passwords from the password book or the user and passes them to whoever needs one.
 * askPassword() is the common entry: it runs on the GUI thread, returns at once and answers
 * through a callback. promptOffGuiThread() wraps it for a reader on a pool thread, which blocks on
 * a future until the callback sends a Reply. An accepted password is also stored in passphrase_ by
 * the callers, so later requests start with it.
 */
#include "window/ArchiveWindowController.h"

#include "platform/PasswordBook.h"
#include "sheets/PasswordPrompt.h"
#include "sheets/ProgressSheet.h"
#include "shell/Work.h"
#include "texts/Format.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <future>
#include <memory>
#include <string>

using namespace kestrum;

// An empty optional means the user declined. With no window the callback is dropped without being
// called, so callers must not count on an answer.
void ArchiveWindowController::askPassword(bool afterWrongPassword, std::function<void(std::optional<QString>)> answer,
                                          const QString &action)
{
    if (!window_)
        return;
    // The book is tried once per window, before the first prompt.
    if (!afterWrongPassword && !passwordBookTried_) {
        // Set before the trial starts, so the askPassword(false, …) call below goes on to the
        // prompt instead of trying the book again.
        passwordBookTried_ = true;
        const QStringList candidates = PasswordBook::passwords();
        if (!candidates.isEmpty()) {
            tryPasswordBook(candidates, [self = QPointer<ArchiveWindowController>(this), answer, action](std::optional<QString> found) {
                if (!self)
                    return;
                if (found)
                    answer(found);
                else
                    self->askPassword(false, answer, action);
            });
            return;
        }
    }
    auto *prompt = new PasswordPrompt(NativePath::display(Texts::fileName(archiveURL_)), afterWrongPassword, action, window_);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(Qt::WindowModal);
    QPointer<ArchiveWindowController> self(this);
    const QString archive = archiveURL_;
    connect(prompt, &QDialog::finished, this, [self, prompt, archive, answer = std::move(answer)](int result) {
        const QString text = prompt->field->text();
        if (!self)
            return;
        // Pressing OK on an empty field counts as declining.
        const bool accepted = result == QDialog::Accepted && !text.isEmpty();
        // Only a password that opens the archive goes into the book.
        if (accepted && !prompt->remember->isHidden() && prompt->remember->isChecked())
            Work::pool().start([archive, text] {
                bool opens = false;
                try {
                    opens = ArchiveReader(Work::nativePath(archive), text.toStdString()).acceptsPassword();
                } catch (const ArchiveError &) {
                }
                if (opens)
                    Work::onGuiThread([text] { PasswordBook::remember(text); });
            });
        answer(accepted ? std::optional<QString>(text) : std::nullopt);
    });
    prompt->open();
    prompt->field->setFocus();
}

namespace {
// The answer a waiting reader gets: the first one sent, or none once every copy is gone (a window
// closed with its prompt open never answers).
class Reply {
public:
    // To be called once per Reply: a promise gives out its future a single time and throws after
    // that.
    std::future<std::optional<std::string>> future() { return promise_.get_future(); }
    void send(std::optional<std::string> answer)
    {
        // A second set_value() would throw. The exchange lets the first sender through and turns
        // later ones, the destructor included, into no-ops.
        if (!sent_.exchange(true))
            promise_.set_value(std::move(answer));
    }
    ~Reply() { send(std::nullopt); }

private:
    std::promise<std::optional<std::string>> promise_;
    std::atomic<bool> sent_{false};
};
} // namespace

// The returned function blocks its caller until there is an answer. It must not be called on the
// GUI thread, which would then wait for a prompt that it has to run itself.
ArchiveReader::PasswordPrompt ArchiveWindowController::promptOffGuiThread(const QString &action, std::shared_ptr<ProgressSheet> sheet)
{
    QPointer<ArchiveWindowController> self(this);
    return [self, action, sheet](bool afterWrongPassword) {
        auto reply = std::make_shared<Reply>();
        std::future<std::optional<std::string>> answer = reply->future();
        Work::onGuiThread([self, action, sheet, afterWrongPassword, reply]() mutable {
            if (!self)
                return;
            // The sheet makes way for the prompt and comes back only when a password was given.
            sheet->setVisible(false);
            self->askPassword(
                afterWrongPassword,
                [self, sheet, reply](std::optional<QString> password) {
                    if (password && self)
                        self->passphrase_ = password->toStdString();
                    if (password)
                        sheet->setVisible(true);
                    // Sent even when the controller is gone, because the reader's thread is still
                    // waiting.
                    reply->send(password ? std::optional<std::string>(password->toStdString()) : std::nullopt);
                },
                action);
        });
        // This thread gives up its own copy before waiting. Otherwise the last copy could never go
        // while get() blocks, and a window closed with its prompt open would leave the reader
        // stuck.
        reply.reset();
        return answer.get();
    };
}

// Call on the GUI thread: it reads archiveURL_ and passphrase_. The reader it returns can then be
// copied to a pool thread.
ArchiveReader ArchiveWindowController::promptingReader(const QString &action, std::shared_ptr<ProgressSheet> sheet)
{
    ArchiveReader reader(Work::nativePath(archiveURL_), passphrase_);
    reader.setPasswordPrompt(promptOffGuiThread(action, std::move(sheet)));
    return reader;
}

void ArchiveWindowController::retryWithPassword(bool afterWrongPassword, const QString &action, std::function<void()> retry,
                                                std::function<void()> giveUp)
{
    QPointer<ArchiveWindowController> self(this);
    askPassword(
        afterWrongPassword,
        [self, retry = std::move(retry), giveUp = std::move(giveUp)](std::optional<QString> password) {
            if (!self)
                return;
            if (!password) {
                giveUp();
                return;
            }
            // Stored before retry(), so a request built from passphrase_ picks up the new
            // password.
            self->passphrase_ = password->toStdString();
            retry();
        },
        action);
}

// Tries the candidates on a pool thread and calls done on the GUI thread with the one that opens
// the archive, or with nothing. If the controller has gone by then, done is not called.
void ArchiveWindowController::tryPasswordBook(const QStringList &candidates, std::function<void(std::optional<QString>)> done)
{
    auto sheet = std::make_shared<ProgressSheet>(QStringLiteral("正在试密码本里的密码…"));
    // Most books answer at once: the sheet, with its "取消", shows only past half a second.
    auto finished = std::make_shared<bool>(false);
    QPointer<QMainWindow> host(window_);
    QTimer::singleShot(500, window_, [sheet, host, finished] {
        if (!*finished && host)
            sheet->begin(host);
    });
    const QString archive = archiveURL_;
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        const std::optional<QString> found = PasswordBook::firstThatOpens(archive, candidates, sheet->isCancelled);
        Work::onGuiThread([=] {
            *finished = true;
            sheet->end();
            if (self)
                done(found);
        });
    });
}
