#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;

// Asks for an archive's password: the file's name, a masked field with "显示密码", and
// "记住这个密码" where a keyring can keep it. `action` names the accepting button ("打开",
// "解压", "测试", "修改"); after a rejected password the message says so.
class PasswordPrompt : public QDialog {
public:
    PasswordPrompt(const QString &fileName, bool afterWrongPassword, const QString &action, QWidget *parent);

    QLineEdit *field = nullptr;
    QCheckBox *remember = nullptr;
};
