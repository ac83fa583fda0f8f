#pragma once

#include "TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

inline QString qs(const std::filesystem::path &p)
{
    return QString::fromStdString(p.string());
}

// The modal widget on top, if it is a T (window-modal sheets count).
template <typename T>
T *activeModal()
{
    return qobject_cast<T *>(QApplication::activeModalWidget());
}

// How many whileModal pollers are still running: a test waits for none before the next one
// starts, or a leftover poller answers the next test's dialog.
inline int &activePollers()
{
    static int count = 0;
    return count;
}

// Answers a blocking dialog: calls `fn` on the modal T every 20 ms until it is gone, since
// a single shot can land before the dialog is ready and leave it open.
template <typename T>
void whileModal(std::function<void(T *)> fn, int timeoutMs = 5000)
{
    ++activePollers();
    auto *timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    auto seen = std::make_shared<bool>(false);
    clock->start();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [=] {
        if (T *w = activeModal<T>()) {
            *seen = true;
            fn(w);
            return;
        }
        if (*seen || clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            --activePollers();
        }
        if (clock->elapsed() > timeoutMs)
            if (QWidget *m = QApplication::activeModalWidget())
                m->close();
    });
    timer->start();
}

// Closes every top-level window so each test ends with none left.
inline void closeAllTopLevels()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        w->close();
    QApplication::processEvents();
}
