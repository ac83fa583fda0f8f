#pragma once

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <memory>

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include "widgets/Widgets.h"

// The panel over a window while a long archive operation runs: title, bar, detail line and
// "取消". Held by the operation's blocks (shared_ptr); it only records a cancel request.
class ProgressSheet {
public:
    explicit ProgressSheet(const QString &title);
    ~ProgressSheet();
    ProgressSheet(const ProgressSheet &) = delete;
    ProgressSheet &operator=(const ProgressSheet &) = delete;

    QPointer<QWidget> host;
    // Written on the GUI thread by the button, read by the worker's progress callback.
    std::atomic<bool> isCancelled{false};

    // Shows the panel window-modal on `window`, which becomes the host.
    void begin(QWidget *window);
    // Removes the panel from its host, if the host still exists.
    void end();
    // Out of the way while a question is asked over the same window (also when begin comes
    // meanwhile), and back after.
    void setVisible(bool visible);
    // The bar's value for a fraction, clamped to [0, 1]; with the bytes done, the numbers line
    // (percent, speed, time left) once a second has passed.
    void setFraction(double fraction, std::int64_t bytes = -1);
    void setDetail(const QString &text);
    void cancel();

private:
    QPointer<QDialog> panel_;
    // Children of the panel: gone with it when the host window is destroyed.
    QPointer<QProgressBar> bar_;
    QPointer<ElidedLabel> detailLabel_;
    QPointer<QLabel> numbersLabel_;
    QElapsedTimer clock_;
    bool steppedAside_ = false;
};
