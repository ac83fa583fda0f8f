#pragma once

#include <QString>

#include <cstddef>

// What is asked of the user: the chooser's message, confirmations, the password prompt.
namespace Texts {

QString chooserMessage(const QString &label);
// "从压缩包里删除 3 项？删除后不能恢复。"
QString deleteQuestion(std::size_t count);
// "「a.txt」改过了，要更新到压缩包里吗？"
QString updateQuestion(const QString &fileName);
// The password prompt's first line; after a rejected password it says so.
QString passwordMessage(bool afterWrongPassword);
// Asked once when quitting while work runs.
QString quitQuestion(int extractions, int compressions);

} // namespace Texts
