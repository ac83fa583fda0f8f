#pragma once

#include <QObject>

class QAction;
class QMainWindow;
class QMenu;
struct LaunchRequest;

// The application's menus and the handling of launch requests, first or forwarded.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject *parent = nullptr);
    ~AppDelegate() override;

    // Start-up: handles the launch's own request, then shows the drop window if nothing is
    // visible (and the request was not an in-place extraction, which works unseen).
    void applicationDidFinishLaunching(const LaunchRequest &request);
    // A request from a later launch, or the first one's.
    void handle(const LaunchRequest &request);
    // Gives a top-level window the menu bar.
    void installMenus(QMainWindow *window);

public slots:
    void showAbout();
    void openArchive();
    void compressFiles();
    void testArchive();
    void showProperties();
    // Into the archive in front, at its current folder.
    void addFiles();
    void addFolder();
    // "密码本…": the remembered passwords, masked, each one deletable.
    void showPasswordBook();
    // Rebuilds "最近打开" from the remembered list.
    void fillRecentMenu();
    void hideAll();
    void closeWindow();
    void selectAll();
    void copy();
    // Ctrl+Q: asks once when work is running; quitting cancels it and removes its partial output.
    void quit();
    // The question of quit(): true to go on quitting (the work is then already cancelled and
    // cleaned up), false for "取消" (the work goes on).
    bool confirmQuit();
    void updateEditItems();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAction *action(const QString &text, const QKeySequence &key, void (AppDelegate::*slot)());
    QList<QAction *> appMenu_, fileMenu_, editMenu_;
    QMenu *recentMenu_ = nullptr;
};
