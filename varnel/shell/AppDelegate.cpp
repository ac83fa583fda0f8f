/*
 * Builds one set of menu actions, puts it on the bar of each window the coordinator creates, and
 * passes launch requests on to the coordinator. The actions belong to this object and are shared,
 * so enabling one or refilling the recent menu takes effect in all those windows at once. Commands
 * find their target when they are triggered: the active window for archive commands, the focused
 * widget for editing. Quitting goes through confirmQuit(), which ends running work before the
 * windows are closed.
 */
#include "shell/AppDelegate.h"

#include "platform/FileChooser.h"
#include "platform/NativePath.h"
#include "platform/PasswordBook.h"
#include "sheets/PasswordBookDialog.h"
#include "shell/AppCoordinator.h"
#include "shell/SingleInstance.h"
#include "shell/Work.h"
#include "texts/Format.h"
#include "texts/MenuTexts.h"
#include "texts/PromptTexts.h"
#include "window/ArchiveTreeModel.h"
#include "window/ArchiveWindowController.h"

#include <kestrum/Kestrum.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

AppDelegate::AppDelegate(QObject *parent) : QObject(parent)
{
    // A null entry in these lists becomes a separator when installMenus() fills a bar.
    appMenu_ = {action(QStringLiteral("关于 Varnel"), {}, &AppDelegate::showAbout),
                action(QStringLiteral("密码本…"), {}, &AppDelegate::showPasswordBook), nullptr,
                action(QStringLiteral("隐藏 Varnel"), QKeySequence(QStringLiteral("Ctrl+H")), &AppDelegate::hideAll),
                action(QStringLiteral("退出 Varnel"), QKeySequence(QStringLiteral("Ctrl+Q")), nullptr)};
    // back() relies on the quit item being last in the list. action() was given no slot for it, so
    // this is its only connection.
    connect(appMenu_.back(), &QAction::triggered, this, &AppDelegate::quit);
    // One menu for every window's bar, filled when it opens.
    recentMenu_ = new QMenu(QStringLiteral("最近打开"));
    recentMenu_->setObjectName(QStringLiteral("recentMenu"));
    connect(recentMenu_, &QMenu::aboutToShow, this, &AppDelegate::fillRecentMenu);
    fillRecentMenu();
    fileMenu_ = {action(QStringLiteral("打开压缩包…"), QKeySequence(QStringLiteral("Ctrl+O")), &AppDelegate::openArchive),
                 recentMenu_->menuAction(),
                 action(QStringLiteral("压缩文件…"), QKeySequence(QStringLiteral("Ctrl+N")), &AppDelegate::compressFiles),
                 action(QStringLiteral("添加文件…"), {}, &AppDelegate::addFiles),
                 action(QStringLiteral("添加文件夹…"), {}, &AppDelegate::addFolder),
                 action(QStringLiteral("测试压缩包"), QKeySequence(QStringLiteral("Ctrl+T")), &AppDelegate::testArchive),
                 action(QStringLiteral("属性"), QKeySequence(QStringLiteral("Ctrl+I")), &AppDelegate::showProperties),
                 nullptr,
                 action(QStringLiteral("关闭窗口"), QKeySequence(QStringLiteral("Ctrl+W")), &AppDelegate::closeWindow)};
    editMenu_ = {action(QStringLiteral("全选"), QKeySequence(QStringLiteral("Ctrl+A")), &AppDelegate::selectAll),
                 action(QStringLiteral("拷贝"), QKeySequence(QStringLiteral("Ctrl+C")), &AppDelegate::copy)};
    // Must be set before the first window is made: the coordinator calls it once per window, at
    // creation, and a window made earlier would get no menus.
    AppCoordinator::shared().decorateWindow = [this](QMainWindow *window) { installMenus(window); };
    // The edit items act on the focused field or list only; elsewhere they are off.
    connect(qApp, &QApplication::focusChanged, this, &AppDelegate::updateEditItems);
    updateEditItems();
    // A progress sheet blocks its window, and with it the menus' shortcuts: Ctrl+Q there would
    // be swallowed without this.
    qApp->installEventFilter(this);
}

AppDelegate::~AppDelegate()
{
    // A menu is a widget and cannot be this object's child.
    delete recentMenu_;
}

