/*
 * Gives background operations their thread pool, carries their progress to the GUI thread and
 * keeps a registry of running work. An operation calls begin(), reports through its sheet while it
 * runs, and calls finish() with its token; what is still registered at shutdown is cancelled and
 * its output removed by abandonAll().
 */
#include "shell/Work.h"

#include "sheets/ProgressSheet.h"

#include <QDeadlineTimer>
#include <QThreadPool>

#include <map>

namespace Work {

QThreadPool &pool()
{
    // Never destroyed: a task stuck in libarchive is abandoned at exit, not waited for.
    static QThreadPool *instance = new QThreadPool;
    return *instance;
}

bool report(const std::shared_ptr<ProgressSheet> &sheet, double fraction, const std::string &currentPath, std::int64_t bytes)
{
    const QString current = QString::fromStdString(currentPath);
    // The lambda holds its own reference to the sheet, which therefore lives until the posted call
    // has run.
    onGuiThread([sheet, fraction, current, bytes] {
        sheet->setFraction(fraction, bytes);
        if (!sheet->isCancelled)
            sheet->setDetail(current);
    });
    return !sheet->isCancelled;
}

bool reportBytes(const std::shared_ptr<ProgressSheet> &sheet, std::int64_t completed, std::int64_t total,
                 const std::string &currentPath)
{
    // 50 of 200 bytes gives 0.25; a total of 0 gives 0.0 with -1 for unknown bytes, which also
    // avoids dividing by zero.
    return report(sheet, total > 0 ? double(completed) / double(total) : 0.0, currentPath, total > 0 ? completed : -1);
}

namespace {
std::map<quint64, Running> &registry()
{
    static std::map<quint64, Running> running;
    return running;
}
} // namespace

quint64 begin(Running running)
{
    // Tokens start at 1 and are not reused after finish().
    static quint64 next = 0;
    registry().emplace(++next, std::move(running));
    return next;
}

void finish(quint64 token)
{
    // Erasing an unknown token does nothing, so a finish() arriving after abandonAll() cleared the
    // registry is harmless.
    registry().erase(token);
}

int runningCount(Kind kind)
{
    int n = 0;
    for (const auto &[token, r] : registry())
        n += r.kind == kind ? 1 : 0;
    return n;
}

void abandonAll(int waitMs)
{
    for (auto &[token, r] : registry())
        if (r.cancel)
            *r.cancel = true;
    // Cancelled workers post their own clean-up; let those run while the loop still turns.
    const QDeadlineTimer deadline(waitMs);
    while (!registry().empty() && !deadline.hasExpired()) {
        // Waits in slices of at most 20 ms, so that posted calls, which may include finish(), get
        // to run between them.
        pool().waitForDone(20);
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    for (auto &[token, r] : registry())
        if (!r.output.isEmpty())
            removeQuietly(r.output);
    registry().clear();
}

} // namespace Work
