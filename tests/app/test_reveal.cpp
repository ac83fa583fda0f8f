// Runs under dbus-run-session: a private bus with a stand-in file manager on a second connection.
#include "platform/Reveal.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

// The class info sets the D-Bus interface name of the exported slots. Without it Qt would derive
// one from the class name, and calls addressed to FileManager1 would find no match.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public slots:
    void ShowItems(const QStringList &uris, const QString &)
    {
        last = uris;
        emit shown();
    }
signals:
    void shown();

public:
    QStringList last;
};

class TestReveal : public QObject {
    Q_OBJECT
private slots:
    void showItemsGetsEncodedFileUrls()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus: run under dbus-run-session");
        FakeFileManager fm;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-fm");
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &fm, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
        // The spy has to exist before the call, and wait() runs the event loop in which the bus
        // delivers it.
        QSignalSpy shown(&fm, &FakeFileManager::shown);

        struct Row {
            QString path, uri;
        };
        // An unescaped # would start a URL fragment and cut the path short, so it has to arrive as
        // %23. Non-ASCII names arrive as percent-encoded UTF-8 bytes.
        for (const Row &row : {Row{"/tmp/a b#1.zip", "file:///tmp/a%20b%231.zip"},
                               Row{"/tmp/中文", "file:///tmp/%E4%B8%AD%E6%96%87"}}) {
            Reveal::reveal(row.path);
            QVERIFY(shown.wait());
            QCOMPARE(fm.last, QStringList{row.uri});
        }
        bus.unregisterService("org.freedesktop.FileManager1");
    }
};

QTEST_GUILESS_MAIN(TestReveal)
#include "test_reveal.moc"