// Installed on the application, so it sees the events of other objects before they do; returning
// true swallows the key press. The progress sheet is recognised by its object name alone, so
// renaming it there without changing it here would lose Ctrl+Q.
bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // A key press also passes through here on its way to the QWindow, which is no widget. The
        // cast then gives null, and the event goes on until it arrives at a widget.
        auto *widget = qobject_cast<QWidget *>(watched);
        if (key->key() == Qt::Key_Q && key->modifiers() == Qt::ControlModifier && widget
            && widget->window()->objectName() == QLatin1String("progressSheet")) {
            quit();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The indexes follow the order in the constructor: 0 selects all, 1 copies. Without a focused
// widget both casts give null and both items go off.
void AppDelegate::updateEditItems()
{
    QWidget *focus = QApplication::focusWidget();
    auto *edit = qobject_cast<QLineEdit *>(focus);
    auto *view = qobject_cast<QAbstractItemView *>(focus);
    // A list that does not use extended selection leaves this off, as selecting everything would
    // not fit its mode.
    editMenu_[0]->setEnabled(edit || (view && view->selectionMode() == QAbstractItemView::ExtendedSelection));
    editMenu_[1]->setEnabled((edit && edit->echoMode() == QLineEdit::Normal) || (view && view->selectionModel()));
}

void AppDelegate::quit()
{
    // Comes before anything is closed, so declining leaves the windows and the running work as
    // they were.
    if (!confirmQuit())
        return;
    QApplication::closeAllWindows();
    QApplication::quit();
}

bool AppDelegate::confirmQuit()
{
    const int extractions = Work::runningCount(Work::Kind::extraction);
    const int compressions = Work::runningCount(Work::Kind::compression);
    // With 2 extractions and 1 compression running the sum is 3 and the user is asked; with both
    // counts at 0 quitting goes on without a question.
    if (extractions + compressions > 0) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Varnel"), Texts::quitQuestion(extractions, compressions),
                        QMessageBox::NoButton);
        ask.setObjectName(QStringLiteral("quitQuestion"));
        ask.setInformativeText(QStringLiteral("没做完的部分会被删掉。"));
        QPushButton *leave = ask.addButton(QStringLiteral("退出"), QMessageBox::AcceptRole);
        QPushButton *stay = ask.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
        // The default and the escape button are both the one that stays, so a stray Enter or
        // Escape does not throw away running work.
        ask.setDefaultButton(stay);
        ask.setEscapeButton(stay);
        ask.exec();
        // Comparing with leave, not with stay, makes every other way of ending the box count as
        // staying.
        if (ask.clickedButton() != leave)
            return false;
        // Cancel, let each worker answer and clean up, and remove what a stuck one left.
        Work::abandonAll(3000);
    }
    return true;
}

// The action is a child of this object, because a menu does not take ownership of an existing
// action added to it; one action can therefore sit in many bars. A null slot leaves the connection
// to the caller.
QAction *AppDelegate::action(const QString &text, const QKeySequence &key, void (AppDelegate::*slot)())
{
    auto *a = new QAction(text, this);
    a->setShortcut(key);
    if (slot)
        connect(a, &QAction::triggered, this, slot);
    return a;
}

void AppDelegate::installMenus(QMainWindow *window)
{
    // Linux has no global menu bar to share: every top-level window carries the same menus,
    // built from the same actions.
    QMenuBar *bar = window->menuBar();
    // Emptying the bar first lets a second call for the same window rebuild the menus instead of
    // adding them twice.
    bar->clear();
    const auto fill = [](QMenu *menu, const QList<QAction *> &actions) {
        for (QAction *a : actions) {
            if (a)
                menu->addAction(a);
            else
                menu->addSeparator();
        }
    };
    fill(bar->addMenu(QStringLiteral("&Varnel")), appMenu_);
    fill(bar->addMenu(QStringLiteral("文件(&F)")), fileMenu_);
    QMenu *edit = bar->addMenu(QStringLiteral("编辑(&E)"));
    fill(edit, editMenu_);
    // The focused widget's echo or selection mode may have changed since focusChanged last fired,
    // so the items are worked out again as the menu opens.
    connect(edit, &QMenu::aboutToShow, this, &AppDelegate::updateEditItems, Qt::UniqueConnection);
}

void AppDelegate::applicationDidFinishLaunching(const LaunchRequest &request)
{
    handle(request);
    // An extractHere request without paths does nothing in handle(), so it carries on to the check
    // below and gets the drop window instead of a launch with nothing to see.
    if (request.mode == LaunchRequest::extractHere && !request.paths.isEmpty())
        return;
    // An open request without files has already gone through reactivate(), which may have shown
    // the drop window; this check then finds it and does not ask again.
    bool anyVisible = false;
    for (QWidget *w : QApplication::topLevelWidgets())
        anyVisible = anyVisible || (w->isVisible() && w->isWindow());
    if (!anyVisible)
        AppCoordinator::shared().showDropWindow();
}

void AppDelegate::handle(const LaunchRequest &request)
{
    QStringList paths;
    // Paths travel as bytes, since Linux file names need not be valid UTF-8, and become strings
    // only here.
    for (const QByteArray &p : request.paths)
        paths << NativePath::decode(p);
    AppCoordinator &coordinator = AppCoordinator::shared();
    switch (request.mode) {
    case LaunchRequest::extractHere:
        if (!paths.isEmpty())
            coordinator.extractInPlace(paths);
        break;
    case LaunchRequest::compress:
        // Without this guard an empty request would still bring up the drop window and a compress
        // sheet with no sources.
        if (!paths.isEmpty())
            coordinator.compress(paths);
        break;
    case LaunchRequest::open:
        if (!paths.isEmpty()) {
            coordinator.handle(paths);
        } else {
            // A launch without files while running: the user reactivating Varnel.
            coordinator.reactivate();
        }
        break;
    }
}

