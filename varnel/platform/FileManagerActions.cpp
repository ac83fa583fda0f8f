/*
 * Adds and removes two commands, one that extracts archives and one that packs files, in the
 * per-user set-up of Thunar and Nautilus. run() works out the target folders from the environment,
 * then handles Thunar and Nautilus one after the other, so a failure in the first does not stop
 * the second. The Thunar side edits an XML document: load, drop our entries, append new ones,
 * save. The Nautilus side writes one shell script for each entry of kActions. Both read through
 * readRegular() and write through save(), and failures travel up as false with a message for the
 * user.
 */
#include "platform/FileManagerActions.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileManagerActions {

namespace {

// removeOurs() finds our entries by these ids alone. If one changes, entries installed under the
// former id are taken for the user's: they survive removal, and a new install adds a second copy
// beside them.
const QString kExtractId = QStringLiteral("io.github.varnel.Varnel.extract-here");
const QString kCompressId = QStringLiteral("io.github.varnel.Varnel.compress");
// Searched for in an existing script to decide whether it is ours to replace or delete, so scripts
// already installed are recognised only while this text stays the same.
const QByteArray kScriptMarker = "# Installed by varnel --install-file-manager-actions";
// Marks a uca.xml that did not exist before we wrote it, so removal may take the file away too
// (no "--" in it: an XML comment may not hold one).
const QString kCreatedMarker = QStringLiteral(" Created by Varnel: removing its actions removes this file ");
// A uca.xml holds a few dozen actions; anything far larger is not one to parse (a DOM of it takes
// some fifteen times its size).
constexpr qint64 kMaxUcaSize = 1 << 20;

// `patterns` is a semicolon-separated list of globs, and `everyType` makes actionElement() list
// all six of its file types instead of other-files alone.
struct Action {
    QString id, icon, name, chineseName, description, option, patterns;
    bool everyType;
};

// Entries reach uca.xml in this order. A further one also needs its id in removeOurs(), which
// compares against the two constants and does not walk this table.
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
    // An empty word counts as unsafe, since unquoted it would vanish from the command line.
    // /usr/bin/varnel comes back unchanged, while /opt/my app/varnel has a space and becomes
    // '/opt/my app/varnel'.
    bool safe = !word.isEmpty();
    for (QChar c : word)
        safe = safe && plain.contains(c);
    if (safe)
        return word;
    QString quoted = word;
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Answers false in every case, so a caller can set the message and return in one statement. A null
// `error` is allowed; removeThunar() and removeNautilus() pass one where a failure is not worth
// reporting.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// What lies at `path` itself, links not followed: absent, a regular file, or something else.
enum class Kind { absent, regular, other };
// Any lstat failure answers absent, not only a missing file.
Kind kindAt(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Kind::absent;
    return S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
}

bool notRegular(QString *error, const QString &path)
{
    return fail(error, path + QStringLiteral(" 不是普通文件（链接、管道或文件夹），没有改动"));
}

// Makes the parent folder, then replaces the file as a whole: QSaveFile writes to a temporary file
// and commit() renames it into place, so a failed write leaves the former content as it was.
bool save(const QString &path, const QByteArray &bytes, QString *error, QFileDevice::Permissions permissions = {})
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(error, QStringLiteral("无法创建文件夹 ") + QFileInfo(path).absolutePath());
    // QSaveFile writes to a link's target: whatever is there that is not a plain file stays as it is.
    if (kindAt(path) == Kind::other)
        return notRegular(error, path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return fail(error, QStringLiteral("写不进 ") + path + QStringLiteral("：") + file.errorString());
    // Set before commit(), so a script is already executable when it appears under its final name.
    if (permissions)
        file.setPermissions(permissions);
    if (!file.commit())
        return fail(error, QStringLiteral("写不进 ") + path + QStringLiteral("：") + file.errorString());
    return true;
}

// Reads a regular file of at most `limit` bytes, never following a link at `path` nor blocking
// on a FIFO. Absent is fine: `bytes` is then empty.
bool readRegular(const QString &path, qint64 limit, QByteArray &bytes, QString *error)
{
    bytes.clear();
    // O_NONBLOCK lets the open of a FIFO return at once, and O_NOFOLLOW makes a link at `path`
    // fail with ELOOP. The type and size are then checked on the open descriptor, so they belong
    // to the very file that is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        if (errno == ELOOP)
            return notRegular(error, path);
        return fail(error, QStringLiteral("读不了 ") + path + QStringLiteral("：") + QString::fromLocal8Bit(std::strerror(errno)));
    }
    QFile file;
    // AutoCloseHandle hands the descriptor to `file`, which closes it on every later return; only
    // when this open fails must it be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(error, QStringLiteral("读不了 ") + path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return notRegular(error, path);
    if (st.st_size > limit)
        return fail(error, path + QStringLiteral(" 太大（超过 ") + QString::number(limit >> 20)
                               + QStringLiteral(" MiB），不像是动作文件，没有改动"));
    // Asks for one byte more than allowed, to notice a file that grew after fstat: with a limit of
    // 1048576, getting 1048577 bytes means it is too large.
    bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        return fail(error, path + QStringLiteral(" 太大，没有改动"));
    return true;
}

