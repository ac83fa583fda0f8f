/*
 * Produces the progress sheet's titles and its line of numbers. Speed and remaining time are
 * averages over the whole run, computed from the totals passed in, so no earlier sample is
 * remembered.
 */
#include "texts/ProgressTexts.h"

#include "texts/Format.h"

#include <algorithm>

namespace Texts {

QString extractingTitle(const QString &archivePath)
{
    return QStringLiteral("正在解压 ") + fileName(archivePath);
}

QString testingTitle(const QString &archivePath)
{
    return QStringLiteral("正在测试 ") + fileName(archivePath);
}

QString compressingTitle(const QString &destinationPath)
{
    return QStringLiteral("正在压缩 ") + fileName(destinationPath);
}

QString progressNumbers(double fraction, std::int64_t bytes, double elapsedSeconds)
{
    // Every comparison with NaN is false, so a NaN fraction ends up as 0 as well.
    const double clamped = fraction > 1.0 ? 1.0 : fraction > 0.0 ? fraction : 0.0;
    // The cast truncates, so 0.999 shows 99% and not a premature 100%.
    QString text = QString::number(static_cast<int>(clamped * 100.0)) + QLatin1Char('%');
    // Early figures would swing wildly, and an elapsed time of 0 would divide by zero below.
    if (elapsedSeconds < 1.0)
        return text;
    const QString separator = QStringLiteral(" · ");
    if (bytes > 0)
        text += separator + Format::size(static_cast<std::int64_t>(double(bytes) / elapsedSeconds)) + QStringLiteral("/秒");
    // A fraction of 0 would divide by zero, and at 1 nothing is left. After 30 seconds at 0.25 the
    // estimate is 90 seconds, shown as 2 minutes.
    if (clamped > 0.0 && clamped < 1.0) {
        const double left = elapsedSeconds * (1.0 - clamped) / clamped;
        const auto seconds = static_cast<std::int64_t>(left + 0.5);
        QString when;
        if (seconds < 60)
            when = QString::number(std::max<std::int64_t>(seconds, 1)) + QStringLiteral(" 秒");
        else if (seconds < 3600)
            when = QString::number((seconds + 30) / 60) + QStringLiteral(" 分钟");
        else
            when = QString::number(seconds / 3600) + QStringLiteral(" 小时 ") + QString::number((seconds % 3600 + 30) / 60)
                   + QStringLiteral(" 分钟");
        text += separator + QStringLiteral("还剩约 ") + when;
    }
    return text;
}

} // namespace Texts
