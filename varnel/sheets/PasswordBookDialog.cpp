/*
 * Lists the book's passwords in masked form and deletes the chosen one. Each fill reads the book
 * afresh, and rows follow its order, so a row number is also an index into
 * PasswordBook::passwords().
 */
#include "sheets/PasswordBookDialog.h"

#include "platform/PasswordBook.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

PasswordBookDialog::PasswordBookDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("passwordBook"));
    setWindowTitle(QStringLiteral("密码本"));
    auto *note = new QLabel(PasswordBook::available() ? QStringLiteral("要密码时先试这些，新记住的在前。密码存在桌面的钥匙环里。")
                                                      : QStringLiteral("没有找到桌面的钥匙环服务，密码不会被记住。"));
    note->setWordWrap(true);
    auto *list = new QListWidget;
    list->setObjectName(QStringLiteral("passwordList"));
    const auto fill = [list] {
        list->clear();
        for (const QString &password : PasswordBook::passwords())
            list->addItem(PasswordBook::masked(password));
    };
    fill();
    auto *remove = new QPushButton(QStringLiteral("删除"));
    remove->setObjectName(QStringLiteral("deleteButton"));
    remove->setAutoDefault(false);
    // No row is current at first; clearing the list later reports row -1, which disables the
    // button again until a row becomes current.
    remove->setEnabled(false);
    connect(list, &QListWidget::currentRowChanged, remove, [remove](int row) { remove->setEnabled(row >= 0); });
    connect(remove, &QPushButton::clicked, list, [list, fill] {
        const int row = list->currentRow();
        const QStringList passwords = PasswordBook::passwords();
        // The row shows only the mask, so the text to forget is looked up by position; with three
        // entries and row 1, the second goes and two rows are filled in.
        if (row >= 0 && row < passwords.size())
            PasswordBook::forget(passwords[row]);
        fill();
    });
    auto *close = new QPushButton(QStringLiteral("关闭"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(remove);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto *column = new QVBoxLayout(this);
    column->addWidget(note);
    column->addWidget(list);
    column->addLayout(buttons);
    resize(360, 300);
}
