// Thunar's uca.xml and Nautilus scripts, merged into and removed from real folders.
#include "AppTestSupport.h"
#include "FileManagerActions.h"

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTest>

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
    if (!file.open(QIODevice::ReadOnly))
        return {"unreadable"};
    QDomDocument document;
    if (!document.setContent(&file))
        return {"not XML"};
    QStringList actions;
    for (QDomElement a = document.documentElement().firstChildElement("action"); !a.isNull(); a = a.nextSiblingElement("action")) {
        QString chinese;
        for (QDomElement n = a.firstChildElement("name"); !n.isNull(); n = n.nextSiblingElement("name"))
            if (n.attribute("xml:lang") == "zh_CN")
                chinese = n.text();
        actions << a.firstChildElement("unique-id").text() + " | " + chinese + " | " + a.firstChildElement("command").text();
    }
    return actions;
}

class TestFileManagerActions : public QObject {
    Q_OBJECT
    std::unique_ptr<TempDir> tmp;

private slots:
    void init() { tmp = std::make_unique<TempDir>(); }
    void cleanup() { tmp.reset(); }

    void thunarMergeKeepsForeignActionsAndIsIdempotent()
    {
        const fs::path system = *tmp / "etc/uca.xml";
        fs::create_directories(system.parent_path());
        writeFile(system, kSystemUca);
        const fs::path uca = *tmp / "config/Thunar/uca.xml";
        const QString program = "/opt/my apps/varnel";
        const QStringList ours{"io.github.varnel.Varnel.extract-here | 解压到这里 | '/opt/my apps/varnel' --extract-here -- %F",
                               "io.github.varnel.Varnel.compress | 压缩… | '/opt/my apps/varnel' --compress -- %F"};
        QString error;

        // No user file yet: the system's actions come along, or Thunar would stop showing them.
        QVERIFY2(FileManagerActions::installThunar(qs(uca), qs(system), program, &error), qPrintable(error));
        QCOMPARE(actionsIn(uca), QStringList{"1-1 |  | exo-open --working-directory %f --launch TerminalEmulator"} + ours);
        const std::string once = readFile(uca);
        QVERIFY2(FileManagerActions::installThunar(qs(uca), qs(system), program, &error), qPrintable(error));
        QCOMPARE(readFile(uca), once);

        // The user's own action added later survives a reinstall and the removal.
        std::string edited = once;
        edited.insert(edited.find("</actions>"), "<action><name>Mine</name><unique-id>42-7</unique-id><command>mine %f</command></action>\n");
        writeFile(uca, edited);
        QVERIFY(FileManagerActions::installThunar(qs(uca), qs(system), "varnel", &error));
        QCOMPARE(actionsIn(uca).size(), 4);
        QVERIFY(actionsIn(uca).contains("42-7 |  | mine %f"));
        QVERIFY(actionsIn(uca).contains("io.github.varnel.Varnel.compress | 压缩… | varnel --compress -- %F"));

        QVERIFY(FileManagerActions::removeThunar(qs(uca), &error));
        QCOMPARE(actionsIn(uca), (QStringList{"1-1 |  | exo-open --working-directory %f --launch TerminalEmulator",
                                              "42-7 |  | mine %f"}));
        const std::string removed = readFile(uca);
        QVERIFY(FileManagerActions::removeThunar(qs(uca), &error));
        QCOMPARE(readFile(uca), removed);

        // A broken file is left alone and said so.
        writeFile(uca, "<actions><action>");
        QVERIFY(!FileManagerActions::installThunar(qs(uca), qs(system), program, &error));
        QVERIFY(error.contains("不是有效的 XML"));
        QCOMPARE(readFile(uca), std::string("<actions><action>"));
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
        QVERIFY(readFile(extract).find("exec /usr/bin/varnel --extract-here -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS")
                != std::string::npos);

        // The script splits the selection on new lines only, and globs nothing.
        const fs::path log = *tmp / "args";
        writeFile(*tmp / "fake", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > " + log.string() + "\n");
        fs::permissions(*tmp / "fake", fs::perms::owner_all);
        QVERIFY(FileManagerActions::installNautilus(qs(scripts), qs(*tmp / "fake"), &error));
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", "/a b/x*.zip\n/c.7z\n");
        script.setProcessEnvironment(env);
        script.start(qs(extract), {});
        QVERIFY(script.waitForFinished(10000));
        QCOMPARE(readFile(log), std::string("[--extract-here]\n[--]\n[/a b/x*.zip]\n[/c.7z]\n"));

        // A user's own script of that name is neither replaced nor removed.
        writeFile(scripts / "压缩…", "#!/bin/sh\necho mine\n");
        QVERIFY(!FileManagerActions::installNautilus(qs(scripts), "varnel", &error));
        QVERIFY(FileManagerActions::removeNautilus(qs(scripts), &error));
        QCOMPARE(treeOf(scripts), std::vector<std::string>{"压缩…"});
        QCOMPARE(readFile(scripts / "压缩…"), std::string("#!/bin/sh\necho mine\n"));
    }

    void theSwitchesOfTheProgram()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", qs(*tmp / "config"));
        env.insert("XDG_DATA_HOME", qs(*tmp / "data"));
        for (const char *option : {"--install-file-manager-actions", "--remove-file-manager-actions"}) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(VARNEL_EXECUTABLE), {option});
            QVERIFY(p.waitForFinished(20000));
            QCOMPARE(p.exitCode(), 0);
            const bool installed = option == std::string("--install-file-manager-actions");
            QCOMPARE(actionsIn(*tmp / "config/Thunar/uca.xml").filter("io.github.varnel").size(), installed ? 2 : 0);
            QCOMPARE(fs::exists(*tmp / "data/nautilus/scripts/解压到这里"), installed);
        }
    }
};

} // namespace

QTEST_GUILESS_MAIN(TestFileManagerActions)
#include "test_filemanageractions.moc"
