#include "ArchiveWindowController.h"

#include "ArchiveTreeModel.h"
#include "Formatting.h"
#include "ProgressSheet.h"
#include "Reveal.h"
#include "Widgets.h"
#include "Work.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QThreadPool>
#include <QTreeView>
#include <QVBoxLayout>

#include <filesystem>

using namespace kestrum;

namespace {

const QString kGeometryKey = QStringLiteral("ArchiveWindow/geometry");

class PasswordPrompt : public QDialog {
public:
    PasswordPrompt(const QString &fileName, QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("passwordPrompt"));
        setWindowTitle(QStringLiteral("Varnel"));
        auto *message = new QLabel(QStringLiteral("这个压缩包有密码"));
        styleLabel(message, 13, true, 0);
        auto *informative = new QLabel(fileName);
        field = new QLineEdit;
        field->setObjectName(QStringLiteral("passwordField"));
        field->setEchoMode(QLineEdit::Password);
        field->setFixedSize(240, 24);
        auto *buttons = new QDialogButtonBox;
        auto *open = buttons->addButton(QStringLiteral("打开"), QDialogButtonBox::AcceptRole);
        open->setObjectName(QStringLiteral("openButton"));
        open->setDefault(true);
        buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("cancelButton"));
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(message);
        layout->addWidget(informative);
        layout->addWidget(field);
        layout->addWidget(buttons);
        field->setFocus();
    }
    QLineEdit *field;
};

} // namespace

ArchiveWindowController::ArchiveWindowController(const QString &archivePath, QObject *parent)
    : QObject(parent), archiveURL_(archivePath)
{
    window_ = new QMainWindow;
    window_->setObjectName(QStringLiteral("archiveWindow"));
    window_->resize(760, 520);
    window_->setMinimumSize(560, 360);
    window_->setWindowTitle(Texts::fileName(archivePath));
    window_->setWindowFilePath(archivePath);
    window_->restoreGeometry(QSettings().value(kGeometryKey).toByteArray());
    window_->installEventFilter(this);

    model_ = new ArchiveTreeModel(this);
    buildLayout();
    reload();
}

ArchiveWindowController::~ArchiveWindowController()
{
    delete window_.data();
}

bool ArchiveWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Close) {
        QSettings().setValue(kGeometryKey, window_->saveGeometry());
        emit closing();
    }
    return QObject::eventFilter(watched, event);
}

void ArchiveWindowController::buildLayout()
{
    auto *container = new QWidget;
    auto *column = new QVBoxLayout(container);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    summaryLabel_ = new ElidedLabel;
    summaryLabel_->setObjectName(QStringLiteral("summaryLabel"));
    styleLabel(summaryLabel_, 12, false, 1);

    encodingPopUp_ = new QComboBox;
    encodingPopUp_->setObjectName(QStringLiteral("encodingPopUp"));
    encodingPopUp_->addItem(Texts::encodingItem(std::nullopt), QVariant());
    for (ArchiveTextEncoding e : ArchiveTextEncoding::allCases())
        encodingPopUp_->addItem(Texts::encodingItem(e), int(e.value()));
    encodingPopUp_->setCurrentIndex(0);
    encodingPopUp_->setToolTip(QStringLiteral("老的 Windows 压缩包不写编码标记，中文名可能要手动选 GBK"));
    connect(encodingPopUp_, &QComboBox::activated, this, &ArchiveWindowController::encodingChanged);

    auto *top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(summaryLabel_, 1);
    top->addStretch(0);
    top->addWidget(encodingPopUp_, 0, Qt::AlignVCenter);
    column->addLayout(top);

    outlineView_ = new QTreeView;
    outlineView_->setObjectName(QStringLiteral("outlineView"));
    outlineView_->setMinimumHeight(260);
    configureOutlineView();
    column->addWidget(outlineView_, 1);

    statusLabel_ = new ElidedLabel;
    statusLabel_->setObjectName(QStringLiteral("statusLabel"));
    styleLabel(statusLabel_, 11, false, 2);

    extractSelectedButton_ = new QPushButton(QStringLiteral("解压选中"));
    extractSelectedButton_->setObjectName(QStringLiteral("extractSelectedButton"));
    extractSelectedButton_->setEnabled(false);
    extractSelectedButton_->setAutoDefault(false);
    connect(extractSelectedButton_, &QPushButton::clicked, this, &ArchiveWindowController::extractSelected);

    auto *extractAllButton = new QPushButton(QStringLiteral("全部解压…"));
    extractAllButton->setObjectName(QStringLiteral("extractAllButton"));
    extractAllButton->setDefault(true);
    connect(extractAllButton, &QPushButton::clicked, this, &ArchiveWindowController::extractAll);

    auto *bottom = new QHBoxLayout;
    bottom->setSpacing(10);
    bottom->addWidget(statusLabel_, 1);
    bottom->addWidget(extractSelectedButton_);
    bottom->addWidget(extractAllButton);
    column->addLayout(bottom);

    window_->setCentralWidget(container);
}

