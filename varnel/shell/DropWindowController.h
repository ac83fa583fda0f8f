#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class QDragMoveEvent;
class QMimeData;

// The start window's content: a drop target for files and folders, with a chooser button.
class DropView : public QWidget {
    Q_OBJECT
public:
    explicit DropView(QWidget *parent = nullptr);

    std::function<void(const QStringList &)> onDrop;
    bool isTargeted() const { return isTargeted_; }

    // The local file locations a drag carries, in its order; remote URLs are left out.
    static QStringList urls(const QMimeData *mime);

public slots:
    void chooseFiles();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildLabels();
    void answerDrag(QDragMoveEvent *event);
    bool isTargeted_ = false;
};

// Owns the start window; created once and kept, so closing only hides it.
class DropWindowController : public QObject {
    Q_OBJECT
public:
    explicit DropWindowController(QObject *parent = nullptr);
    ~DropWindowController() override;

    QMainWindow *window() const { return window_; }
    DropView *view() const { return view_; }

    void showWindow();

private:
    QPointer<QMainWindow> window_;
    DropView *view_ = nullptr;
};
