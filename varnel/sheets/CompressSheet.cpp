/*
 * Runs the dialog that gathers the settings of a new archive, then a save dialog for its place.
 * The constructor builds a window without a parent, begin() attaches and shows it, and changes to
 * the controls pass through slots that keep the notes and the enabled fields in step with the
 * format. confirm() reads the settings, closes the window and opens the save dialog; onConfirm
 * gets the result once a file is chosen. Cancelling either dialog calls nothing back.
 */
#include "sheets/CompressSheet.h"

#include "texts/CompressionTexts.h"
#include "widgets/Widgets.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

using kestrum::ArchiveFormat;

namespace {
// The sheet has no close button; Escape still answers "取消".
class SheetWindow : public QDialog {
public:
    explicit SheetWindow(CompressSheet *owner)
        : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), owner_(owner)
    {
    }
    // cancel() ends the dialog with done(), not reject(), which would come back here without end.
    void reject() override { owner_->cancel(); }

private:
    CompressSheet *owner_;
};

// The row has no parent until the caller's layout takes it. The fixed label width lines up the
// controls of the rows.
QWidget *labeled(const QString &title, QWidget *control)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto *label = new QLabel(title);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedWidth(60);
    styleLabel(label, 0, false, 1);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addWidget(control, 1, Qt::AlignVCenter);
    return row;
}
} // namespace

CompressSheet::CompressSheet(QStringList sources, QObject *parent) : QObject(parent), sources_(std::move(sources))
{
    window_ = new SheetWindow(this);
    window_->setObjectName(QStringLiteral("compressSheet"));
    window_->setFixedSize(420, 320);
    buildLayout();
}

CompressSheet::~CompressSheet()
{
    // After begin() the parent owns the window and may have destroyed it already; the QPointer is
    // then null and the delete does nothing.
    delete window_.data();
}

