#pragma once

#include <kestrum/ArchiveWriter.h>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

class ElidedLabel;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

// Collects format, level and password for a new archive, then its location through a save
// dialog on the same window, and hands them to onConfirm. Writes nothing itself.
class CompressSheet : public QObject {
    Q_OBJECT
public:
    // `volumeSize`: cut the archive into volumes of this many bytes; nothing for one file.
    using ConfirmHandler = std::function<void(const QString &destination, const kestrum::ArchiveWriter::Options &options,
                                              std::optional<std::int64_t> volumeSize)>;

    explicit CompressSheet(QStringList sources, QObject *parent = nullptr);
    ~CompressSheet() override;

    const QStringList &sources() const { return sources_; }
    QDialog *window() const { return window_; }
    QComboBox *formatPopUp() const { return formatPopUp_; }
    QSlider *levelSlider() const { return levelSlider_; }
    QLabel *levelLabel() const { return levelLabel_; }
    QLineEdit *passwordField() const { return passwordField_; }
    QLabel *passwordNote() const { return passwordNote_; }
    QLineEdit *volumeField() const { return volumeField_; }
    QLabel *volumeNote() const { return volumeNote_; }
    ConfirmHandler onConfirm;

    // Shows the sheet window-modal on `parent`.
    void begin(QWidget *parent);

public slots:
    void formatChanged();
    void levelChanged();
    void volumeChanged();
    void confirm();
    void cancel();

private:
    void buildLayout();
    kestrum::ArchiveFormat selectedFormat() const;

    QStringList sources_;
    QPointer<QDialog> window_;
    QComboBox *formatPopUp_ = nullptr;
    QSlider *levelSlider_ = nullptr;
    QLabel *levelLabel_ = nullptr;
    QLineEdit *passwordField_ = nullptr;
    QLabel *passwordNote_ = nullptr;
    QLineEdit *volumeField_ = nullptr;
    QLabel *volumeNote_ = nullptr;
};
