/*
 * Builds the dialog that asks for a password and leaves the rest to its caller: it neither checks
 * nor stores what is typed. The text stays in field and the wish to keep it in remember, both for
 * the caller to read after the dialog is accepted.
 */
#include "sheets/PasswordPrompt.h"

#include "platform/PasswordBook.h"
#include "texts/PromptTexts.h"
#include "widgets/Widgets.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

PasswordPrompt::PasswordPrompt(const QString &fileName, bool afterWrongPassword, const QString &action, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("passwordPrompt"));
    setWindowTitle(QStringLiteral("Varnel"));
    auto *message = new QLabel(Texts::passwordMessage(afterWrongPassword));
    message->setObjectName(QStringLiteral("passwordMessage"));
    styleLabel(message, 13, true, 0);
    auto *informative = new QLabel(fileName);
    // QLabel would otherwise guess the format, and a file name containing HTML tags would be drawn
    // as markup instead of as written.
    informative->setTextFormat(Qt::PlainText);
    field = new QLineEdit;
    field->setObjectName(QStringLiteral("passwordField"));
    field->setEchoMode(QLineEdit::Password);
    field->setFixedSize(240, 24);
    auto *buttons = new QDialogButtonBox;
    auto *reveal = new QCheckBox(QStringLiteral("显示密码"));
    reveal->setObjectName(QStringLiteral("showPassword"));
    connect(reveal, &QCheckBox::toggled, field,
            [this](bool on) { field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    // The button says what the password is for.
    auto *open = buttons->addButton(action, QDialogButtonBox::AcceptRole);
    open->setObjectName(QStringLiteral("openButton"));
    open->setDefault(true);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addWidget(informative);
    layout->addWidget(field);
    layout->addWidget(reveal);
    // Off by default; without a keyring there is nowhere safe to keep it, so no box.
    remember = new QCheckBox(QStringLiteral("记住这个密码"));
    remember->setObjectName(QStringLiteral("rememberPassword"));
    // Without a keyring the box is hidden but still exists, so remember can be read without a null
    // check. This call may wait for the keyring's answer the first time.
    remember->setVisible(PasswordBook::available());
    layout->addWidget(remember);
    layout->addWidget(buttons);
    field->setFocus();
}
