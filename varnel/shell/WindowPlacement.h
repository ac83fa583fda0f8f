#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <vector>

// Where a new window of `size` goes: `centred`, unless a window in `taken` sits there already.
QPoint cascadedPosition(QPoint centred, const std::vector<QPoint> &taken, const QRect &area, const QSize &size);
