#pragma once

#include <QDialog>

// "密码本…": the remembered passwords, masked, newest first, each one deletable; without a
// keyring service it says that nothing is remembered.
class PasswordBookDialog : public QDialog {
public:
    explicit PasswordBookDialog(QWidget *parent = nullptr);
};
