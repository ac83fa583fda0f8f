#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

// What one launch asks for: a mode and absolute file paths as bytes (names that are not
// UTF-8 survive; Qt would decode argv as UTF-8 and lose them).
struct LaunchRequest {
    enum Mode : quint8 { open, extractHere, compress };
    Mode mode = open;
    QList<QByteArray> paths;
    // --help or --version: answered by this process alone, never handed over.
    enum class Info { none, help, version };
    Info info = Info::none;

    // Parses `varnel [--extract-here | --compress] [--] FILE…`, resolving relative paths in
    // this process. Returns nothing, with a message, on a usage error.
    static std::optional<LaunchRequest> parse(int argc, char **argv, QString *error);
    // The command line's synopsis, ASCII only, as --help prints it.
    static const char *usage();
};

// One Varnel per user. A later launch hands its request to the running one over a per-user
// local socket and exits; the first launch becomes the primary and serves later requests.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Forwarding { forwarded, noInstance, failed };
    // Hands `request` to a running instance. noInstance: this process is to become the
    // primary (the start-up lock stays held until it listens). Needs no QCoreApplication.
    static Forwarding forwardToRunningInstance(const LaunchRequest &request);

    // Starts serving; call after forwardToRunningInstance answered false, with the application
    // object alive. `onRequest` runs on the GUI thread.
    explicit SingleInstance(std::function<void(const LaunchRequest &)> onRequest, QObject *parent = nullptr);
    ~SingleInstance() override;
    bool isListening() const;
    // Closes the socket and removes its file; later launches become primaries themselves.
    void stopListening();

    static QString socketPath();

private:
    void accept();
    std::function<void(const LaunchRequest &)> onRequest_;
    QLocalServer *server_ = nullptr;
};
