/*
 * Paints the program's icons as vector shapes on a 16 by 16 grid and renders them at several pixel
 * sizes. The folder and file icons are built on the first call and then shared, while the archive
 * icon is painted on each call because its tint varies. QPixmap needs a running QGuiApplication,
 * so none of these may be called before it exists.
 */
#include "widgets/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace Icons {

namespace {
// Calls draw once per size with the painter scaled, so shapes are written in grid units whatever
// the pixel size. Passing an existing icon adds the pixmaps to it under another mode, which is how
// one icon gets both normal and selected forms.
template <typename Draw>
QIcon drawn(Draw draw, std::initializer_list<int> sizes, QIcon icon = {}, QIcon::Mode mode = QIcon::Normal)
{
    for (int size : sizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 16.0, size / 16.0);
        draw(p);
        icon.addPixmap(pixmap, mode);
    }
    return icon;
}
} // namespace

QIcon folder()
{
    const auto shape = [](const QColor &body, const QColor &tabColour) {
        // Captures by value because the returned painter function outlives the colour references
        // passed to shape.
        return [=](QPainter &p) {
            QPainterPath tab;
            tab.addRoundedRect(QRectF(1, 2.5, 6, 3), 1, 1);
            p.fillPath(tab, tabColour);
            // Filled after the tab so that it covers the tab's lower part, from 4 down to 5.5.
            QPainterPath front;
            front.addRoundedRect(QRectF(1, 4, 14, 10), 1.5, 1.5);
            p.fillPath(front, body);
        };
    };
    const QColor blue(0x3B, 0x8E, 0xEA);
    // A selected row is drawn in the highlight colour, which is blue too: the selected form is
    // white, or the folder would vanish into the row.
    static const QIcon icon = drawn(shape(QColor(0xFA, 0xFA, 0xFA), QColor(0xE0, 0xE0, 0xE0)), {16, 32, 64},
                                    drawn(shape(blue, blue.darker(115)), {16, 32, 64}), QIcon::Selected);
    return icon;
}

QIcon file()
{
    static const QIcon icon = drawn(
        [](QPainter &p) {
            QPainterPath page;
            page.moveTo(3.5, 1.5);
            page.lineTo(10, 1.5);
            page.lineTo(13, 4.5);
            page.lineTo(13, 14.5);
            page.lineTo(3.5, 14.5);
            page.closeSubpath();
            p.fillPath(page, QColor(0xFA, 0xFA, 0xFA));
            p.setPen(QPen(QColor(0x8A, 0x8A, 0x8A), 1));
            p.drawPath(page);
            // The outline already cuts the corner diagonally; these two lines complete the folded
            // triangle.
            p.drawLine(QPointF(10, 1.5), QPointF(10, 4.5));
            p.drawLine(QPointF(10, 4.5), QPointF(13, 4.5));
        },
        {16, 32, 64});
    return icon;
}

QIcon archive(const QColor &tint)
{
    return drawn(
        [tint](QPainter &p) {
            // The width is in grid units too: 0.6 comes to 1.65 pixels at size 44.
            p.setPen(QPen(tint, 0.6));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(2, 3, 12, 3), 0.8, 0.8);
            p.drawRoundedRect(QRectF(3, 6, 10, 7.5), 0.8, 0.8);
            p.drawLine(QPointF(6.5, 8.5), QPointF(9.5, 8.5));
        },
        {44, 88});
}

} // namespace Icons