void ArchiveWindowController::configureOutlineView()
{
    outlineView_->setModel(model_);
    outlineView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outlineView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    outlineView_->setAlternatingRowColors(true);
    outlineView_->setUniformRowHeights(true);
    outlineView_->setSortingEnabled(false);
    outlineView_->setExpandsOnDoubleClick(false);
    outlineView_->setIconSize(QSize(16, 16));
    outlineView_->setTextElideMode(Qt::ElideMiddle);
    outlineView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QHeaderView *header = outlineView_->header();
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(60);
    outlineView_->setColumnWidth(ArchiveTreeModel::NameColumn, 380);
    outlineView_->setColumnWidth(ArchiveTreeModel::SizeColumn, 90);
    outlineView_->setColumnWidth(ArchiveTreeModel::DateColumn, 140);
    header->setSectionResizeMode(ArchiveTreeModel::NameColumn, QHeaderView::Interactive);
    connect(outlineView_, &QTreeView::doubleClicked, this, &ArchiveWindowController::toggleExpansion);
    connect(outlineView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { extractSelectedButton_->setEnabled(outlineView_->selectionModel()->hasSelection()); });
    // The name column keeps at least 180 pixels when the user narrows it.
    connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
        if (section == ArchiveTreeModel::NameColumn && size < 180)
            outlineView_->setColumnWidth(section, 180);
    });
}

void ArchiveWindowController::reload()
{
    statusLabel_->setText(QStringLiteral("正在读取…"));
    const std::string path = Work::nativePath(archiveURL_);
    const auto passphrase = passphrase_;
    const auto encoding = forcedEncoding_;
    const quint64 generation = ++generation_;
    QPointer<ArchiveWindowController> self(this);
    QThreadPool::globalInstance()->start([=] {
        auto outcome = std::make_shared<Outcome>(ArchiveError::cancelled());
        try {
            *outcome = ArchiveReader(path, passphrase).list(encoding);
        } catch (const ArchiveError &e) {
            *outcome = e;
        }
        Work::onGuiThread([self, outcome, generation] {
            if (self && generation == self->generation_)
                self->apply(*outcome);
        });
    });
}

void ArchiveWindowController::apply(const Outcome &outcome)
{
    if (const auto *error = std::get_if<ArchiveError>(&outcome)) {
        if (error->kind() == ArchiveError::Kind::needsPassword) {
            askPassword([this](std::optional<QString> password) {
                if (!password) {
                    if (window_)
                        window_->close();
                    return;
                }
                passphrase_ = password->toStdString();
                reload();
            });
        } else {
            summaryLabel_->setText(QString());
            statusLabel_->setText(QString());
            showFailure(QString::fromStdString(error->errorDescription()));
        }
        emit listingApplied();
        return;
    }
    listing_ = std::get<ArchiveListing>(outcome);
    model_->setRoot(ArchiveTree::build(listing_->entries));
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex index = model_->index(row, 0);
        if (model_->node(index)->isDirectory())
            outlineView_->expand(index);
    }
    summaryLabel_->setText(Texts::summary(*listing_));
    statusLabel_->setText(Texts::status(*listing_, forcedEncoding_));
    extractSelectedButton_->setEnabled(outlineView_->selectionModel()->hasSelection());
    emit listingApplied();
}

void ArchiveWindowController::askPassword(std::function<void(std::optional<QString>)> answer)
{
    if (!window_)
        return;
    auto *prompt = new PasswordPrompt(Texts::fileName(archiveURL_), window_);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(Qt::WindowModal);
    QPointer<ArchiveWindowController> self(this);
    connect(prompt, &QDialog::finished, this, [self, prompt, answer = std::move(answer)](int result) {
        const QString text = prompt->field->text();
        if (!self)
            return;
        answer(result == QDialog::Accepted && !text.isEmpty() ? std::optional<QString>(text) : std::nullopt);
    });
    prompt->open();
    prompt->field->setFocus();
}

