/*
 * Words the questions and prompts put to the user; each text depends on its arguments alone.
 */
#include "texts/PromptTexts.h"

namespace Texts {

QString chooserMessage(const QString &label)
{
    return label + QStringLiteral("：选一个存放位置");
}

QString deleteQuestion(std::size_t count)
{
    return QStringLiteral("从压缩包里删除 %1 项？删除后不能恢复。").arg(count);
}

QString updateQuestion(const QString &fileName)
{
    return QStringLiteral("「") + fileName + QStringLiteral("」改过了，要更新到压缩包里吗？");
}

QString passwordMessage(bool afterWrongPassword)
{
    return afterWrongPassword ? QStringLiteral("密码不对，再试一次") : QStringLiteral("这个压缩包有密码");
}

QString quitQuestion(int extractions, int compressions)
{
    if (extractions > 0 && compressions > 0)
        return QStringLiteral("正在解压和压缩，确定退出吗？");
    // The case of both kinds running has returned already. With no compressions the extraction
    // wording is used, whatever the other count is.
    return compressions > 0 ? QStringLiteral("正在压缩，确定退出吗？") : QStringLiteral("正在解压，确定退出吗？");
}

} // namespace Texts
