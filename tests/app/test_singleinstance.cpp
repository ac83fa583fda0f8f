// Later launches of the real varnel executable hand their requests to this process.
#include "AppTestSupport.h"
#include "shell/SingleInstance.h"

#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace testsupport;

class TestSingleInstance : public QObject {
    Q_OBJECT
    std::unique_ptr<TempDir> runtime;

    int launch(const QStringList &args, const QString &cwd = {}, int timeoutMs = 20000)
    {
        QProcess p;
        p.setProgram(QStringLiteral(VARNEL_EXECUTABLE));
        p.setArguments(args);
        if (!cwd.isEmpty())
            p.setWorkingDirectory(cwd);
        p.start();
        while (!p.waitForFinished(10) && p.state() != QProcess::NotRunning) {
            QCoreApplication::processEvents(); // let this process answer the launch
            if (timeoutMs-- <= 0)
                break;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

private slots:
    void init()
    {
        runtime = std::make_unique<TempDir>();
        qputenv("XDG_RUNTIME_DIR", runtime->path().c_str());
    }
    void cleanup() { runtime.reset(); }

    void laterLaunchesForwardTheirRequest()
    {
        QList<LaunchRequest> received;
        SingleInstance primary([&](const LaunchRequest &r) { received << r; });
        QVERIFY(primary.isListening());

        QCOMPARE(launch({"--extract-here", "/data/x.zip"}), 0);
        QCOMPARE(launch({"--compress", "--", "rel/--odd name.txt"}, qs(runtime->path())), 0);
        QCOMPARE(launch({}), 0);
        QCOMPARE(launch({"--bogus"}), 2);
        QTRY_COMPARE(received.size(), 3);
        QCOMPARE(received[0].mode, LaunchRequest::extractHere);
        QCOMPARE(received[0].paths, QList<QByteArray>{"/data/x.zip"});
        QCOMPARE(received[1].mode, LaunchRequest::compress);
        QCOMPARE(received[1].paths, QList<QByteArray>{QByteArray(runtime->path().c_str()) + "/rel/--odd name.txt"});
        QCOMPARE(received[2].mode, LaunchRequest::open);
        QVERIFY(received[2].paths.isEmpty());
    }

    void helpAndVersionAnswerWithoutAWindow()
    {
        // A running instance must not receive them, and no display is needed: with xcb and no
        // DISPLAY, starting the GUI would abort.
        QList<LaunchRequest> received;
        SingleInstance primary([&](const LaunchRequest &r) { received << r; });
        QVERIFY(primary.isListening());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "xcb");
        for (const QStringList &args : {QStringList{"--help"}, QStringList{"-h"}, QStringList{"--extract-here", "--help", "a.zip"},
                                        QStringList{"--version"}}) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(VARNEL_EXECUTABLE), args);
            QVERIFY(p.waitForFinished(20000));
            const QByteArray out = p.readAllStandardOutput();
            QCOMPARE(p.exitCode(), 0);
            QVERIFY2(p.readAllStandardError().isEmpty(), qPrintable(args.join(' ')));
            if (args == QStringList{"--version"})
                QVERIFY2(QRegularExpression("^varnel \\d+\\.\\d+\\.\\d+\n$").match(QString::fromUtf8(out)).hasMatch(), out.constData());
            else
                QVERIFY2(out.startsWith("usage: varnel [--extract-here | --compress]"), out.constData());
        }
        QCoreApplication::processEvents();
        QVERIFY(received.isEmpty());
    }

    void terminationRemovesTheSocket_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void terminationRemovesTheSocket()
    {
        QFETCH(int, signal);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", qs(runtime->path()));
        env.insert("XDG_CONFIG_HOME", qs(*runtime / "config"));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VARNEL_EXECUTABLE), {});
        QVERIFY(p.waitForStarted());
        // Listening once a client gets through.
        QTRY_VERIFY_WITH_TIMEOUT(([] {
            QLocalSocket probe;
            probe.connectToServer(SingleInstance::socketPath());
            return probe.waitForConnected(100);
        })(), 20000);
        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 128 + signal);
        QVERIFY(!QFile::exists(SingleInstance::socketPath()));
    }

    void staleSocketIsRecovered()
    {
        // What a killed instance leaves: a bound socket file with no one listening.
        const QByteArray path = QFile::encodeName(SingleInstance::socketPath());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(QString::fromLocal8Bit(path)));

        QCOMPARE(SingleInstance::forwardToRunningInstance(LaunchRequest{}), SingleInstance::Forwarding::noInstance);
        QList<LaunchRequest> received;
        SingleInstance primary([&](const LaunchRequest &r) { received << r; });
        QVERIFY(primary.isListening());
        QCOMPARE(launch({"/a.zip"}), 0);
        QTRY_COMPARE(received.size(), 1);
    }

    void extractHereAloneRunsUnseenAndEnds()
    {
        TempDir work;
        writeArchive(work / "gift.zip", "zip", {file("inside.txt", "hello")});
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", qs(runtime->path()));
        env.insert("XDG_CONFIG_HOME", qs(work / "config"));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VARNEL_EXECUTABLE), {"--extract-here", qs(work / "gift.zip")});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(readFile(work / "gift/inside.txt"), std::string("hello"));
    }

    void namesThatAreNotUtf8SurviveTheCommandLine()
    {
        // "旧文档.zip" in GBK bytes, passed through a shell so the argument stays raw bytes.
        TempDir work;
        const std::string name = "\xbe\xc9\xce\xc4\xb5\xb5";
        writeArchive(work / (name + ".zip"), "zip", {file("inside.txt", "hello")});

        // handed over to a running instance as bytes
        QList<LaunchRequest> received;
        {
            SingleInstance primary([&](const LaunchRequest &r) { received << r; });
            QProcess p;
            p.start("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" \"$(printf '\\276\\311\\316\\304\\265\\265.zip')\"",
                                qs(work.path()), QStringLiteral(VARNEL_EXECUTABLE)});
            while (!p.waitForFinished(10))
                QCoreApplication::processEvents();
            QCOMPARE(p.exitCode(), 0);
            QTRY_COMPARE(received.size(), 1);
            QCOMPARE(received[0].paths, QList<QByteArray>{QByteArray(work.path().c_str()) + "/" + QByteArray::fromStdString(name) + ".zip"});
        }

        // and, alone, extracted beside itself into a folder with the same bytes
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", qs(runtime->path()));
        env.insert("XDG_CONFIG_HOME", qs(work / "config"));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        p.setProcessEnvironment(env);
        p.start("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --extract-here \"$(printf '\\276\\311\\316\\304\\265\\265.zip')\"",
                            qs(work.path()), QStringLiteral(VARNEL_EXECUTABLE)});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(readFile(work / name / "inside.txt"), std::string("hello"));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_singleinstance.moc"