void ArchiveWindowController::showFailure(const QString &description)
{
    if (!window_)
        return;
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Varnel"), Texts::failureTitle(archiveURL_),
                                  QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("failureAlert"));
    alert->setInformativeText(description);
    alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void ArchiveWindowController::encodingChanged()
{
    const QVariant value = encodingPopUp_->currentData();
    forcedEncoding_.reset();
    if (value.isValid())
        forcedEncoding_ = ArchiveTextEncoding(static_cast<ArchiveTextEncoding::Case>(value.toInt()));
    reload();
}

void ArchiveWindowController::toggleExpansion(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    const QModelIndex first = index.siblingAtColumn(0);
    if (!model_->node(first)->isDirectory())
        return;
    outlineView_->setExpanded(first, !outlineView_->isExpanded(first));
}

void ArchiveWindowController::extractAll()
{
    run(std::nullopt, QStringLiteral("全部解压"));
}

void ArchiveWindowController::extractSelected()
{
    PathSet paths;
    for (const QModelIndex &row : outlineView_->selectionModel()->selectedRows())
        paths.merge(model_->node(row)->allPaths());
    if (paths.empty())
        return;
    const QString label = Texts::selectionLabel(paths.size());
    run(std::move(paths), label);
}

void ArchiveWindowController::run(const std::optional<PathSet> &selection, const QString &label)
{
    if (!window_)
        return;
    auto *chooser = new QFileDialog(window_);
    chooser->setObjectName(QStringLiteral("folderChooser"));
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setLabelText(QFileDialog::Accept, QStringLiteral("解压到这里"));
    // Qt's chooser has no message line; its title carries the message.
    chooser->setWindowTitle(Texts::chooserMessage(label));
    chooser->setDirectory(QFileInfo(archiveURL_).absolutePath());
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setWindowModality(Qt::WindowModal);
    QPointer<ArchiveWindowController> self(this);
    connect(chooser, &QFileDialog::fileSelected, this, [self, selection](const QString &folder) {
        if (self)
            self->performExtraction(folder, selection);
    });
    chooser->open();
}

void ArchiveWindowController::performExtraction(const QString &folder, const std::optional<PathSet> &selection)
{
    if (!window_)
        return;
    const auto [destination, created] = Work::reserveDirectory(Format::baseName(archiveURL_), folder);
    auto sheet = std::make_shared<ProgressSheet>(Texts::extractingTitle(archiveURL_));
    sheet->begin(window_);

    const std::string path = Work::nativePath(archiveURL_);
    const std::string target = Work::nativePath(destination);
    const auto passphrase = passphrase_;
    // The listing shown is handed over, so the archive is read once, in its encoding.
    const std::shared_ptr<const ArchiveListing> listing = listing_ ? std::make_shared<const ArchiveListing>(*listing_) : nullptr;
    QPointer<ArchiveWindowController> self(this);
    QThreadPool::globalInstance()->start([=, destination = destination, created = created] {
        std::optional<ArchiveError> error;
        std::optional<QString> fileSystemError;
        try {
            const auto onProgress = [sheet](const ArchiveReader::Progress &p) {
                return Work::report(sheet, p.totalBytes >= 1 ? double(p.completedBytes) / double(p.totalBytes) : 0.0, p.currentPath);
            };
            ArchiveReader(path, passphrase).extract(target, {selection, std::nullopt, listing, onProgress});
        } catch (const ArchiveError &e) {
            error = e;
        } catch (const std::filesystem::filesystem_error &e) {
            fileSystemError = QString::fromLocal8Bit(e.what());
        }
        Work::onGuiThread([=] {
            sheet->end();
            if (!error && !fileSystemError) {
                Reveal::reveal(destination);
                if (self)
                    emit self->extractionFinished(true);
                return;
            }
            if (created)
                Work::removeQuietly(destination);
            if (!self)
                return;
            if (error && error->kind() == ArchiveError::Kind::needsPassword) {
                // Zip names stay readable when the data is encrypted, so the listing never asked:
                // ask now and run the same request again.
                self->askPassword([self, folder, selection](std::optional<QString> password) {
                    if (!password) {
                        emit self->extractionFinished(false);
                        return;
                    }
                    self->passphrase_ = password->toStdString();
                    self->performExtraction(folder, selection);
                });
                return;
            }
            if (!error || error->kind() != ArchiveError::Kind::cancelled)
                self->showFailure(error ? QString::fromStdString(error->errorDescription()) : *fileSystemError);
            emit self->extractionFinished(false);
        });
    });
}
