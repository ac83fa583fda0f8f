#include "shell/AppSetup.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

void configureApplication(QApplication &app)
{
    QApplication::setApplicationName(QStringLiteral("Varnel"));
    QApplication::setOrganizationName(QStringLiteral("Varnel"));
    QApplication::setDesktopFileName(QStringLiteral("varnel"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("varnel"), QIcon(QStringLiteral(":/varnel.svg"))));

    // A Simplified-Chinese face first, or Noto draws Japanese glyph forms under non-Chinese locales.
    QFont font = app.font();
    font.setFamilies({font.family(), QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Color Emoji")});
    app.setFont(font);

    // The interface is Chinese whatever the locale, so Qt's own dialogs (file choosers,
    // message-box buttons) speak Chinese too.
    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);
}
