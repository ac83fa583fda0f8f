#include "AppDelegate.h"
#include "AppSetup.h"
#include "SingleInstance.h"
#include "Work.h"

#include <QThreadPool>

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QString usageError;
    const std::optional<LaunchRequest> request = LaunchRequest::parse(argc, argv, &usageError);
    if (!request) {
        std::fprintf(stderr, "varnel: %s\nusage: varnel [--extract-here | --compress] [--] [FILE…]\n",
                     qPrintable(usageError));
        return 2;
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
    SingleInstance instance([&delegate](const LaunchRequest &r) { delegate.handle(r); });
    delegate.applicationDidFinishLaunching(*request);
    const int status = app.exec();
    // Work whose window is gone is cancelled and its output removed; a worker still stuck in
    // libarchive is abandoned, not waited for.
    Work::abandonAll(1000);
    if (!Work::pool().waitForDone(200)) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
