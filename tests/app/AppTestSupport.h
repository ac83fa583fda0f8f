#pragma once

#include "platform/PasswordBook.h"
#include "TestSupport.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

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

// The whileModal pollers still running: stopModalPollers() ends them all, so none is left to
// answer the next test's dialog.
inline QList<QPointer<QTimer>> &modalPollers()
{
    static QList<QPointer<QTimer>> pollers;
    return pollers;
}

inline int activePollers()
{
    int count = 0;
    for (const QPointer<QTimer> &t : modalPollers())
        count += !t.isNull();
    return count;
}

inline void stopModalPollers()
{
    for (const QPointer<QTimer> &t : std::exchange(modalPollers(), {}))
        delete t.data();
}

// Answers blocking dialogs: calls `fn` on the modal T every 20 ms, on every T that appears, until
// `done` holds (when given), stopModalPollers() is called or `timeoutMs` passes. A dialog that
// is gone does not end it: on a busy machine a second one (an alert after a question) may
// show up many ticks later. Past the timeout, a modal still open when none was ever answered
// is closed, so a test fails instead of hanging.
template <typename T>
void whileModal(std::function<void(T *)> fn, int timeoutMs = 5000, std::function<bool()> done = {})
{
    auto *timer = new QTimer;
    modalPollers().append(timer);
    auto clock = std::make_shared<QElapsedTimer>();
    auto answered = std::make_shared<bool>(false);
    clock->start();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [=] {
        const bool timedOut = clock->elapsed() > timeoutMs;
        if ((done && done()) || timedOut) {
            timer->stop();
            timer->deleteLater();
            if (timedOut && !*answered)
                if (QWidget *m = QApplication::activeModalWidget())
                    m->close();
            return;
        }
        if (T *w = activeModal<T>()) {
            *answered = true;
            fn(w);
        }
    });
    timer->start();
}

// A keyring for tests: no desktop service is reached, and what was stored can be looked at.
struct FakeKeyring : PasswordStore {
    struct State {
        bool available = true;
        QStringList passwords;
        int saves = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    bool available() override { return state->available; }
    QStringList load() override { return state->passwords; }
    void save(const QStringList &passwords) override
    {
        state->passwords = passwords;
        ++state->saves;
    }
    // Installs a fresh one as the password book's store and answers its state.
    static std::shared_ptr<State> install(bool available = true, QStringList passwords = {})
    {
        auto keyring = std::make_unique<FakeKeyring>();
        keyring->state->available = available;
        keyring->state->passwords = std::move(passwords);
        auto state = keyring->state;
        PasswordBook::setStore(std::move(keyring));
        return state;
    }
};

// Settings (window geometry, sort order, recent archives, the unwrap box) go to a folder of
// this process alone, so neither the user's nor another test run's choices leak in.
inline void isolateSettings()
{
    static QTemporaryDir folder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
}

// Closes every top-level window so each test ends with none left.
inline void closeAllTopLevels()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        w->close();
    QApplication::processEvents();
}
