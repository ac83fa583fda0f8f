#pragma once

#include <QLabel>

// A one-line label that truncates its text in the middle when it does not fit.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateElided();
    QString full_;
};

// The palette's secondary and tertiary text colours; a label's font at a pixel size (0 keeps it).
QColor secondaryTextColor(const QWidget *widget);
QColor tertiaryTextColor(const QWidget *widget);
void styleLabel(QLabel *label, int pixelSize, bool semibold, int tone /*0 normal, 1 secondary, 2 tertiary*/);

class QMessageBox;
// Gives an alert's texts room, so a long path does not wrap over many short lines, and shows
// them as plain text: they carry names from archives and file systems, never markup.
void widenAlert(QMessageBox *alert);

// `text` as a tooltip shows it: Qt takes anything that looks like markup as rich text.
QString plainToolTip(const QString &text);
