#include "FileManagerActions.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

namespace FileManagerActions {

namespace {

const QString kExtractId = QStringLiteral("io.github.varnel.Varnel.extract-here");
const QString kCompressId = QStringLiteral("io.github.varnel.Varnel.compress");
const QByteArray kScriptMarker = "# Installed by varnel --install-file-manager-actions";

struct Action {
    QString id, icon, name, chineseName, description, option, patterns;
    bool everyType;
};

const Action kActions[] = {
    {kExtractId, QStringLiteral("archive-extract"), QStringLiteral("Extract Here"), QStringLiteral("解压到这里"),
     QStringLiteral("Extract the selected archives next to them"), QStringLiteral("--extract-here"),
     QStringLiteral("*.zip;*.7z;*.rar;*.tar;*.tar.gz;*.tgz;*.tar.bz2;*.tbz;*.tbz2;*.tar.xz;*.txz;*.tar.zst;*.gz;*.bz2;*.xz;"
                    "*.zst;*.lz4;*.lzma;*.iso;*.cab;*.cpio;*.xar;*.lha;*.lzh;*.jar;*.war;*.001"),
     false},
    {kCompressId, QStringLiteral("archive-insert"), QStringLiteral("Compress…"), QStringLiteral("压缩…"),
     QStringLiteral("Pack the selected files into an archive"), QStringLiteral("--compress"), QStringLiteral("*"), true},
};

// Thunar splits its command line as a shell would.
QString shellQuoted(const QString &word)
{
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+");
    bool safe = !word.isEmpty();
    for (QChar c : word)
        safe = safe && plain.contains(c);
    if (safe)
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

bool save(const QString &path, const QByteArray &bytes, QString *error, QFileDevice::Permissions permissions = {})
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(error, QStringLiteral("无法创建文件夹 ") + QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return fail(error, QStringLiteral("写不进 ") + path + QStringLiteral("：") + file.errorString());
    if (permissions)
        file.setPermissions(permissions);
    if (!file.commit())
        return fail(error, QStringLiteral("写不进 ") + path + QStringLiteral("：") + file.errorString());
    return true;
}

// Reads a uca.xml; an absent or empty file gives an empty <actions/> document.
bool load(const QString &path, QDomDocument &document, QString *error)
{
    QFile file(path);
    if (file.exists() && file.size() > 0) {
        if (!file.open(QIODevice::ReadOnly))
            return fail(error, QStringLiteral("读不了 ") + path);
        QString message;
        if (!document.setContent(&file, &message))
            return fail(error, path + QStringLiteral(" 不是有效的 XML：") + message);
    }
    if (document.documentElement().isNull()) {
        document = QDomDocument();
        document.appendChild(document.createProcessingInstruction(QStringLiteral("xml"),
                                                                  QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
        document.appendChild(document.createElement(QStringLiteral("actions")));
    }
    if (document.documentElement().tagName() != QLatin1String("actions"))
        return fail(error, path + QStringLiteral(" 不是 Thunar 的动作文件"));
    return true;
}

// Takes out every action of ours; answers how many there were.
int removeOurs(QDomElement actions)
{
    int removed = 0;
    for (QDomElement a = actions.firstChildElement(QStringLiteral("action")); !a.isNull();) {
        const QDomElement next = a.nextSiblingElement(QStringLiteral("action"));
        const QString id = a.firstChildElement(QStringLiteral("unique-id")).text().trimmed();
        if (id == kExtractId || id == kCompressId) {
            actions.removeChild(a);
            ++removed;
        }
        a = next;
    }
    return removed;
}

QDomElement actionElement(QDomDocument &document, const Action &action, const QString &program)
{
    QDomElement a = document.createElement(QStringLiteral("action"));
    const auto add = [&](const QString &tag, const QString &text = {}) {
        QDomElement e = document.createElement(tag);
        if (!text.isNull())
            e.appendChild(document.createTextNode(text));
        a.appendChild(e);
        return e;
    };
    add(QStringLiteral("icon"), action.icon);
    add(QStringLiteral("name"), action.name);
    add(QStringLiteral("name"), action.chineseName).setAttribute(QStringLiteral("xml:lang"), QStringLiteral("zh_CN"));
    add(QStringLiteral("unique-id"), action.id);
    add(QStringLiteral("command"), shellQuoted(program) + QLatin1Char(' ') + action.option + QStringLiteral(" -- %F"));
    add(QStringLiteral("description"), action.description);
    add(QStringLiteral("range"), QString(QLatin1String("")));
    add(QStringLiteral("patterns"), action.patterns);
    if (action.everyType) {
        for (const char *type : {"directories", "audio-files", "image-files", "other-files", "text-files", "video-files"})
            add(QLatin1String(type));
    } else {
        add(QStringLiteral("other-files"));
    }
    return a;
}

QString scriptName(const Action &action)
{
    return action.chineseName;
}

QByteArray scriptText(const Action &action, const QString &program)
{
    return "#!/bin/sh\n" + kScriptMarker + "\nset -f\nIFS='\n'\nexec " + shellQuoted(program).toUtf8() + ' '
        + action.option.toUtf8() + " -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n";
}

} // namespace

bool installThunar(const QString &ucaPath, const QString &systemDefault, const QString &program, QString *error)
{
    QDomDocument document;
    if (!load(QFileInfo::exists(ucaPath) ? ucaPath : systemDefault, document, error))
        return false;
    QDomElement actions = document.documentElement();
    removeOurs(actions);
    for (const Action &action : kActions)
        actions.appendChild(actionElement(document, action, program));
    return save(ucaPath, document.toByteArray(2), error);
}

bool removeThunar(const QString &ucaPath, QString *error)
{
    if (!QFileInfo::exists(ucaPath))
        return true;
    QDomDocument document;
    if (!load(ucaPath, document, error))
        return false;
    if (removeOurs(document.documentElement()) == 0)
        return true;
    return save(ucaPath, document.toByteArray(2), error);
}

bool installNautilus(const QString &scriptsFolder, const QString &program, QString *error)
{
    for (const Action &action : kActions) {
        const QString path = QDir(scriptsFolder).filePath(scriptName(action));
        QFile existing(path);
        // A script of the user's own under the same name stays.
        if (existing.exists() && existing.open(QIODevice::ReadOnly) && !existing.readAll().contains(kScriptMarker))
            return fail(error, path + QStringLiteral(" 已经存在，不是 Varnel 装的，没有改动"));
        const auto executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
        if (!save(path, scriptText(action, program), error, executable))
            return false;
    }
    return true;
}

bool removeNautilus(const QString &scriptsFolder, QString *error)
{
    for (const Action &action : kActions) {
        QFile script(QDir(scriptsFolder).filePath(scriptName(action)));
        if (!script.exists() || !script.open(QIODevice::ReadOnly) || !script.readAll().contains(kScriptMarker))
            continue;
        script.close();
        if (!script.remove())
            return fail(error, QStringLiteral("删不掉 ") + script.fileName());
    }
    return true;
}

int run(bool remove, const QString &program)
{
    const QString home = QDir::homePath();
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    const QString data = qEnvironmentVariable("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    const QString uca = config + QStringLiteral("/Thunar/uca.xml");
    const QString scripts = data + QStringLiteral("/nautilus/scripts");
    QString error;
    const bool thunar = remove ? removeThunar(uca, &error)
                               : installThunar(uca, QStringLiteral("/etc/xdg/Thunar/uca.xml"), program, &error);
    if (!thunar)
        std::fprintf(stderr, "varnel: %s\n", qPrintable(error));
    const bool nautilus = remove ? removeNautilus(scripts, &error) : installNautilus(scripts, program, &error);
    if (!nautilus)
        std::fprintf(stderr, "varnel: %s\n", qPrintable(error));
    if (thunar)
        std::printf("%s %s\n", remove ? "removed from" : "installed in", qPrintable(uca));
    if (nautilus)
        std::printf("%s %s\n", remove ? "removed from" : "installed in", qPrintable(scripts));
    return thunar && nautilus ? 0 : 1;
}

} // namespace FileManagerActions
