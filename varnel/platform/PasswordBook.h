#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

// Where remembered passwords live. The real one is the desktop's keyring (Secret Service or
// KWallet through QtKeychain, never a plain file); tests put one of their own in its place.
class PasswordStore {
public:
    virtual ~PasswordStore() = default;
    // False without a keyring service: then nothing is offered and nothing is stored.
    virtual bool available() = 0;
    virtual QStringList load() = 0;
    virtual void save(const QStringList &passwords) = 0;
};

// The "密码本": passwords the user asked to remember, newest first, tried before the prompt.
namespace PasswordBook {

// Replaces the store (tests); none restores the keyring.
void setStore(std::unique_ptr<PasswordStore> store);
bool available();
QStringList passwords();
// Moves `password` to the front (adding it when new).
void remember(const QString &password);
void forget(const QString &password);

// The newest remembered password that opens `archive` (ArchiveReader::acceptsPassword), the
// candidates checked on every core at once; none when none does or `stop` was set. Any thread.
std::optional<QString> firstThatOpens(const QString &archive, const QStringList &candidates, const std::atomic<bool> &stop);

// "●●●●●●（6 位）": how the book's window shows an entry.
QString masked(const QString &password);

} // namespace PasswordBook
