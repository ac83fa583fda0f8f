#include "AppDelegate.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

#include <cstdio>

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
    QApplication::setApplicationName(QStringLiteral("Varnel"));
    QApplication::setOrganizationName(QStringLiteral("Varnel"));
    QApplication::setDesktopFileName(QStringLiteral("varnel"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("varnel"), QIcon(QStringLiteral(":/varnel.svg"))));
    // A Simplified-Chinese face first, or Noto draws Japanese glyph forms under non-Chinese locales.
    QFont font = app.font();
    font.setFamilies({font.family(), QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    app.setFont(font);

    AppDelegate delegate;
    SingleInstance instance([&delegate](const LaunchRequest &r) { delegate.handle(r); });
    delegate.applicationDidFinishLaunching(*request);
    return app.exec();
}