void AppDelegate::showAbout()
{
    QMessageBox about(QMessageBox::NoIcon, QStringLiteral("Varnel"), QStringLiteral("Varnel"), QMessageBox::Ok);
    about.setObjectName(QStringLiteral("aboutBox"));
    about.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    about.setInformativeText(Texts::aboutText(QString::fromStdString(kestrum::Kestrum::libarchiveVersion())));
    about.exec();
}

void AppDelegate::openArchive()
{
    // Goes to open() and not handle(), so a chosen file with an unknown extension is still tried
    // as an archive instead of being offered for compression.
    for (const QString &path : FileChooser::files(QStringLiteral("打开压缩包")))
        AppCoordinator::shared().open(path);
}

void AppDelegate::compressFiles()
{
    const QStringList chosen = FileChooser::filesAndFolders(QStringLiteral("压缩文件"));
    if (!chosen.isEmpty())
        AppCoordinator::shared().compress(chosen);
}

void AppDelegate::testArchive()
{
    // The archive in front, or one chosen now.
    AppCoordinator &coordinator = AppCoordinator::shared();
    // Gives null when no window is active or the active one is not an archive's, such as the drop
    // window; the file chooser then takes over.
    if (ArchiveWindowController *front = coordinator.archiveWindowOf(QApplication::activeWindow())) {
        front->testArchive();
        return;
    }
    for (const QString &path : FileChooser::files(QStringLiteral("测试压缩包")))
        coordinator.test(path);
}

void AppDelegate::showPasswordBook()
{
    PasswordBookDialog book(QApplication::activeWindow());
    book.exec();
}

void AppDelegate::addFiles()
{
    // Unlike testArchive() there is no fallback: without an archive window in front the command
    // does nothing. addFolder() and showProperties() behave the same way.
    if (ArchiveWindowController *front = AppCoordinator::shared().archiveWindowOf(QApplication::activeWindow()))
        front->addFiles();
}

void AppDelegate::addFolder()
{
    if (ArchiveWindowController *front = AppCoordinator::shared().archiveWindowOf(QApplication::activeWindow()))
        front->addFolder();
}

void AppDelegate::showProperties()
{
    if (ArchiveWindowController *front = AppCoordinator::shared().archiveWindowOf(QApplication::activeWindow()))
        front->showProperties();
}

void AppDelegate::fillRecentMenu()
{
    // Deletes the items of the previous filling, which the menu owns, and their connections with
    // them, so refilling at each opening does not pile them up.
    recentMenu_->clear();
    const QStringList recent = Work::recentArchives();
    for (const QString &path : recent) {
        QAction *item = recentMenu_->addAction(NativePath::display(Texts::fileName(path)));
        item->setToolTip(NativePath::display(path));
        item->setData(path);
        // The lambda keeps its own copy of the full path, because the label holds only the file
        // name in display form and could not be used to open the archive.
        connect(item, &QAction::triggered, this, [path] { AppCoordinator::shared().open(path); });
    }
    if (!recent.isEmpty())
        recentMenu_->addSeparator();
    QAction *clear = recentMenu_->addAction(QStringLiteral("清除最近打开"));
    clear->setObjectName(QStringLiteral("clearRecent"));
    clear->setEnabled(!recent.isEmpty());
    // Only the stored list is cleared here; the menu catches up when it is next opened and
    // refilled.
    connect(clear, &QAction::triggered, this, [] { Work::clearRecentArchives(); });
}

// The counterpart of AppCoordinator::reactivate(): minimised windows still count as visible, which
// is how they are found again later. Hidden windows are skipped so that they do not appear in the
// task bar.
void AppDelegate::hideAll()
{
    // There is no "hide application" on Linux desktops; minimising every window comes closest.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow())
            w->showMinimized();
}

void AppDelegate::closeWindow()
{
    if (QWidget *w = QApplication::activeWindow())
        w->close();
}

void AppDelegate::selectAll()
{
    QWidget *focus = QApplication::focusWidget();
    if (auto *edit = qobject_cast<QLineEdit *>(focus))
        edit->selectAll();
    else if (auto *view = qobject_cast<QAbstractItemView *>(focus))
        view->selectAll();
}

void AppDelegate::copy()
{
    QWidget *focus = QApplication::focusWidget();
    if (auto *edit = qobject_cast<QLineEdit *>(focus)) {
        edit->copy(); // a password field refuses by itself
    } else if (auto *view = qobject_cast<QAbstractItemView *>(focus)) {
        QStringList names;
        // Works by rows, so a member shown in several columns is listed once. Two selected members
        // become two lines of text, with no newline after the last.
        for (const QModelIndex &row : view->selectionModel()->selectedRows())
            names << row.data(ArchiveTreeModel::PathRole).toString();
        // An empty selection leaves the clipboard's present contents alone.
        if (!names.isEmpty())
            QApplication::clipboard()->setText(names.join(QLatin1Char('\n')));
    }
}
