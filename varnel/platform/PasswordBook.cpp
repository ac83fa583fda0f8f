/*
 * Keeps the remembered passwords in one keyring entry and tries a list of candidates against an
 * archive. The PasswordBook functions share one process-wide store, a KeyringStore unless
 * setStore() has put another in place; a change loads the whole list, edits it and saves it back.
 * Keyring calls run a nested event loop, so other events can be handled before they return.
 * firstThatOpens() does not touch the store: its caller hands it the candidates.
 */
#include "platform/PasswordBook.h"

#include "shell/Work.h"

#include <kestrum/ArchiveReader.h>

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

const QString kService = QStringLiteral("Varnel");
const QString kKey = QStringLiteral("password-book");

// One keyring entry holds the whole list as JSON. QtKeychain answers asynchronously; the book
// is small and read rarely, so each call waits for its job (bounded, in case no service ever
// answers on the session bus).
class KeyringStore : public PasswordStore {
public:
    bool available() override
    {
        // The keyring is asked once and the answer kept; after that only load() asks again and can
        // change it.
        if (!known_)
            read();
        return available_;
    }
    QStringList load() override
    {
        read();
        return cached_;
    }
    void save(const QStringList &passwords) override
    {
        if (!available())
            return;
        auto *job = new QKeychain::WritePasswordJob(kService);
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        job->setKey(kKey);
        job->setBinaryData(QJsonDocument(QJsonArray::fromStringList(passwords)).toJson(QJsonDocument::Compact));
        wait(job);
        if (job->error() == QKeychain::NoError)
            cached_ = passwords;
    }

private:
    void read()
    {
        auto *job = new QKeychain::ReadPasswordJob(kService);
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        job->setKey(kKey);
        wait(job);
        known_ = true;
        switch (job->error()) {
        case QKeychain::NoError: {
            available_ = true;
            cached_.clear();
            // Data that is not a JSON array gives an empty list here, and entries that are not
            // strings or are empty are dropped.
            for (const QJsonValue &v : QJsonDocument::fromJson(job->binaryData()).array())
                if (v.isString() && !v.toString().isEmpty())
                    cached_ << v.toString();
            break;
        }
        case QKeychain::EntryNotFound:
            available_ = true;
            cached_.clear();
            break;
        default:
            available_ = false;
            cached_.clear();
        }
    }
    static void wait(QKeychain::Job *job)
    {
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        job->start();
        // Clicks and keys wait until the loop ends, so the user cannot start a second keyring call
        // while this one is pending.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }

    bool known_ = false;
    bool available_ = false;
    QStringList cached_;
};

std::unique_ptr<PasswordStore> &storage()
{
    static std::unique_ptr<PasswordStore> store;
    if (!store)
        store = std::make_unique<KeyringStore>();
    return store;
}

} // namespace

namespace PasswordBook {

void setStore(std::unique_ptr<PasswordStore> store)
{
    storage() = std::move(store);
}

bool available()
{
    return storage()->available();
}

QStringList passwords()
{
    return available() ? storage()->load() : QStringList();
}

void remember(const QString &password)
{
    if (password.isEmpty() || !available())
        return;
    QStringList list = storage()->load();
    // Removing first keeps the password from appearing twice: with [a, b, c], remembering b gives
    // [b, a, c].
    list.removeAll(password);
    list.prepend(password);
    storage()->save(list);
}

void forget(const QString &password)
{
    if (!available())
        return;
    QStringList list = storage()->load();
    if (list.removeAll(password) > 0)
        storage()->save(list);
}

std::optional<QString> firstThatOpens(const QString &archive, const QStringList &candidates, const std::atomic<bool> &stop)
{
    if (candidates.isEmpty())
        return std::nullopt;
    // A 7z key takes a large part of a second to derive: every candidate at once, and the
    // earliest in the book's order that opens wins.
    const int count = int(candidates.size());
    std::atomic<int> next{0};
    std::atomic<int> best{count};
    const auto stopped = [&] { return stop.load(); };
    const auto work = [&] {
        // Indices are handed out in rising order, and best == count means nothing has opened yet.
        // With four candidates, if 2 opens first, a worker that draws 3 stops, while one still
        // busy with 1 finishes and may lower best to 1.
        for (int i = next++; i < count; i = next++) {
            if (stop || i > best)
                return;
            try {
                if (kestrum::ArchiveReader(Work::nativePath(archive), candidates[i].toStdString()).acceptsPassword(stopped)) {
                    int seen = best.load();
                    while (i < seen && !best.compare_exchange_weak(seen, i)) {
                    }
                }
            } catch (const kestrum::ArchiveError &) {
                return; // a stop, or the file cannot be read: the prompt will say what is wrong
            }
        }
    };
    // hardware_concurrency() may be 0, hence the floor of one; the calling thread is one of the
    // workers, so the pool starts one fewer.
    const int threads = std::max(1, std::min<int>(count, int(std::thread::hardware_concurrency())));
    std::vector<std::jthread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    // Destroying the jthreads joins them; best is final only after that.
    pool.clear();
    if (stop || best >= count)
        return std::nullopt;
    return candidates[best];
}

QString masked(const QString &password)
{
    // Code points are counted, so a character stored as a surrogate pair is one. The dots stop at
    // 12 but the number does not: 20 characters give 12 dots and 20.
    const int length = int(password.toUcs4().size());
    return QString(std::min(length, 12), QChar(0x25CF)) + QStringLiteral("（%1 位）").arg(length);
}

} // namespace PasswordBook
