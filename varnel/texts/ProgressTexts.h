#pragma once

#include <QString>

#include <cstdint>

// The progress sheet: its title per operation and its numbers.
namespace Texts {

QString extractingTitle(const QString &archivePath);
QString testingTitle(const QString &archivePath);
QString compressingTitle(const QString &destinationPath);
// "42%", then after the first second "42% · 85.3 MB/秒 · 还剩约 12 秒" (speed only when `bytes`
// is known, i.e. not negative).
QString progressNumbers(double fraction, std::int64_t bytes, double elapsedSeconds);

} // namespace Texts