void CompressSheet::buildLayout()
{
    auto *column = new QVBoxLayout(window_);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);

    auto *title = new ElidedLabel(Texts::compressSheetTitle(sources_));
    title->setObjectName(QStringLiteral("titleLabel"));
    styleLabel(title, 14, true, 0);
    column->addWidget(title);

    formatPopUp_ = new QComboBox;
    formatPopUp_->setObjectName(QStringLiteral("formatPopUp"));
    // Each item carries the enum's number as data, which selectedFormat() turns back into a
    // format, so the shown text plays no part in the choice.
    for (ArchiveFormat f : ArchiveFormat::allCases())
        formatPopUp_->addItem(QString::fromUtf8(f.rawValue().data(), qsizetype(f.rawValue().size())), int(f.value()));
    formatPopUp_->setCurrentIndex(0);
    // Connected after the items are in: filling the box changes its index, and formatChanged()
    // uses fields that do not exist yet.
    connect(formatPopUp_, &QComboBox::currentIndexChanged, this, &CompressSheet::formatChanged);
    column->addWidget(labeled(QStringLiteral("格式"), formatPopUp_));

    levelSlider_ = new QSlider(Qt::Horizontal);
    levelSlider_->setObjectName(QStringLiteral("levelSlider"));
    levelSlider_->setRange(0, 9);
    levelSlider_->setSingleStep(1);
    levelSlider_->setPageStep(1);
    levelSlider_->setTickInterval(1);
    levelSlider_->setTickPosition(QSlider::TicksBelow);
    levelSlider_->setValue(6);
    connect(levelSlider_, &QSlider::valueChanged, this, &CompressSheet::levelChanged);
    column->addWidget(labeled(QStringLiteral("压缩率"), levelSlider_));

    levelLabel_ = new QLabel;
    levelLabel_->setObjectName(QStringLiteral("levelLabel"));
    styleLabel(levelLabel_, 11, false, 1);
    column->addWidget(levelLabel_);

    passwordField_ = new QLineEdit;
    passwordField_->setObjectName(QStringLiteral("passwordField"));
    passwordField_->setEchoMode(QLineEdit::Password);
    passwordField_->setPlaceholderText(QStringLiteral("留空表示不加密"));
    column->addWidget(labeled(QStringLiteral("密码"), passwordField_));

    passwordNote_ = new QLabel;
    passwordNote_->setObjectName(QStringLiteral("passwordNote"));
    styleLabel(passwordNote_, 11, false, 2);
    column->addWidget(passwordNote_);

    volumeField_ = new QLineEdit;
    volumeField_->setObjectName(QStringLiteral("volumeField"));
    volumeField_->setPlaceholderText(QStringLiteral("留空表示不分卷，例如 100M"));
    connect(volumeField_, &QLineEdit::textChanged, this, &CompressSheet::volumeChanged);
    column->addWidget(labeled(QStringLiteral("分卷大小"), volumeField_));

    volumeNote_ = new QLabel;
    volumeNote_->setObjectName(QStringLiteral("volumeNote"));
    styleLabel(volumeNote_, 11, false, 2);
    column->addWidget(volumeNote_);

    auto *cancelButton = new QPushButton(QStringLiteral("取消"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setAutoDefault(false);
    connect(cancelButton, &QPushButton::clicked, this, &CompressSheet::cancel);
    auto *confirmButton = new QPushButton(QStringLiteral("压缩…"));
    confirmButton->setObjectName(QStringLiteral("confirmButton"));
    confirmButton->setDefault(true);
    connect(confirmButton, &QPushButton::clicked, this, &CompressSheet::confirm);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    buttons->addWidget(confirmButton);
    column->addLayout(buttons);

    // The signals for the starting values went unheard, so both slots run once here, when the
    // widgets they touch exist.
    levelChanged();
    formatChanged();
}

ArchiveFormat CompressSheet::selectedFormat() const
{
    const QVariant value = formatPopUp_->currentData();
    return value.isValid() ? ArchiveFormat(static_cast<ArchiveFormat::Case>(value.toInt())) : ArchiveFormat::zip;
}

void CompressSheet::begin(QWidget *parent)
{
    // The flags are passed again because setParent() without them would turn the dialog into a
    // plain child widget inside the parent.
    window_->setParent(parent, window_->windowFlags());
    window_->setWindowModality(Qt::WindowModal);
    window_->open();
}

void CompressSheet::levelChanged()
{
    levelLabel_->setText(Texts::levelDescription(levelSlider_->value()));
}

void CompressSheet::formatChanged()
{
    const ArchiveFormat f = selectedFormat();
    passwordField_->setEnabled(f.supportsPassword());
    // confirm() reads the field without asking the format, so text typed for another format must
    // not stay behind.
    if (!f.supportsPassword())
        passwordField_->clear();
    passwordNote_->setText(Texts::passwordNote(f));
    // Volumes are offered where 7-Zip and others join them again: 7z and zip.
    const bool splits = f == ArchiveFormat::zip || f == ArchiveFormat::sevenZip;
    volumeField_->setEnabled(splits);
    if (!splits)
        volumeField_->clear();
    // Called directly because clear() signals nothing when the field was already empty, and the
    // note also depends on the format.
    volumeChanged();
}

void CompressSheet::volumeChanged()
{
    volumeNote_->setText(Texts::volumeNote(selectedFormat(), volumeField_->text()));
}

void CompressSheet::cancel()
{
    if (window_)
        window_->done(QDialog::Rejected);
}

void CompressSheet::confirm()
{
    // Does nothing unless the sheet is open on a parent, so a second call after the window has
    // closed opens no second save dialog.
    if (!window_ || !window_->parentWidget() || !window_->isVisible())
        return;
    QWidget *parent = window_->parentWidget();
    const ArchiveFormat format = selectedFormat();
    const int level = levelSlider_->value();
    const QString text = passwordField_->text();
    const std::optional<std::string> password = text.isEmpty() ? std::nullopt : std::optional(text.toStdString());
    std::optional<std::int64_t> volumeSize;
    // Blanks alone count as empty and leave volumeSize unset, which gives one file; other text has
    // to parse.
    if (!volumeField_->text().trimmed().isEmpty()) {
        volumeSize = kestrum::ArchiveWriter::parseVolumeSize(volumeField_->text().toStdString());
        // The note under the field already says how to write a size; nothing goes on until it reads.
        if (!volumeSize) {
            volumeField_->setFocus();
            volumeField_->selectAll();
            return;
        }
    }

    // Parented to the sheet's parent, as the sheet's own window is hidden before this one opens.
    auto *panel = new QFileDialog(parent);
    panel->setObjectName(QStringLiteral("savePanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    // The folder is that of the first source, so sources_ must not be empty.
    panel->setDirectory(QFileInfo(sources_.front()).absolutePath());
    panel->selectFile(Texts::proposedArchiveName(sources_, format));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    QPointer<CompressSheet> self(this);
    // The save dialog can outlive the sheet object, hence the weak pointer; the settings are
    // copied, so they are those of the moment of confirming.
    connect(panel, &QFileDialog::fileSelected, parent, [self, format, level, password, volumeSize](const QString &destination) {
        if (self && self->onConfirm && !destination.isEmpty())
            self->onConfirm(destination, kestrum::ArchiveWriter::Options{format, level, password}, volumeSize);
    });
    // Closed first so that two window-modal dialogs are not open on the same parent.
    window_->done(QDialog::Accepted);
    panel->open();
}
