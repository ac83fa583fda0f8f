#pragma once

#include <kestrum/ArchiveError.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveTree.h>

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class ArchiveTreeModel;
class ElidedLabel;
class QComboBox;
#include <QMainWindow>
class QModelIndex;
class QPushButton;
class QTreeView;

// One window per open archive: lists it off the GUI thread, shows the member tree, lets the
// user force a filename encoding or enter a password, and extracts all or a selection.
class ArchiveWindowController : public QObject {
    Q_OBJECT
public:
    explicit ArchiveWindowController(const QString &archivePath, QObject *parent = nullptr);
    ~ArchiveWindowController() override;

    QMainWindow *window() const { return window_; }
    const QString &archiveURL() const { return archiveURL_; }
    QTreeView *outlineView() const { return outlineView_; }
    ArchiveTreeModel *model() const { return model_; }
    const std::optional<kestrum::ArchiveListing> &listing() const { return listing_; }
    const std::optional<std::string> &passphrase() const { return passphrase_; }
    const std::optional<kestrum::ArchiveTextEncoding> &forcedEncoding() const { return forcedEncoding_; }

    // The alert "打不开 " + file name with the error's text, as a sheet on the window.
    void showFailure(const QString &description);

public slots:
    void encodingChanged();
    void toggleExpansion(const QModelIndex &index);
    void extractAll();
    void extractSelected();

signals:
    // After each listing outcome has been applied (a tree, a failure, or a password prompt).
    void listingApplied();
    // After an extraction has ended and its result was revealed or cleaned up.
    void extractionFinished(bool succeeded);
    // The window is about to close.
    void closing();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using Outcome = std::variant<kestrum::ArchiveListing, kestrum::ArchiveError>;

    void buildLayout();
    void configureOutlineView();
    void reload();
    void apply(const Outcome &outcome);
    // Asks for the password; `answer` gets the typed text, or nothing for "取消" or an empty field.
    void askPassword(std::function<void(std::optional<QString>)> answer);
    void run(const std::optional<kestrum::PathSet> &selection, const QString &label);
    void performExtraction(const QString &folder, const std::optional<kestrum::PathSet> &selection);

    QString archiveURL_;
    QPointer<QMainWindow> window_;
    QTreeView *outlineView_ = nullptr;
    ArchiveTreeModel *model_ = nullptr;
    ElidedLabel *summaryLabel_ = nullptr;
    QComboBox *encodingPopUp_ = nullptr;
    QPushButton *extractSelectedButton_ = nullptr;
    ElidedLabel *statusLabel_ = nullptr;
    std::optional<kestrum::ArchiveListing> listing_;
    std::optional<std::string> passphrase_;
    std::optional<kestrum::ArchiveTextEncoding> forcedEncoding_;
    // Tells a stale listing from the current one when several are in flight.
    quint64 generation_ = 0;
};
