#pragma once

#include <kestrum/ArchiveWriter.h>

#include <QString>
#include <QStringList>

// The compress sheet's title, notes and proposed name.
namespace Texts {

QString compressSheetTitle(const QStringList &sources);
QString levelDescription(int level);
QString passwordNote(kestrum::ArchiveFormat format);
// Under the "分卷大小" field: empty for no volumes, the size understood, or how to write one.
QString volumeNote(kestrum::ArchiveFormat format, const QString &volumeSize);
QString proposedArchiveName(const QStringList &sources, kestrum::ArchiveFormat format);

} // namespace Texts
