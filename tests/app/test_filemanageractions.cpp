// Thunar's uca.xml and Nautilus scripts, merged into and removed from real folders.
#include "AppTestSupport.h"
#include "platform/FileManagerActions.h"

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

using namespace testsupport;

namespace {

// A system default with one action of Thunar's own, as thunar-data ships it.
const char *kSystemUca = R"(<?xml version="1.0" encoding="UTF-8"?>
<actions>
<action>
	<icon>utilities-terminal</icon>
	<name>Open Terminal Here</name>
	<unique-id>1-1</unique-id>
	<command>exo-open --working-directory %f --launch TerminalEmulator</command>
	<description>Example for a custom action</description>
	<patterns>*</patterns>
	<startup-notify/>
	<directories/>
</action>
</actions>
)";

// Each action as "unique-id | zh_CN name | command".
QStringList actionsIn(const fs::path &uca)
{
    QFile file(qs(uca));
    // A failure is returned as a one-entry list, not an empty one, so a comparison with the
    // expected actions fails and prints the reason. Tests that expect no actions at all also
    // depend on this difference.
    if (!file.open(QIODevice::ReadOnly))
        return {"unreadable"};
    QDomDocument document;
    if (!document.setContent(&file))
        return {"not XML"};
    QStringList actions;
    for (QDomElement a = document.documentElement().firstChildElement("action"); !a.isNull(); a = a.nextSiblingElement("action")) {
        QString chinese;
        // An action may carry several name elements, one per language. Without a zh_CN one the
        // middle column stays empty, which is why the system's action reads "1-1 |  | exo-open
        // ...".
        for (QDomElement n = a.firstChildElement("name"); !n.isNull(); n = n.nextSiblingElement("name"))
            if (n.attribute("xml:lang") == "zh_CN")
                chinese = n.text();
        actions << a.firstChildElement("unique-id").text() + " | " + chinese + " | " + a.firstChildElement("command").text();
    }
    return actions;
}

// Test functions share only the temporary folder, and that is new for each of them, so they can
// run alone or in any order.
class TestFileManagerActions : public QObject {
    Q_OBJECT
    std::unique_ptr<TempDir> tmp;

private slots:
    // Qt Test calls this before every test function and again before every data row, and calls
    // cleanup() after each, even a failed one. A row therefore never sees files from the row
    // before.
    void init() { tmp = std::make_unique<TempDir>(); }
    void cleanup() { tmp.reset(); }

    void thunarMergeKeepsForeignActionsAndIsIdempotent()
    {
        const fs::path system = *tmp / "etc/uca.xml";
        fs::create_directories(system.parent_path());
        writeFile(system, kSystemUca);
        const fs::path uca = *tmp / "config/Thunar/uca.xml";
        const QString program = "/opt/my apps/varnel";
        // The program path contains a space, so the command must hold it in single quotes. The
        // later install with plain "varnel" expects no quotes.
        const QStringList ours{"io.github.varnel.Varnel.extract-here | 解压到这里 | '/opt/my apps/varnel' --extract-here -- %F",
                               "io.github.varnel.Varnel.compress | 压缩… | '/opt/my apps/varnel' --compress -- %F"};
        QString error;

        // No user file yet: the system's actions come along, or Thunar would stop showing them.
        QVERIFY2(FileManagerActions::installThunar(qs(uca), qs(system), program, &error), qPrintable(error));
        // The lists are compared in order: the system's action comes first and the two added ones
        // follow it.
        QCOMPARE(actionsIn(uca), QStringList{"1-1 |  | exo-open --working-directory %f --launch TerminalEmulator"} + ours);
        const std::string once = readFile(uca);
        QVERIFY2(FileManagerActions::installThunar(qs(uca), qs(system), program, &error), qPrintable(error));
        // Comparing the bytes is stricter than comparing the actions, as a second install that
        // only changed whitespace or repeated a name would also fail here.
        QCOMPARE(readFile(uca), once);

        // The user's own action added later survives a reinstall and the removal.
        std::string edited = once;
        // The new action goes in front of the closing tag. The tag must be in the file as written,
        // because insert() throws when find() returns npos.
        edited.insert(edited.find("</actions>"), "<action><name>Mine</name><unique-id>42-7</unique-id><command>mine %f</command></action>\n");
        writeFile(uca, edited);
        // Installing with another program path must replace the two entries, not add two more: one
        // from the system, two of ours and the user's one make 4.
        QVERIFY(FileManagerActions::installThunar(qs(uca), qs(system), "varnel", &error));
        QCOMPARE(actionsIn(uca).size(), 4);
        QVERIFY(actionsIn(uca).contains("42-7 |  | mine %f"));
        QVERIFY(actionsIn(uca).contains("io.github.varnel.Varnel.compress | 压缩… | varnel --compress -- %F"));

        QVERIFY(FileManagerActions::removeThunar(qs(uca), qs(system), &error));
        // The extra parentheses keep the macro from taking the comma inside the braces as the
        // start of another argument.
        QCOMPARE(actionsIn(uca), (QStringList{"1-1 |  | exo-open --working-directory %f --launch TerminalEmulator",
                                              "42-7 |  | mine %f"}));
        const std::string removed = readFile(uca);
        // Removing when nothing is left to remove counts as success and must not rewrite the file
        // differently.
        QVERIFY(FileManagerActions::removeThunar(qs(uca), qs(system), &error));
        QCOMPARE(readFile(uca), removed);

        // A broken file is left alone and said so.
        writeFile(uca, "<actions><action>");
        QVERIFY(!FileManagerActions::installThunar(qs(uca), qs(system), program, &error));
        QVERIFY(error.contains("不是有效的 XML"));
        QCOMPARE(readFile(uca), std::string("<actions><action>"));
    }