// Reads a uca.xml; an absent or empty file gives an empty <actions/> document.
bool load(const QString &path, QDomDocument &document, QString *error)
{
    QByteArray bytes;
    if (!readRegular(path, kMaxUcaSize, bytes, error))
        return false;
    if (!bytes.isEmpty()) {
        QString message;
        if (!document.setContent(bytes, &message))
            return fail(error, path + QStringLiteral(" 不是有效的 XML：") + message);
    }
    // With no bytes, setContent() was skipped and there is no root element yet, so a new document
    // is built with the XML declaration first.
    if (document.documentElement().isNull()) {
        document = QDomDocument();
        document.appendChild(document.createProcessingInstruction(QStringLiteral("xml"),
                                                                  QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
        document.appendChild(document.createElement(QStringLiteral("actions")));
    }
    // Keeps a well-formed XML file of some other kind from being rewritten as an action file.
    if (document.documentElement().tagName() != QLatin1String("actions"))
        return fail(error, path + QStringLiteral(" 不是 Thunar 的动作文件"));
    return true;
}

// Looks only at direct children of the root, where installThunar() puts the marker, and compares
// the whole comment text, outer spaces included.
bool hasCreatedMarker(const QDomDocument &document)
{
    for (QDomNode n = document.documentElement().firstChild(); !n.isNull(); n = n.nextSibling())
        if (n.isComment() && n.toComment().data() == kCreatedMarker)
            return true;
    return false;
}

// Each action element as text, in order: what decides whether a file holds only what we put in it.
QStringList actionTexts(const QDomDocument &document)
{
    // Comments are left out, so the created marker does not make a file differ from the system's
    // copy in removeThunar().
    QStringList texts;
    for (QDomElement a = document.documentElement().firstChildElement(QStringLiteral("action")); !a.isNull();
         a = a.nextSiblingElement(QStringLiteral("action"))) {
        QString text;
        QTextStream stream(&text);
        a.save(stream, 0);
        texts << text;
    }
    return texts;
}

// Takes out every action of ours; answers how many there were.
int removeOurs(QDomElement actions)
{
    // A QDomElement is a handle to a shared node, so although `actions` is passed by value, the
    // caller's document changes.
    int removed = 0;
    for (QDomElement a = actions.firstChildElement(QStringLiteral("action")); !a.isNull();) {
        // Taken before the removal, because a removed element no longer has a sibling to go on to.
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

// Builds the element without attaching it; the caller appends it to the root.
QDomElement actionElement(QDomDocument &document, const Action &action, const QString &program)
{
    QDomElement a = document.createElement(QStringLiteral("action"));
    const auto add = [&](const QString &tag, const QString &text = {}) {
        QDomElement e = document.createElement(tag);
        // A null text leaves the element without a text node, as the file type elements below
        // need.
        if (!text.isNull())
            e.appendChild(document.createTextNode(text));
        a.appendChild(e);
        return e;
    };
    add(QStringLiteral("icon"), action.icon);
    add(QStringLiteral("name"), action.name);
    // The name without a language is the default; this one is used in a zh_CN locale.
    add(QStringLiteral("name"), action.chineseName).setAttribute(QStringLiteral("xml:lang"), QStringLiteral("zh_CN"));
    add(QStringLiteral("unique-id"), action.id);
    // Thunar puts all selected paths in place of %F, and "--" keeps a name that starts with a dash
    // from being read as an option. For /usr/bin/varnel the first action gives: /usr/bin/varnel
    // --extract-here -- %F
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

// Nautilus shows a script's file name as its menu entry. Removal looks for the same name, so a
// script installed under a former name would not be found.
QString scriptName(const Action &action)
{
    return action.chineseName;
}

// Nautilus passes the selected paths in one variable, a path per line. The variable is left
// unquoted so that the shell splits it, with IFS set to a newline so that "a b.zip" stays one
// argument, and set -f so that a name such as "*.7z" is not expanded.
QByteArray scriptText(const Action &action, const QString &program)
{
    return "#!/bin/sh\n" + kScriptMarker + "\nset -f\nIFS='\n'\nexec " + shellQuoted(program).toUtf8() + ' '
        + action.option.toUtf8() + " -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n";
}

} // namespace

bool installThunar(const QString &ucaPath, const QString &systemDefault, const QString &program, QString *error)
{
    QDomDocument document;
    const Kind existing = kindAt(ucaPath);
    if (existing == Kind::other)
        return notRegular(error, ucaPath);
    // Without a file of the user's, the system's copy is the starting point; otherwise the
    // system's file is not looked at.
    const bool creating = existing == Kind::absent;
    if (!load(creating ? systemDefault : ucaPath, document, error))
        return false;
    QDomElement actions = document.documentElement();
    // Must come before the new entries are appended, so that a repeated install ends with one copy
    // of each.
    removeOurs(actions);
    // Added only to a file that did not exist, so a file the user already had is never deleted by
    // removeThunar(). In an empty root firstChild() is null, and Qt then inserts the comment as
    // the first child.
    if (creating && !hasCreatedMarker(document))
        actions.insertBefore(document.createComment(kCreatedMarker), actions.firstChild());
    for (const Action &action : kActions)
        actions.appendChild(actionElement(document, action, program));
    return save(ucaPath, document.toByteArray(2), error);
}

bool removeThunar(const QString &ucaPath, const QString &systemDefault, QString *error)
{
    const Kind existing = kindAt(ucaPath);
    if (existing == Kind::absent)
        return true;
    if (existing == Kind::other)
        return notRegular(error, ucaPath);
    QDomDocument document;
    if (!load(ucaPath, document, error))
        return false;
    // With nothing of ours in it, the file is not rewritten, so its formatting stays too.
    if (removeOurs(document.documentElement()) == 0)
        return true;
    // A file we created that holds nothing but the system's copy goes: Thunar reads the system's then.
    QDomDocument system;
    // Compared after our entries are out. If the user added one action, the lists differ and the
    // file is saved without ours. An absent system file loads as an empty list, so a created file
    // with no actions left goes as well. If the system's file cannot be read, the user's is kept
    // and saved.
    if (hasCreatedMarker(document) && load(systemDefault, system, nullptr) && actionTexts(document) == actionTexts(system)) {
        if (!QFile::remove(ucaPath))
            return fail(error, QStringLiteral("删不掉 ") + ucaPath);
        return true;
    }
    return save(ucaPath, document.toByteArray(2), error);
}

bool installNautilus(const QString &scriptsFolder, const QString &program, QString *error)
{
    for (const Action &action : kActions) {
        const QString path = QDir(scriptsFolder).filePath(scriptName(action));
        // Stays empty both for an absent script and for an empty file; kindAt() below tells them
        // apart, so an empty file of the user's is not overwritten.
        QByteArray existing;
        if (!readRegular(path, kMaxUcaSize, existing, error))
            return false;
        // A script of the user's own under the same name stays.
        if (kindAt(path) == Kind::regular && !existing.contains(kScriptMarker))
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
        const QString path = QDir(scriptsFolder).filePath(scriptName(action));
        QByteArray existing;
        // Only a plain file of ours goes; a link or anything else of that name is not ours.
        if (kindAt(path) != Kind::regular || !readRegular(path, kMaxUcaSize, existing, nullptr)
            || !existing.contains(kScriptMarker))
            continue;
        if (!QFile::remove(path))
            return fail(error, QStringLiteral("删不掉 ") + path);
    }
    return true;
}

std::optional<Folders> foldersOf(const QProcessEnvironment &environment, QString *error)
{
    // Qt answers "/" for an unset HOME, which would put the files under /.config.
    const QString home = environment.value(QStringLiteral("HOME"));
    // cleanPath() reduces spellings such as "//" or "/." to "/", so they are refused as well.
    if (home.isEmpty() || !QDir::isAbsolutePath(home) || QDir::cleanPath(home) == QStringLiteral("/")
        || !QFileInfo(home).isDir()) {
        fail(error, QStringLiteral("没有可用的主文件夹（HOME 未设置或不是文件夹），什么也没有改动"));
        return std::nullopt;
    }
    // As the XDG base directory rules say: a value that is empty or not absolute is ignored.
    const auto base = [&](const char *name, const QString &fallback) {
        const QString value = environment.value(QLatin1String(name));
        return QDir::isAbsolutePath(value) ? value : fallback;
    };
    // With HOME=/home/u, a relative XDG_CONFIG_HOME such as "conf" is ignored and the result is
    // /home/u/.config/Thunar/uca.xml.
    const QString config = base("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    const QString data = base("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    return Folders{config + QStringLiteral("/Thunar/uca.xml"), data + QStringLiteral("/nautilus/scripts")};
}

int run(bool remove, const QString &program)
{
    QString error;
    const std::optional<Folders> folders = foldersOf(QProcessEnvironment::systemEnvironment(), &error);
    if (!folders) {
        std::fprintf(stderr, "varnel: %s\n", qPrintable(error));
        return 1;
    }
    const QString systemUca = QStringLiteral("/etc/xdg/Thunar/uca.xml");
    // Both steps share `error`, so the message of this one is printed before the next can
    // overwrite it.
    const bool thunar = remove ? removeThunar(folders->uca, systemUca, &error)
                               : installThunar(folders->uca, systemUca, program, &error);
    if (!thunar)
        std::fprintf(stderr, "varnel: %s\n", qPrintable(error));
    const bool nautilus = remove ? removeNautilus(folders->scripts, &error) : installNautilus(folders->scripts, program, &error);
    if (!nautilus)
        std::fprintf(stderr, "varnel: %s\n", qPrintable(error));
    if (thunar)
        std::printf("%s %s\n", remove ? "removed from" : "installed in", qPrintable(folders->uca));
    if (nautilus)
        std::printf("%s %s\n", remove ? "removed from" : "installed in", qPrintable(folders->scripts));
    // One failure is enough for status 1, even though the other file manager was changed and
    // reported on stdout.
    return thunar && nautilus ? 0 : 1;
}

} // namespace FileManagerActions
