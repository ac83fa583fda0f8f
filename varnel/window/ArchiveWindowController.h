#pragma once

#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveError.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveTree.h>

#include "texts/AlertTexts.h"

#include <QObject>
#include <QPointer>

#include <QMainWindow>

#include <atomic>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <variant>

class ArchiveTreeModel;
class ElidedLabel;
class MemberTreeView;
class MemberWorkspace;
class ProgressSheet;
class QAction;
class QComboBox;
class QFileSystemWatcher;
class QLineEdit;
class QMimeData;
#include <QModelIndex>
class QPushButton;
class QTimer;
class QToolButton;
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

    QLineEdit *filterField() const { return filterField_; }
    // The private folder members are taken out to (empty before the first one).
    QString workspaceFolder() const;

    // The alert "打不开 " (or "解压失败：") + file name with the error's text, as a sheet on the window.
    void showFailure(const QString &description, Texts::Failed what = Texts::Failed::opening);

    // Extracts the rows (folders with everything below) to a fresh private folder and answers
    // drag data listing them as file URLs; null when extraction failed (the alert is shown).
    // Runs on the GUI thread: a drag needs its files before it starts.
    QMimeData *dragData(const QModelIndexList &rows);

public slots:
    void encodingChanged();
    void toggleExpansion(const QModelIndex &index);
    void extractAll();
    void extractSelected();
    // A file row: extracts that member to the private folder and opens it with the desktop's
    // application; a folder row toggles.
    void openMember(const QModelIndex &index);
    // Return in the tree: nothing selected extracts all; a selected folder row opens or closes,
    // a selected file row opens the member.
    void activateDefault();
    // Return in the filter box: the first row whose name matches becomes the current one.
    void goToFirstMatch();
    // Reads every member through with the progress sheet, then says "压缩包完好：N 个文件" or
    // names the first damaged member, in an alert on the window.
    void testArchive();
    // "属性": format, sizes, ratio, members, encryption, volumes and comment in a window-modal box.
    void showProperties();
    // Changing the archive in place; each does nothing when the format is read-only.
    void addFiles();
    void addFolder();
    // Asks "从压缩包里删除 N 项？删除后不能恢复。" first.
    void deleteSelected();
    // F2: the name of the current row becomes editable in place.
    void renameCurrent();
    void newFolder();
    // `sources` from disk go into `folder` of the archive ("" for the top).
    void addInto(const QStringList &sources, const std::string &folder);
    bool isEditable() const { return editable_; }