    void aFileThatInstallCreatedGoesWithRemoval_data()
    {
        QTest::addColumn<bool>("systemDefault");
        QTest::newRow("copy of the system's") << true;
        QTest::newRow("no system file") << false;
    }
    void aFileThatInstallCreatedGoesWithRemoval()
    {
        QFETCH(bool, systemDefault);
        const fs::path system = *tmp / "etc/uca.xml";
        if (systemDefault) {
            fs::create_directories(system.parent_path());
            writeFile(system, kSystemUca);
        }
        const fs::path uca = *tmp / "config/Thunar/uca.xml";
        QString error;
        QVERIFY2(FileManagerActions::installThunar(qs(uca), qs(system), "varnel", &error), qPrintable(error));
        // The second install finds a file that the first one made. Removal must still recognise it
        // as created by install and delete it, with or without a system default.
        QVERIFY(FileManagerActions::installThunar(qs(uca), qs(system), "varnel", &error));
        QVERIFY2(FileManagerActions::removeThunar(qs(uca), qs(system), &error), qPrintable(error));
        QVERIFY(!fs::exists(uca));

        // Once the user has added an action of their own, the file is theirs too and stays.
        QVERIFY(FileManagerActions::installThunar(qs(uca), qs(system), "varnel", &error));
        std::string edited = readFile(uca);
        edited.insert(edited.find("</actions>"), "<action><name>Mine</name><unique-id>42-7</unique-id><command>mine %f</command></action>\n");
        writeFile(uca, edited);
        QVERIFY(FileManagerActions::removeThunar(qs(uca), qs(system), &error));
        // Only the last action is checked because the rows differ in what precedes it: the
        // system's action is there in the first row and absent in the second.
        QCOMPARE(actionsIn(uca).last(), QStringLiteral("42-7 |  | mine %f"));

        // A file the user had before, even one with nothing else in it, stays.
        writeFile(uca, "<actions/>");
        QVERIFY(FileManagerActions::installThunar(qs(uca), qs(system), "varnel", &error));
        QVERIFY(FileManagerActions::removeThunar(qs(uca), qs(system), &error));
        // An empty list proves both that the two entries are gone and that the file still exists,
        // since a deleted file would give "unreadable".
        QCOMPARE(actionsIn(uca), QStringList{});
    }

    void whatIsNotARegularFileIsLeftAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("link to a file") << "link";
        QTest::newRow("folder") << "folder";
    }
    void whatIsNotARegularFileIsLeftAlone()
    {
        QFETCH(QString, kind);
        const fs::path uca = *tmp / "config/Thunar/uca.xml";
        const fs::path scripts = *tmp / "data/nautilus/scripts";
        const fs::path target = *tmp / "elsewhere";
        fs::create_directories(uca.parent_path());
        fs::create_directories(scripts);
        // The same kind of obstacle is put in both places, at the Thunar file and at one of the
        // two script names, so one row covers both installers.
        for (const fs::path &at : {uca, scripts / "压缩…"}) {
            if (kind == "fifo")
                QCOMPARE(::mkfifo(at.c_str(), 0644), 0);
            else if (kind == "folder")
                fs::create_directory(at);
            else
                fs::create_symlink(target / at.filename(), at);
        }
        // Both link rows make the same links, but only this one creates their targets. For
        // "dangling" the folder "elsewhere" never exists, so the links lead nowhere.
        if (kind == "link") {
            fs::create_directory(target);
            writeFile(target / "uca.xml", "<actions/>");
            // The linked script's text says it was installed by this program, so the row covers a
            // link whose target looks like one of our own scripts.
            writeFile(target / "压缩…", "#!/bin/sh\n# Installed by varnel --install-file-manager-actions\n");
        }
        // The snapshot is taken after the obstacles are in place, so the comparison at the end
        // covers them and the link targets too.
        const auto before = snapshotOf(tmp->path());
        QString error;
        QVERIFY(!FileManagerActions::installThunar(qs(uca), qs(*tmp / "none"), "varnel", &error));
        QVERIFY2(error.startsWith(qs(uca) + " 不是普通文件"), qPrintable(error));
        QVERIFY(!FileManagerActions::removeThunar(qs(uca), qs(*tmp / "none"), &error));
        QVERIFY(!FileManagerActions::installNautilus(qs(scripts), "varnel", &error));
        QVERIFY2(error.startsWith(qs(scripts / "压缩…") + " 不是普通文件"), qPrintable(error));
        // Unlike removeThunar(), which reports failure here, removeNautilus() passes over an entry
        // it will not touch and still succeeds.
        QVERIFY(FileManagerActions::removeNautilus(qs(scripts), &error));
        // The scripts installed before the failing one may be there; nothing else changed.
        fs::remove(scripts / "解压到这里");
        QCOMPARE(snapshotOf(tmp->path()), before);
    }

    void anOversizedUcaIsNotRead()
    {
        const fs::path uca = *tmp / "uca.xml";
        // The file is 9 + 1048576 + 10 = 1048595 bytes, just over 1 MiB, and is valid XML, so its
        // size is the only reason to refuse it.
        std::string big = "<actions>" + std::string(1 << 20, ' ') + "</actions>";
        writeFile(uca, big);
        QString error;
        QVERIFY(!FileManagerActions::installThunar(qs(uca), qs(*tmp / "none"), "varnel", &error));
        QVERIFY2(error.contains("太大"), qPrintable(error));
        QVERIFY(!FileManagerActions::removeThunar(qs(uca), qs(*tmp / "none"), &error));
        QCOMPARE(readFile(uca), big);
        // Just under the limit it is read.
        big.erase(0, 100);
        // The erase took the opening tag and 91 spaces, so the tag is put back. The result is
        // 1048504 bytes, 72 below 1 MiB.
        writeFile(uca, "<actions>" + big);
        QVERIFY2(FileManagerActions::installThunar(qs(uca), qs(*tmp / "none"), "varnel", &error), qPrintable(error));
    }

    void foldersNeedAUsableHome_data()
    {
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QString>("uca");
        QTest::addColumn<QString>("scripts");
        QTest::newRow("unset") << QStringList{} << "" << "";
        QTest::newRow("empty") << QStringList{"HOME="} << "" << "";
        QTest::newRow("relative") << QStringList{"HOME=home"} << "" << "";
        QTest::newRow("root") << QStringList{"HOME=/"} << "" << "";
        QTest::newRow("missing") << QStringList{"HOME=/nonexistent/home"} << "" << "";
        QTest::newRow("unset with XDG folders") << QStringList{"XDG_CONFIG_HOME=/c", "XDG_DATA_HOME=/d"} << "" << "";
        // This row uses /tmp because the home folder has to exist, as the "missing" row shows. The
        // XDG folders /c and /d need not exist.
        QTest::newRow("HOME") << QStringList{"HOME=/tmp"} << "/tmp/.config/Thunar/uca.xml" << "/tmp/.local/share/nautilus/scripts";
        QTest::newRow("XDG folders") << QStringList{"HOME=/tmp", "XDG_CONFIG_HOME=/c", "XDG_DATA_HOME=/d"}
                                     << "/c/Thunar/uca.xml" << "/d/nautilus/scripts";
        QTest::newRow("relative XDG folders are ignored")
            << QStringList{"HOME=/tmp", "XDG_CONFIG_HOME=c", "XDG_DATA_HOME="} << "/tmp/.config/Thunar/uca.xml"
            << "/tmp/.local/share/nautilus/scripts";
    }
    void foldersNeedAUsableHome()
    {
        QFETCH(QStringList, variables);
        QFETCH(QString, uca);
        QFETCH(QString, scripts);
        // A default-constructed environment is empty, so the variables of whoever runs the test
        // cannot influence a row.
        QProcessEnvironment env;
        for (const QString &v : variables)
            env.insert(v.section('=', 0, 0), v.section('=', 1));
        QString error;
        const auto folders = FileManagerActions::foldersOf(env, &error);
        QCOMPARE(folders ? folders->uca : QString(), uca);
        QCOMPARE(folders ? folders->scripts : QString(), scripts);
        // The error text must be set exactly when no folders are returned, so a success that
        // leaves a message behind fails as well.
        QCOMPARE(error.isEmpty(), bool(folders));
    }

    void nautilusScripts()
    {
        const fs::path scripts = *tmp / "data/nautilus/scripts";
        QString error;
        QVERIFY2(FileManagerActions::installNautilus(qs(scripts), "/usr/bin/varnel", &error), qPrintable(error));
        QVERIFY(FileManagerActions::installNautilus(qs(scripts), "/usr/bin/varnel", &error));
        QCOMPARE(treeOf(scripts), (std::vector<std::string>{"压缩…", "解压到这里"}));
        const fs::path extract = scripts / "解压到这里";
        QCOMPARE(fs::status(extract).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        // The variable is deliberately without quotes: the shell has to split it so that each
        // selected file becomes an argument of its own.
        QVERIFY(readFile(extract).find("exec /usr/bin/varnel --extract-here -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS")
                != std::string::npos);

        // The script splits the selection on new lines only, and globs nothing.
        const fs::path log = *tmp / "args";
        writeFile(*tmp / "fake", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > " + log.string() + "\n");
        fs::permissions(*tmp / "fake", fs::perms::owner_all);
        QVERIFY(FileManagerActions::installNautilus(qs(scripts), qs(*tmp / "fake"), &error));
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The space must not split the first path, the asterisk must stay literal, and the
        // trailing new line must not add an empty argument. Two switches and two files make four
        // lines.
        env.insert("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", "/a b/x*.zip\n/c.7z\n");
        script.setProcessEnvironment(env);
        // The script is started directly and not through sh, so this also depends on its execute
        // permission and its first line.
        script.start(qs(extract), {});
        QVERIFY(script.waitForFinished(10000));
        QCOMPARE(readFile(log), std::string("[--extract-here]\n[--]\n[/a b/x*.zip]\n[/c.7z]\n"));

        // A user's own script of that name is neither replaced nor removed.
        writeFile(scripts / "压缩…", "#!/bin/sh\necho mine\n");
        QVERIFY(!FileManagerActions::installNautilus(qs(scripts), "varnel", &error));
        // Removal succeeds although a foreign script holds one of the names. It deletes the other
        // script, left from the earlier installs.
        QVERIFY(FileManagerActions::removeNautilus(qs(scripts), &error));
        QCOMPARE(treeOf(scripts), std::vector<std::string>{"压缩…"});
        QCOMPARE(readFile(scripts / "压缩…"), std::string("#!/bin/sh\necho mine\n"));
    }

    void theSwitchesOfTheProgram()
    {
        // Without a HOME nothing is written anywhere, even with the XDG folders set.
        {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove("HOME");
            env.insert("XDG_CONFIG_HOME", qs(*tmp / "config"));
            env.insert("XDG_DATA_HOME", qs(*tmp / "data"));
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(VARNEL_EXECUTABLE), {"--install-file-manager-actions"});
            QVERIFY(p.waitForFinished(20000));
            QCOMPARE(p.exitCode(), 1);
            QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("没有可用的主文件夹")));
            QCOMPARE(treeOf(tmp->path()), std::vector<std::string>{});
        }

        // HOME is inherited here and must be usable, or the program would exit with 1 as above.
        // The XDG folders keep the run out of the real user's configuration.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", qs(*tmp / "config"));
        env.insert("XDG_DATA_HOME", qs(*tmp / "data"));
        // The order matters, since removal works on what the install run left in the same folders.
        for (const char *option : {"--install-file-manager-actions", "--remove-file-manager-actions"}) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(VARNEL_EXECUTABLE), {option});
            QVERIFY(p.waitForFinished(20000));
            QCOMPARE(p.exitCode(), 0);
            const bool installed = option == std::string("--install-file-manager-actions");
            // This holds after removal whether the file was deleted or kept: the "unreadable"
            // entry does not match the filter either, so the count is 0.
            QCOMPARE(actionsIn(*tmp / "config/Thunar/uca.xml").filter("io.github.varnel").size(), installed ? 2 : 0);
            QCOMPARE(fs::exists(*tmp / "data/nautilus/scripts/解压到这里"), installed);
        }
    }
};

} // namespace

// The guiless main creates only a QCoreApplication, so the tests run without a display. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFileManagerActions)
#include "test_filemanageractions.moc"
