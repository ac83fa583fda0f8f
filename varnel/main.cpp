#include <kestrum/Kestrum.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Varnel"));
    QApplication::setOrganizationName(QStringLiteral("Varnel"));

    // A Simplified-Chinese face first, or Noto draws Japanese glyph forms under non-Chinese locales.
    QFont font = app.font();
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
    app.setFont(font);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Varnel"));
    window.resize(460, 320);
    auto *layout = new QVBoxLayout(&window);
    auto *label = new QLabel(QStringLiteral("把文件拖到这里"), &window);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    auto *version = new QLabel(QString::fromStdString(kestrum::Kestrum::libarchiveVersion()), &window);
    version->setAlignment(Qt::AlignCenter);
    layout->addWidget(version);
    window.show();
    return app.exec();
}
