#include "shell/WindowPlacement.h"

#include <algorithm>

QPoint cascadedPosition(QPoint centred, const std::vector<QPoint> &taken, const QRect &area, const QSize &size)
{
    // Each window that already sits there pushes the new one down and right by a title bar,
    // back to the top left of the area when it would leave the screen.
    constexpr int step = 28;
    QPoint at = centred;
    for (std::size_t tries = 0; tries <= taken.size(); ++tries) {
        const bool occupied = std::any_of(taken.begin(), taken.end(),
                                          [&](const QPoint &p) { return (p - at).manhattanLength() < step / 2; });
        if (!occupied)
            return at;
        at += QPoint(step, step);
        if (at.x() + size.width() > area.right() || at.y() + size.height() > area.bottom())
            at = area.topLeft() + QPoint(step, step) * int(tries % 4);
    }
    return at;
}
