/*
 * Provides a label that shortens its text to fit, and helpers for label styles, alerts and
 * tooltips. The label keeps the whole text in full_, while the QLabel base holds only the
 * shortened form. Setting the text and resizing both lead to updateElided, which derives the shown
 * text and the tooltip from full_ again.
 */
#include "widgets/Widgets.h"

#include <QFontMetrics>
#include <QMessageBox>
#include <QResizeEvent>
#include <QTextDocument>

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent)
{
    // Its texts carry member and file names, which are never markup.
    setTextFormat(Qt::PlainText);
    setText(text);
    // Lets a layout size the label regardless of its text width, so a long name cannot force the
    // window wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString &text)
{
    full_ = text;
    setToolTip(QString());
    updateElided();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    // Measures full_ and not the shown text; otherwise a label once shortened would go on asking
    // for the shortened width.
    return {fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateElided();
}

void ElidedLabel::updateElided()
{
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
    // The base version is named on purpose: the class's own setText would overwrite full_ with the
    // shortened text and call back into this method without end.
    QLabel::setText(shown);
    // The whole text stays reachable when it had to be shortened.
    setToolTip(shown != full_ ? plainToolTip(full_) : QString());
}

QColor secondaryTextColor(const QWidget *widget)
{
    return widget->palette().color(QPalette::PlaceholderText);
}

QColor tertiaryTextColor(const QWidget *widget)
{
    QColor c = widget->palette().color(QPalette::PlaceholderText);
    const QColor base = widget->palette().color(QPalette::Window);
    // Halfway between the placeholder and window colours, channel by channel; alpha is not carried
    // over, so the result is opaque.
    return QColor::fromRgbF((c.redF() + base.redF()) / 2, (c.greenF() + base.greenF()) / 2, (c.blueF() + base.blueF()) / 2);
}

void styleLabel(QLabel *label, int pixelSize, bool semibold, int tone)
{
    QFont font = label->font();
    if (pixelSize > 0)
        font.setPixelSize(pixelSize);
    if (semibold)
        font.setWeight(QFont::DemiBold);
    label->setFont(font);
    if (tone) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, tone == 1 ? secondaryTextColor(label) : tertiaryTextColor(label));
        label->setPalette(p);
    }
}

void widenAlert(QMessageBox *alert)
{
    alert->setTextFormat(Qt::PlainText);
    // These are the object names Qt gives its own labels. The informative label exists only once
    // an informative text has been set, so set the texts before calling this.
    for (const char *name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (auto *label = alert->findChild<QLabel *>(QLatin1String(name))) {
            label->setTextFormat(Qt::PlainText);
            label->setMinimumWidth(420);
        }
}

QString plainToolTip(const QString &text)
{
    // Escapes markup and lets long lines wrap. Empty text is passed through, because an empty
    // tooltip means none at all.
    return text.isEmpty() ? text : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}
