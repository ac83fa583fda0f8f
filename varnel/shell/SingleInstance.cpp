/*
 * Parses a launch's command line and either hands it to a running process over a local socket or
 * lets this process become the one that listens. The start-up lock is taken before the connection
 * attempt. If nobody answers, it stays held until the SingleInstance constructor has tried to
 * listen; otherwise it is released once the exchange ends. The listening side checks the peer's
 * user id, reads a request, acknowledges it with one byte and passes it to the callback.
 */
#include "shell/SingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint32 kMagic = 0x56524e4c; // "VRNL"

// The start-up lock: only one launch at a time runs the connect-or-listen sequence, so two
// launches cannot both become primaries. The kernel drops it when the holder dies.
class StartupLock {
public:
    // Blocks until the current holder lets go. When the lock file cannot be opened, fd_ stays -1
    // and the launch goes on without a lock.
    StartupLock()
    {
        const QByteArray path = QFile::encodeName(SingleInstance::socketPath() + QStringLiteral(".lock"));
        fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    // Closing the only descriptor releases the flock; the lock file itself stays on disk for the
    // next launch.
    ~StartupLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    StartupLock(const StartupLock &) = delete;
    StartupLock &operator=(const StartupLock &) = delete;

private:
    int fd_ = -1;
};

// Holds the lock beyond forwardToRunningInstance, which takes it, so that the SingleInstance
// constructor can release it later.
std::unique_ptr<StartupLock> &heldLock()
{
    static std::unique_ptr<StartupLock> lock;
    return lock;
}

// A running instance may have another working directory, so "a.zip" typed in /home/u must travel
// as "/home/u/a.zip". If getcwd fails, the path stays relative.
QByteArray absolute(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    // With a null buffer getcwd allocates the result itself, hence the free below.
    char *cwd = ::getcwd(nullptr, 0);
    QByteArray result = cwd ? QByteArray(cwd) + '/' + path : path;
    ::free(cwd);
    return result;
}

} // namespace

// Options and files may be mixed until "--", after which the rest are files: "--compress a -- -b"
// gives compress with the paths a and -b.
std::optional<LaunchRequest> LaunchRequest::parse(int argc, char **argv, QString *error)
{
    LaunchRequest request;
    bool onlyFiles = false;
    int modes = 0;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (!onlyFiles && arg == "--") {
            onlyFiles = true;
        } else if (!onlyFiles && arg == "--extract-here") {
            request.mode = extractHere;
            ++modes;
        } else if (!onlyFiles && arg == "--compress") {
            request.mode = compress;
            ++modes;
        } else if (!onlyFiles && (arg == "--help" || arg == "-h")) {
            // Returns at once, so whatever follows --help is not checked; --version keeps parsing,
            // and a bad option after it is still an error.
            request.info = Info::help;
            return request;
        } else if (!onlyFiles && arg == "--version") {
            request.info = Info::version;
        } else if (!onlyFiles && arg.startsWith("-") && arg.size() > 1) {
            // The size test lets a lone "-" through as a file name.
            if (error)
                *error = QStringLiteral("unknown option: ") + QString::fromLocal8Bit(arg);
            return std::nullopt;
        } else {
            request.paths << absolute(arg);
        }
    }
    if (modes > 1) {
        if (error)
            *error = QStringLiteral("--extract-here and --compress exclude each other");
        return std::nullopt;
    }
    return request;
}

const char *LaunchRequest::usage()
{
    return "usage: varnel [--extract-here | --compress] [--] [FILE...]\n"
           "       varnel --install-file-manager-actions | --remove-file-manager-actions\n"
           "       varnel --help | --version\n"
           "Opens archives in a window and offers to compress any other file. --extract-here\n"
           "extracts each archive beside itself without a window; --compress asks how to pack\n"
           "the files. A later launch hands its files to the Varnel already running.\n";
}

QString SingleInstance::socketPath()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists()) {
        dir = QDir::tempPath() + QStringLiteral("/runtime-") + QString::number(::getuid());
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return dir + QStringLiteral("/varnel-") + QString::number(::getuid()) + QStringLiteral(".sock");
}

SingleInstance::Forwarding SingleInstance::forwardToRunningInstance(const LaunchRequest &request)
{
    // Taken before connecting: a launch that waited here finds the earlier one already listening.
    // Don't call this again while the lock is held; flock would then wait on this process's own
    // descriptor.
    heldLock() = std::make_unique<StartupLock>();
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // Returns without releasing the lock, since this process is now expected to listen.
    if (!socket.waitForConnected(2000))
        return Forwarding::noInstance;
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    // Field order and types must match what accept() reads.
    out << kMagic << quint8(request.mode) << request.paths;
    socket.write(payload);
    socket.waitForBytesWritten(2000);
    // Wait for the answer: exiting right after write() can lose the request.
    const bool acknowledged = socket.waitForReadyRead(10000) && socket.read(1) == "A";
    heldLock().reset();
    return acknowledged ? Forwarding::forwarded : Forwarding::failed;
}

SingleInstance::SingleInstance(std::function<void(const LaunchRequest &)> onRequest, QObject *parent)
    : QObject(parent), onRequest_(std::move(onRequest)), server_(new QLocalServer(this))
{
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        // A socket file that no one listens on is what a crashed instance leaves behind.
        QLocalServer::removeServer(socketPath());
        server_->listen(socketPath());
    }
    // Later launches waiting in flock go on from here, so this must come after listen().
    heldLock().reset();
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance()
{
    server_->close();
}

void SingleInstance::stopListening()
{
    server_->close();
}

bool SingleInstance::isListening() const
{
    return server_->isListening();
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        // Only this user's own launches may hand us files.
        ucred peer{};
        // The kernel records these credentials for the connection, so the sender cannot choose the
        // uid it reports.
        socklen_t length = sizeof peer;
        if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
            || peer.uid != ::getuid()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A request may arrive in pieces. The transaction puts back what was read when data is
            // short, and the next readyRead starts again from the magic number.
            QDataStream in(socket);
            in.startTransaction();
            quint32 magic = 0;
            quint8 mode = 0;
            QList<QByteArray> paths;
            in >> magic >> mode >> paths;
            if (!in.commitTransaction())
                return;
            socket->write("A");
            socket->flush();
            // Keeps the cast below within the enum's range.
            if (magic != kMagic || mode > LaunchRequest::compress)
                return;
            onRequest_(LaunchRequest{LaunchRequest::Mode(mode), paths});
        });
    }
}
