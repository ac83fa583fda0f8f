/*
 * Shows the progress of a running operation in a window-modal panel and records a wish to stop.
 * begin() attaches the panel and starts the clock, setFraction() and setDetail() update it, and
 * end() hides it; the destructor removes it. cancel() only sets a flag that the operation has to
 * poll, so the panel stays until the operation ends. The widgets are held by QPointer because the
 * host window may be destroyed first.
 */
#include "sheets/ProgressSheet.h"

#include <QApplication>
#include <QThread>

#include <functional>

#include "texts/ProgressTexts.h"
#include "widgets/Widgets.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The window manager cannot close the panel, only the operation's end does; Escape asks the
// operation to stop, as "取消" does.
class Panel : public QDialog {
public:
    Panel() : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}
    std::function<void()> onEscape;
    // The base version is not called, as it would hide the panel while the operation still runs.
    void reject() override
    {
        if (onEscape)
            onEscape();
    }

protected:
    void closeEvent(QCloseEvent *event) override { event->ignore(); }
};
} // namespace

ProgressSheet::ProgressSheet(const QString &title)
{
    auto *panel = new Panel;
    panel_ = panel;
    panel->setObjectName(QStringLiteral("progressSheet"));
    panel->setFixedSize(420, 148);
    panel->onEscape = [this] { cancel(); };

    auto *titleLabel = new ElidedLabel(title);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    styleLabel(titleLabel, 13, true, 0);

    bar_ = new QProgressBar;
    // Steps of a tenth of a percent, matched by the factor in setFraction().
    bar_->setRange(0, 1000);
    bar_->setValue(0);
    bar_->setTextVisible(false);

    detailLabel_ = new ElidedLabel;
    detailLabel_->setObjectName(QStringLiteral("detailLabel"));
    styleLabel(detailLabel_, 11, false, 1);

    numbersLabel_ = new QLabel;
    numbersLabel_->setObjectName(QStringLiteral("numbersLabel"));
    styleLabel(numbersLabel_, 11, false, 1);

    auto *cancelButton = new QPushButton(QStringLiteral("取消"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setAutoDefault(false);
    QObject::connect(cancelButton, &QPushButton::clicked, panel, [this] { cancel(); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);

    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    column->addWidget(titleLabel);
    column->addWidget(bar_);
    column->addWidget(detailLabel_);
    column->addWidget(numbersLabel_);
    column->addLayout(buttons);
}

ProgressSheet::~ProgressSheet()
{
    // A pending timer can hold the last owner until the event dispatcher goes, after the
    // application: the process is ending and no widget may be touched any more.
    if (!qApp)
        return;
    // The last owner can be a worker's finished task: widgets go on the GUI thread only.
    if (QThread::currentThread() == qApp->thread())
        delete panel_.data();
    else if (panel_)
        panel_->deleteLater();
}

void ProgressSheet::begin(QWidget *window)
{
    host = window;
    if (!panel_ || !window)
        return;
    panel_->setParent(window, panel_->windowFlags());
    panel_->setWindowModality(Qt::WindowModal);
    // The clock starts even when the panel has stepped aside, so time spent hidden counts;
    // setVisible(true) shows the panel later.
    clock_.start();
    if (!steppedAside_)
        panel_->open();
}

void ProgressSheet::end()
{
    if (host && panel_)
        panel_->hide();
}

void ProgressSheet::setVisible(bool visible)
{
    // Recorded even before begin(), which then leaves the panel hidden.
    steppedAside_ = !visible;
    if (host && panel_)
        panel_->setVisible(visible);
}

void ProgressSheet::setFraction(double fraction, std::int64_t bytes)
{
    // NaN fails both comparisons and becomes 0. Adding 0.5 below rounds to the nearest step:
    // 0.4567 gives 457.
    const double clamped = fraction > 1.0 ? 1.0 : fraction > 0.0 ? fraction : 0.0;
    if (bar_)
        bar_->setValue(static_cast<int>(clamped * 1000.0 + 0.5));
    // Before begin() the clock is not valid and the numbers stay as they are.
    if (numbersLabel_ && clock_.isValid())
        numbersLabel_->setText(Texts::progressNumbers(clamped, bytes, clock_.elapsed() / 1000.0));
}

void ProgressSheet::setDetail(const QString &text)
{
    if (detailLabel_)
        detailLabel_->setText(text);
}

void ProgressSheet::cancel()
{
    isCancelled = true;
    // Shown until the next setDetail() replaces it.
    setDetail(QStringLiteral("正在取消…"));
}
