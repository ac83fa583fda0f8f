#pragma once

#include <kestrum/ArchiveEntry.h>

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

// What the archive window says about the archive as a whole: its summary, status and comment
// lines, the encoding pop-up's item and the "属性" window.
namespace Texts {

QString summary(const kestrum::ArchiveListing &listing);
QString status(const kestrum::ArchiveListing &listing, const std::optional<kestrum::ArchiveTextEncoding> &forced);
// The archive comment on one line after "注释：", or empty when it holds no visible text.
QString commentLine(const std::string &comment);
// The whole comment as plain text with its own line breaks, controls dropped.
QString commentText(const std::string &comment);
// The note for the status line about names that did not read ("有 N 个名字解不出来，已用替代字符";
// empty when there are none).
QString repairedNamesNote(std::size_t count);
QString encodingItem(const std::optional<kestrum::ArchiveTextEncoding> &encoding);
// The rows of the "属性" window: label and value, in order. `diskBytes` is the size of every
// volume together, `namesEncrypted` whether the listing itself needed the password.
struct PropertyRow {
    QString label;
    QString value;
    friend bool operator==(const PropertyRow &, const PropertyRow &) = default;
};
QList<PropertyRow> properties(const kestrum::ArchiveListing &listing, std::int64_t diskBytes, int volumes, bool namesEncrypted);

} // namespace Texts
