#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

// "解压到这里" and "压缩…" for the file managers that read per-user files: Thunar's custom actions
// (uca.xml) and Nautilus scripts. Installing twice changes nothing; removing takes out only ours.
namespace FileManagerActions {

// Merges our two actions into Thunar's `ucaPath`, replacing earlier copies of them (matched by
// unique-id) and keeping every other action. A user without the file starts from a copy of
// `systemDefault`: Thunar reads only the first uca.xml it finds, so a file of ours alone would
// hide the system's actions. `program` is the command run. False with `error` set on failure.
// Nothing at `ucaPath` that is not a regular file (a link, a FIFO), nor a file over 1 MiB, is
// read or replaced.
bool installThunar(const QString &ucaPath, const QString &systemDefault, const QString &program, QString *error);
// Takes our actions out; a file that install created and that now holds nothing but the copy
// of `systemDefault` is removed.
bool removeThunar(const QString &ucaPath, const QString &systemDefault, QString *error);

// Writes our two scripts into `scriptsFolder` (mode 0755); removal deletes them only while they
// still carry our marker line. A link or anything else that is not a regular file under a
// script's name is left alone (install fails naming it): nothing is written through a link.
bool installNautilus(const QString &scriptsFolder, const QString &program, QString *error);
bool removeNautilus(const QString &scriptsFolder, QString *error);

struct Folders {
    QString uca, scripts;
};
// Where the two files go for `environment`; nothing, with `error` set, without a usable HOME.
std::optional<Folders> foldersOf(const QProcessEnvironment &environment, QString *error);

// `varnel --install-file-manager-actions` / `--remove-file-manager-actions`: both file managers
// in the user's own folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME). Answers the exit status and
// prints what was done (or failed) on stdout / stderr.
int run(bool remove, const QString &program);

} // namespace FileManagerActions
