#include "platform/FileManagerActions.h"
#include "shell/AppDelegate.h"
#include "shell/AppSetup.h"
#include "shell/QuitOnSignal.h"
#include "shell/SingleInstance.h"
#include "shell/Work.h"

#include <kestrum/Kestrum.h>

#include <QThreadPool>

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    // Before any thread: the zone file is then read once, not on every listed time.
    kestrum::Kestrum::pinLocalTimeZone();
    // Before any extraction can set it to 0 for a moment.
    kestrum::Kestrum::userUmask();
    // Desktop integration for the file managers that read the user's own folders; no window.
    if (argc == 2 && (std::strcmp(argv[1], "--install-file-manager-actions") == 0
                      || std::strcmp(argv[1], "--remove-file-manager-actions") == 0)) {
        QCoreApplication app(argc, argv);
        return FileManagerActions::run(std::strcmp(argv[1], "--remove-file-manager-actions") == 0,
                                       QCoreApplication::applicationFilePath());
    }
    QString usageError;
    const std::optional<LaunchRequest> request = LaunchRequest::parse(argc, argv, &usageError);
    if (!request) {
        std::fprintf(stderr, "varnel: %s\n%s", qPrintable(usageError), LaunchRequest::usage());
        return 2;
    }
    // Answered before anything needs a display or a running instance.
    if (request->info == LaunchRequest::Info::help) {
        std::fputs(LaunchRequest::usage(), stdout);
        return 0;
    }
    if (request->info == LaunchRequest::Info::version) {
        std::printf("varnel %s\n", VARNEL_VERSION);
        return 0;
    }
    // Before any window system is needed: a later launch only hands its request over.
    switch (SingleInstance::forwardToRunningInstance(*request)) {
    case SingleInstance::Forwarding::forwarded: return 0;
    case SingleInstance::Forwarding::failed:
        std::fprintf(stderr, "varnel: the running instance did not answer\n");
        return 1;
    case SingleInstance::Forwarding::noInstance: break;
    }

    QApplication app(argc, argv);
    configureApplication(app);

    AppDelegate delegate;
    // Before the socket listens: a signal from anyone who saw it must already quit cleanly.
    quitOnTerminationSignals();
    SingleInstance instance([&delegate](const LaunchRequest &r) { delegate.handle(r); });
    delegate.applicationDidFinishLaunching(*request);
    const int status = app.exec();
    // Before anything that may end the process without destructors: no socket file stays behind.
    instance.stopListening();
    // Work whose window is gone is cancelled and its output removed; a worker still stuck in
    // libarchive is abandoned, not waited for.
    Work::abandonAll(1000);
    if (!Work::pool().waitForDone(200)) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
