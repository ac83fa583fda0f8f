#pragma once

#include <kestrum/ArchiveTree.h>

#include <QString>

#include <cstddef>

// The member tree's cells and tooltips, and the selection's button.
namespace Texts {

QString nameCell(const kestrum::ArchiveNode &node);
QString sizeCell(const kestrum::ArchiveNode &node);
QString dateCell(const kestrum::ArchiveNode &node);
// A folder's size cell while filtering: "3 个匹配".
QString matchCount(int matches);
// A member whose name did not read (ArchiveEntry::nameRepaired): its tooltip.
QString repairedNameTooltip();
// A member's tooltip: full path, exact size in bytes, date, and whether it is encrypted.
QString memberToolTip(const kestrum::ArchiveNode &node);
QString selectionLabel(std::size_t memberCount);

} // namespace Texts