signals:
    // After each listing outcome has been applied (a tree, a failure, or a password prompt).
    void listingApplied();
    // After an extraction has ended and its result was revealed or cleaned up.
    void extractionFinished(bool succeeded);
    // After a test has ended and its result was shown (false also for a stop or a refused password).
    void testFinished(bool passed);
    // The window is about to close.
    void closing();
    // After a member was taken out and handed to the opener (or failed to be).
    void memberOpened(bool succeeded);
    // After a change to the archive has ended and the tree shows it (or it failed).
    void archiveChanged(bool succeeded);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Listed {
        kestrum::ArchiveListing listing;
        kestrum::ArchiveNode::Ptr tree;
        // The format can be changed in place (zip, tar family; not a split set).
        bool editable = false;
    };
    struct Failed {
        kestrum::ArchiveError error;
        int cause = 0;
        bool hadPassword = false;
    };
    using Outcome = std::variant<Listed, Failed>;

    // Each group is defined in the file named after it (ArchiveWindowController.cpp: layout and view).
    void buildLayout();
    void configureOutlineView();
    QModelIndex indexForPath(const std::string &path) const;
    void applyFilter();
    void expandTopFolders();

    // ArchiveWindowListing.cpp
    void reload();
    void apply(const Outcome &outcome);

    // ArchiveWindowPasswords.cpp
    // Asks for the password; `answer` gets the typed text, or nothing for "取消" or an empty field.
    // After a rejected password the prompt says so.
    // `action` names what the password is for on the prompt's button: "打开", "解压", "测试".
    void askPassword(bool afterWrongPassword, std::function<void(std::optional<QString>)> answer,
                     const QString &action = QStringLiteral("打开"));
    // A reader's prompt for work off the GUI thread: the reading waits while the window asks (the
    // book first, as askPassword does), `sheet` hidden meanwhile; an answer becomes the window's
    // password. None once the window is gone.
    kestrum::ArchiveReader::PasswordPrompt promptOffGuiThread(const QString &action, std::shared_ptr<ProgressSheet> sheet);
    // A reader of this window's archive with its password and that prompt, made on the GUI thread
    // for work off it.
    kestrum::ArchiveReader promptingReader(const QString &action, std::shared_ptr<ProgressSheet> sheet);
    // Asks for the password and runs `retry` with it, or `giveUp` after "取消".
    void retryWithPassword(bool afterWrongPassword, const QString &action, std::function<void()> retry, std::function<void()> giveUp);
    // Checks the password book's entries against the archive, then answers the one that opens it.
    void tryPasswordBook(const QStringList &candidates, std::function<void(std::optional<QString>)> done);

    // ArchiveWindowAlerts.cpp
    // An alert on the window with "好": information when `good`, else a warning.
    void showNotice(const QString &title, const QString &description, bool good);

    // ArchiveWindowExtraction.cpp
    void run(const std::optional<kestrum::PathSet> &selection, const QString &label);
    // `skipped`: damaged members the user chose to leave out ("保留其余文件"), said at the end.
    void performExtraction(const QString &folder, const std::optional<kestrum::PathSet> &selection,
                           const std::vector<std::string> &skipped = {});
    // A member's data is damaged: the alert names it and offers to extract the rest.
    void showDamagedMember(const QString &description, std::function<void()> keepTheRest);

    // ArchiveWindowMemberOpening.cpp
    // The desktop has no program for a member: says so and offers to extract it somewhere.
    void offerExtractionOf(const std::string &member, const QString &name);
    void watchOpenedCopy(const QString &copy, const std::string &member);
    void openedCopyChanged(const QString &copy);

    // ArchiveWindowEditing.cpp
    // The "添加" button and the actions that change the archive, all disabled until a listing allows them.
    QToolButton *buildEditActions();
    // Drops, the tree's own menu and in-place renaming.
    void attachEditing(MemberTreeView *view);
    void setEditable(bool editable);
    void applyChanges(std::vector<kestrum::ArchiveEditor::Change> changes, kestrum::ArchiveEditor::Collision onCollision);
    // The folder the current (selected) row is or lies in; "" for the top.
    std::string currentFolder() const;
    void keepViewForReload();

    // ArchiveWindowTesting.cpp
    void showTestResult(const QString &title, const QString &description, bool passed);

    QString archiveURL_;
    QPointer<QMainWindow> window_;
    QTreeView *outlineView_ = nullptr;
    ArchiveTreeModel *model_ = nullptr;
    ElidedLabel *summaryLabel_ = nullptr;
    ElidedLabel *commentLabel_ = nullptr;
    QComboBox *encodingPopUp_ = nullptr;
    QPushButton *extractSelectedButton_ = nullptr;
    ElidedLabel *statusLabel_ = nullptr;
    QLineEdit *filterField_ = nullptr;
    QTimer *filterTimer_ = nullptr;
    std::unique_ptr<MemberWorkspace> workspace_;
    std::optional<kestrum::ArchiveListing> listing_;
    std::optional<std::string> passphrase_;
    std::optional<kestrum::ArchiveTextEncoding> forcedEncoding_;
    // The listing itself asked for the password: the names are encrypted too.
    bool listingNeededPassword_ = false;
    bool passwordBookTried_ = false;
    bool editable_ = false;
    // A reload after a change keeps the tree as it was: open folders, selection, current row.
    struct KeptView {
        std::vector<std::string> expanded;
        std::vector<std::string> selected;
        std::string current;
    };
    std::optional<KeptView> keptView_;
    QList<QAction *> editActions_;
    // Members opened for viewing, by their private copy: the member and the copy's last mtime.
    struct OpenedCopy {
        std::string member;
        qint64 modified = 0;
    };
    std::map<QString, OpenedCopy> openedCopies_;
    QFileSystemWatcher *copyWatcher_ = nullptr;
    // Tells a stale listing from the current one when several are in flight.
    quint64 generation_ = 0;
    // Set to stop the listing in flight (read by its worker).
    std::shared_ptr<std::atomic<bool>> listingStop_;
};
