/*
 * Drives the running shell in one process: paths and launch requests go in through the coordinator
 * and the delegate, and results are read back from windows, sheets, signals and files on disk. The
 * coordinator is shared by all cases, so each case or data row gets a new temporary folder and
 * empty records, and ends by closing its windows. Hooks installed once at the start record
 * revealed paths and the titles of new windows. Modal dialogs are answered by whileModal
 * callbacks, which must be registered before the call that opens the dialog. Work finishes
 * asynchronously, so cases wait on signals or retry a condition.
 */
#include "AppTestSupport.h"
#include "platform/FileChooser.h"
#include "platform/NativePath.h"
#include "platform/Reveal.h"
#include "sheets/CompressSheet.h"
#include "sheets/ProgressSheet.h"
#include "shell/AppCoordinator.h"
#include "shell/AppDelegate.h"
#include "shell/AppSetup.h"
#include "shell/DropWindowController.h"
#include "shell/SingleInstance.h"
#include "shell/WindowPlacement.h"
#include "shell/Work.h"
#include "widgets/Widgets.h"
#include "window/ArchiveWindowController.h"

#include <kestrum/ArchiveReader.h>
#include <kestrum/Kestrum.h>

#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QLineEdit>
#include <QMainWindow>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTreeView>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>
#include <thread>

using namespace kestrum;
using namespace testsupport;

namespace {

AppCoordinator &coordinator()
{
    return AppCoordinator::shared();
}

// Gives an empty list both when there is no compress sheet and when one is still held but no
// longer visible, so a dismissed sheet never counts as an answer.
QStringList sourcesOfSheet()
{
    CompressSheet *sheet = coordinator().compressSheet();
    return sheet && sheet->window()->isVisible() ? sheet->sources() : QStringList();
}

// The two lists are filled by hooks that capture this object. They describe the current case
// alone, because init() empties them.
class TestShell : public QObject {
    Q_OBJECT
    std::unique_ptr<TempDir> tmp;
    QStringList revealed;
    // Titles in the order the windows were made. The drop window appears here too, as "Varnel", so
    // cases that care about archives take it out first.
    QStringList windowsMade;
    std::unique_ptr<AppDelegate> delegate;

    // Valid between init() and cleanup(), while tmp is set. The file need not exist.
    QString path(const char *name) const { return qs(*tmp / name); }

private slots:
    // Test mode and separate settings come first, so that nothing created afterwards reads or
    // changes the real user's configuration.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        isolateSettings();
        configureApplication(*qApp);
        // Replaces the call to the desktop's file manager, so a finished job leaves a path in the
        // list instead of opening a window.
        Reveal::setHandler([this](const QString &p) { revealed << p; });
        delegate = std::make_unique<AppDelegate>();
        // Called for each window the coordinator makes. The title is taken at that moment, so
        // later title changes do not show up in the list, and the menus are installed the way the
        // application has them.
        coordinator().decorateWindow = [this](QMainWindow *w) {
            windowsMade << w->windowTitle();
            delegate->installMenus(w);
        };
    }
    void init()
    {
        // Installed anew each time, so that passwords one case puts into its keyring do not reach
        // the next.
        FakeKeyring::install(false);
        tmp = std::make_unique<TempDir>();
        revealed.clear();
        windowsMade.clear();
    }
    // The order matters. Pollers stop first, so that a leftover callback cannot click in a dialog
    // of the next case; then the windows close, and the folder goes once no archive window refers
    // to it any more.
    void cleanup()
    {
        stopModalPollers();
        closeAllTopLevels();
        // Controllers leave the coordinator some time after their windows close, so the count has
        // to be polled.
        QTRY_COMPARE(coordinator().archiveWindowCount(), std::size_t(0));
        tmp.reset();
    }

    // If every path looks like an archive, each gets its own window, in order. A single other path
    // sends the whole list, archives included, to one compress sheet. None of these files is
    // created, so the rows are decided by name.
    void routing_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("windows");
        QTest::addColumn<bool>("sheet");
        // The zip opens no window here: it becomes a source beside the text file.
        QTest::newRow("zip and text") << QStringList{"a.zip", "b.txt"} << QStringList{} << true;
        QTest::newRow("upper-case extension") << QStringList{"Photos.ZIP"} << QStringList{"Photos.ZIP"} << false;
        QTest::newRow("two archives in order") << QStringList{"x.tar.gz", "y.7z"} << QStringList{"x.tar.gz", "y.7z"} << false;
        QTest::newRow("folder") << QStringList{"folder"} << QStringList{} << true;
        QTest::newRow("no extension") << QStringList{"README"} << QStringList{} << true;
        QTest::newRow("split volume") << QStringList{"x.7z.001"} << QStringList{"x.7z.001"} << false;
        QTest::newRow("rar volumes") << QStringList{"y.part2.rar", "z.r00"} << QStringList{"y.part2.rar", "z.r00"} << false;
        // Four digits are a volume number just when the set is there to prove it, so this one is a
        // file to compress.
        QTest::newRow("number, not a volume") << QStringList{"report.2024"} << QStringList{} << true;
        QTest::newRow("nothing") << QStringList{} << QStringList{} << false;
    }
    void routing()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, windows);
        QFETCH(bool, sheet);
        QStringList paths;
        for (const QString &n : names)
            paths << qs(*tmp / n.toStdString());
        // A compress sheet from an earlier row must not count for this one.
        if (coordinator().compressSheet())
            coordinator().compressSheet()->cancel();
        coordinator().handle(paths);
        QStringList archiveWindows = windowsMade;
        archiveWindows.removeAll(QStringLiteral("Varnel"));
        QCOMPARE(archiveWindows, windows);
        // The sheet must hold the complete list in the order given, not merely the names that are
        // not archives.
        QCOMPARE(sourcesOfSheet(), sheet ? paths : QStringList());
    }

    void volumesPastTheThousandthRouteBesideTheirSet()
    {
        // ".1000" is a volume only where its set reached ".999": the folder decides, not the name.
        writeFile(*tmp / "big.7z.999", "");
        // big.7z.999 lies beside this path, so it opens a window. alone.1000 has no such neighbour
        // and goes to the compress sheet.
        coordinator().handle({path("big.7z.1000")});
        coordinator().handle({path("alone.1000")});
        QStringList archiveWindows = windowsMade;
        archiveWindows.removeAll(QStringLiteral("Varnel"));
        QCOMPARE(archiveWindows, QStringList{"big.7z.1000"});
        QCOMPARE(sourcesOfSheet(), QStringList{path("alone.1000")});
    }

    // Windows are keyed by location: opening the same path again gives the existing window, and a
    // closed one is made anew.
    void oneWindowPerLocation()
    {
        writeArchive(*tmp / "one.zip", "zip", {file("a")});
        coordinator().open(path("one.zip"));
        coordinator().open(path("one.zip"));
        QCOMPARE(coordinator().archiveWindowCount(), std::size_t(1));
        ArchiveWindowController *first = coordinator().archiveWindow(path("one.zip"));
        // The three menus come from the decorateWindow hook, so this also shows that the hook ran
        // for an archive window.
        QVERIFY(first->window()->menuBar()->actions().size() == 3);
        first->window()->close();
        QTRY_COMPARE(coordinator().archiveWindowCount(), std::size_t(0));
        coordinator().open(path("one.zip"));
        QCOMPARE(coordinator().archiveWindowCount(), std::size_t(1));
        // Three calls to open made two windows: the second call reused the first window, the third
        // came after it was closed.
        QCOMPARE(windowsMade, (QStringList{"one.zip", "one.zip"}));

        // A second archive's window does not open exactly on top of the first.
        writeArchive(*tmp / "two.zip", "zip", {file("b")});
        coordinator().open(path("two.zip"));
        const QPoint one = coordinator().archiveWindow(path("one.zip"))->window()->pos();
        const QPoint two = coordinator().archiveWindow(path("two.zip"))->window()->pos();
        // A full cascade step moves 28 pixels on each axis, a distance of 56 by this measure; half
        // of that is enough to pass.
        QVERIFY((one - two).manhattanLength() >= 28);
    }

    void recentArchivesMenu()
    {
        Work::clearRecentArchives();
        writeArchive(*tmp / "r1.zip", "zip", {file("a")});
        writeArchive(*tmp / "r2.7z", "7zip", {file("b")});
        coordinator().open(path("r1.zip"));
        coordinator().open(path("r2.7z"));
        // findChild sees just the window's own descendants. A menu owned elsewhere is merely
        // attached to the menu bar, so the loop below walks the actions to reach it.
        auto *recent = coordinator().archiveWindow(path("r1.zip"))->window()->findChild<QMenu *>("recentMenu");
        if (!recent)
            for (QAction *top : coordinator().archiveWindow(path("r1.zip"))->window()->menuBar()->actions())
                if (top->menu())
                    for (QAction *item : top->menu()->actions())
                        if (item->menu() && item->menu()->objectName() == "recentMenu")
                            recent = item->menu();
        QVERIFY(recent);
        QCOMPARE(recent->title(), QStringLiteral("最近打开"));
        // Builds the entries now, since the menu is never really shown here.
        delegate->fillRecentMenu();
        QStringList items;
        for (QAction *a : recent->actions())
            if (!a->isSeparator())
                items << a->text();
        // The archive opened last comes first, and the item that clears the list closes the menu
        // after a separator.
        QCOMPARE(items, (QStringList{"r2.7z", "r1.zip", "清除最近打开"}));
        // The menu is used again after this, so it has to outlive the window it was found through.
        closeAllTopLevels();
        QTRY_COMPARE(coordinator().archiveWindowCount(), std::size_t(0));
        // An item opens its archive again; clearing empties the list.
        recent->actions().at(1)->trigger();
        QVERIFY(coordinator().archiveWindow(path("r1.zip")));
        // The clearing item is looked up by object name, and taken as the last action if that
        // finds nothing.
        recent->findChild<QAction *>("clearRecent") ? recent->findChild<QAction *>("clearRecent")->trigger()
                                                   : recent->actions().back()->trigger();
        QVERIFY(Work::recentArchives().isEmpty());
    }

    void passwordBookWindow()
    {
        auto keyring = FakeKeyring::install(true, {"新的密码", "old"});
        QStringList shown;
        bool deleted = false;
        // showPasswordBook() blocks while the dialog is open, so the work is done from this
        // callback, which is called repeatedly. The first pass records the rows and deletes one; a
        // later pass sees the flag and closes the dialog.
        whileModal<QDialog>([&](QDialog *book) {
            if (book->objectName() != "passwordBook")
                return;
            auto *list = book->findChild<QListWidget *>("passwordList");
            if (!deleted) {
                for (int i = 0; i < list->count(); ++i)
                    shown << list->item(i)->text();
                // Row 0 is the newest password, 新的密码, so "old" has to be the one left in the
                // keyring.
                list->setCurrentRow(0);
                book->findChild<QPushButton *>("deleteButton")->click();
                deleted = true;
                return;
            }
            book->accept();
        });
        // The mask counts characters, not bytes: the four Chinese characters take twelve bytes in
        // UTF-8 but give four dots.
        delegate->showPasswordBook();
        // masked, newest first; deleting takes it out of the keyring
        QCOMPARE(shown, (QStringList{"●●●●（4 位）", "●●●（3 位）"}));
        QCOMPARE(keyring->passwords, QStringList{"old"});
    }

    void cascadedPositions()
    {
        // For a window of 400 by 300 in this area, the top left corner fits up to x = 600 and y =
        // 500.
        const QRect area(0, 0, 1000, 800);
        const QSize size(400, 300);
        QCOMPARE(cascadedPosition({300, 250}, {}, area, size), QPoint(300, 250));
        QCOMPARE(cascadedPosition({300, 250}, {{300, 250}}, area, size), QPoint(328, 278));
        // The step is repeated until the spot is free: 300 + 28 is taken as well, so the result is
        // 300 + 56 and 250 + 56. In the last check, 590 + 28 = 618 passes the limit of 600.
        QCOMPARE(cascadedPosition({300, 250}, {{300, 250}, {328, 278}}, area, size), QPoint(356, 306));
        // off the bottom right: back to the top left
        QCOMPARE(cascadedPosition({590, 490}, {{590, 490}}, area, size), QPoint(0, 0));
    }

    // The archive is always mixed.zip, and a member ending in a slash is a folder. "unwrap" is the
    // user's setting for single items, "taken" a file that already blocks a name, "tree" what must
    // lie beside the archive afterwards, and "revealed" the item shown to the user.
    void extractHereNeverDoublesAFolder_data()
    {
        QTest::addColumn<QStringList>("members");
        QTest::addColumn<bool>("unwrap");
        QTest::addColumn<QString>("taken");
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("revealed");
        const QStringList named{"mixed/", "mixed/a", "mixed/sub/", "mixed/sub/b"};
        // the folder named like the archive is never repeated, box or no box
        QTest::newRow("own name, box off") << named << false << "" << QStringList{"mixed", "mixed/a", "mixed/sub", "mixed/sub/b"} << "mixed";
        QTest::newRow("own name, box on") << named << true << "" << QStringList{"mixed", "mixed/a", "mixed/sub", "mixed/sub/b"} << "mixed";
        // A plain file called mixed blocks the name, so the result becomes mixed (2). The
        // archive's own top folder merges into it, instead of giving mixed (2)/mixed.
        QTest::newRow("own name, folder taken") << named << false << "mixed" << QStringList{"mixed", "mixed (2)", "mixed (2)/a", "mixed (2)/sub", "mixed (2)/sub/b"} << "mixed (2)";
        // One level is merged, not two: the inner mixed is real content and stays.
        QTest::newRow("own name inside own name") << QStringList{"mixed/", "mixed/mixed/", "mixed/mixed/x"} << false << ""
                                                  << QStringList{"mixed", "mixed/mixed", "mixed/mixed/x"} << "mixed";
        QTest::newRow("other folder, box off") << QStringList{"other/", "other/a"} << false << ""
                                               << QStringList{"mixed", "mixed/other", "mixed/other/a"} << "mixed";
        QTest::newRow("other folder, box on") << QStringList{"other/", "other/a"} << true << "" << QStringList{"other", "other/a"} << "other";
        QTest::newRow("other folder taken") << QStringList{"other/", "other/a"} << true << "other"
                                            << QStringList{"other", "other (2)", "other (2)/a"} << "other (2)";
        QTest::newRow("one file, box off") << QStringList{"only.txt"} << false << "" << QStringList{"mixed", "mixed/only.txt"} << "mixed";
        QTest::newRow("one file, box on") << QStringList{"only.txt"} << true << "" << QStringList{"only.txt"} << "only.txt";
        // For a file the number goes before the extension, so the type of the file is kept.
        QTest::newRow("one file taken") << QStringList{"only.txt"} << true << "only.txt" << QStringList{"only (2).txt", "only.txt"}
                                        << "only (2).txt";
        // Two items at the top level are never unwrapped, whatever the setting, since they would
        // scatter beside the archive.
        QTest::newRow("several, box on") << QStringList{"a", "b"} << true << "" << QStringList{"mixed", "mixed/a", "mixed/b"} << "mixed";
    }
    void extractHereNeverDoublesAFolder()
    {
        QFETCH(QStringList, members);
        QFETCH(bool, unwrap);
        QFETCH(QString, taken);
        QFETCH(QStringList, tree);
        QFETCH(QString, revealed);
        std::vector<Member> content;
        for (const QString &m : members)
            content.push_back(m.endsWith('/') ? dir(m.toStdString()) : file(m.toStdString(), "x"));
        // A folder of its own keeps the listing below down to the archive, the blocking file and
        // the results.
        const fs::path in = *tmp / "in";
        fs::create_directory(in);
        writeArchive(in / "mixed.zip", "zip", content);
        if (!taken.isEmpty())
            writeFile(in / taken.toStdString(), "the user's");
        // The setting outlives this row, so the old value is kept and put back before the
        // comparisons: a failed QCOMPARE returns at once and would skip the restore.
        const bool before = Work::unwrapsSingleItem();
        Work::setUnwrapsSingleItem(unwrap);
        // The spy is created before the call, so that a quick finish is not missed.
        QSignalSpy finished(&coordinator(), &AppCoordinator::inPlaceFinished);
        coordinator().extractInPlace({qs(in / "mixed.zip")});
        QVERIFY(finished.wait());
        Work::setUnwrapsSingleItem(before);
        std::vector<std::string> expected{"mixed.zip"};
        for (const QString &t : tree)
            expected.push_back(t.toStdString());
        // treeOf() is compared as a sorted list, and the archive's name has to take its place
        // among the row's entries.
        std::sort(expected.begin(), expected.end());
        QCOMPARE(treeOf(in), expected);
        // The fetched column hides the member of the same name, hence this->.
        QCOMPARE(this->revealed, QStringList{qs(in / revealed.toStdString())});
        if (!taken.isEmpty())
            QCOMPARE(readFile(in / taken.toStdString()), std::string("the user's"));
    }

    void extractInPlace()
    {
        writeArchive(*tmp / "a.zip", "zip", {file("from-zip")});
        // The name says rar but the content is a tar, so it opens just if the format is read from
        // the data.
        writeArchive(*tmp / "a.rar", "pax", {file("from-tar")});
        // Both archives have the base name a, and that folder is taken although it is empty, so
        // the results are a (2) and a (3).
        fs::create_directory(*tmp / "a");
        QSignalSpy finished(&coordinator(), &AppCoordinator::inPlaceFinished);
        coordinator().extractInPlace({path("a.zip"), path("a.rar")});
        QTRY_COMPARE(finished.count(), 2);
        QVERIFY(fs::is_empty(*tmp / "a"));
        QStringList folders{path("a (2)"), path("a (3)")};
        // Which archive gets which number, and which finishes first, is not fixed, so folders and
        // contents are compared without regard to order.
        QCOMPARE(QSet<QString>(revealed.begin(), revealed.end()), QSet<QString>(folders.begin(), folders.end()));
        std::vector<std::string> contents{treeOf(*tmp / "a (2)").at(0), treeOf(*tmp / "a (3)").at(0)};
        std::sort(contents.begin(), contents.end());
        QCOMPARE(contents, (std::vector<std::string>{"from-tar", "from-zip"}));

        // All volumes of a set chosen: one extraction, into a folder named after the set.
        writeArchive(*tmp / "whole.zip", "zip", {file("in-set", std::string(5000, 's'))}, "zip:compression=store");
        // The content is stored uncompressed, so the zip is a little over 5000 bytes and splits
        // into three volumes: 2000, 2000 and the rest. Numbering starts at 001, as for a real set.
        QCOMPARE(run("cd '" + tmp->path().string() + "' && split -b 2000 -d -a 3 --numeric-suffixes=1 whole.zip set.zip. && rm whole.zip"), 0);
        revealed.clear();
        finished.clear();
        // Three paths of one set must collapse into one job, reported under the first volume.
        coordinator().extractInPlace({path("set.zip.001"), path("set.zip.002"), path("set.zip.003")});
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.takeFirst(), (QVariantList{path("set.zip.001"), true}));
        QCOMPARE(revealed, QStringList{path("set")});
        QCOMPARE(readFile(*tmp / "set/in-set"), std::string(5000, 's'));
        // takeFirst() emptied the spy, so a second extraction of the same set would show up as a
        // new signal during this wait.
        QTest::qWait(300);
        QCOMPARE(finished.count(), 0);
        QVERIFY(!fs::exists(*tmp / "set (2)"));
    }

    // Two failures that end differently: a missing password leads to a window where it can be
    // entered, without an alert, while a damaged archive raises an alert. Neither may leave a
    // folder behind.
    void extractInPlaceFailures()
    {
        writeArchive(*tmp / "locked.zip", "zip", {file("s", "secret")}, "zip:encryption=aes256", "pw");
        QSignalSpy finished(&coordinator(), &AppCoordinator::inPlaceFinished);
        coordinator().extractInPlace({path("locked.zip")});
        QVERIFY(finished.wait());
        QVERIFY(!fs::exists(*tmp / "locked"));
        QVERIFY(coordinator().archiveWindow(path("locked.zip")));
        QVERIFY(!activeModal<QMessageBox>());

        // It has the signature of a zip but no usable structure after it, so it is recognised and
        // then fails.
        writeFile(*tmp / "broken.zip", "PK\x03\x04 this is not really a zip");
        QString title, text;
        whileModal<QMessageBox>([&](QMessageBox *box) {
            title = box->text();
            text = box->informativeText();
            box->buttons().front()->click();
        });
        coordinator().extractInPlace({path("broken.zip")});
        // The spy still holds the signal of the locked archive, so the broken one brings the count
        // to two.
        QTRY_COMPARE(finished.count(), 2);
        QCOMPARE(title, QStringLiteral("解压失败：broken.zip"));
        QVERIFY(!text.isEmpty());
        QVERIFY(!fs::exists(*tmp / "broken"));
    }

    // The format list is ordered ZIP, 7Z, TAR.GZ, TAR.XZ, and the indexes 0 to 3 below rely on it.
    // The sheet is never shown; its controls are read and set directly.
    void compressSheetStartAndTexts()
    {
        writeFile(*tmp / "one.txt", "1");
        CompressSheet sheet({path("one.txt")});
        QCOMPARE(sheet.window()->size(), QSize(420, 320));
        QCOMPARE(sheet.window()->findChild<QLabel *>("titleLabel")->text(), QStringLiteral("压缩「one.txt」"));
        QCOMPARE(sheet.levelSlider()->value(), 6);
        QCOMPARE(sheet.levelLabel()->text(), QStringLiteral("6 · 平衡（推荐）"));
        QCOMPARE(sheet.formatPopUp()->currentText(), QStringLiteral("ZIP"));
        QCOMPARE(sheet.formatPopUp()->count(), 4);
        QVERIFY(sheet.passwordField()->isEnabled());
        QCOMPARE(sheet.passwordField()->placeholderText(), QStringLiteral("留空表示不加密"));
        QCOMPARE(sheet.passwordNote()->text(), QStringLiteral("ZIP 用 AES-256 加密"));

        sheet.levelSlider()->setValue(0);
        QCOMPARE(sheet.levelLabel()->text(), QStringLiteral("0 · 只打包不压缩，最快"));
        sheet.passwordField()->setText("pw");
        // Both zip and 7z can encrypt, so a typed password survives the change between them.
        sheet.formatPopUp()->setCurrentIndex(1);
        QCOMPARE(sheet.passwordField()->text(), QStringLiteral("pw"));
        QCOMPARE(sheet.passwordNote()->text(), QStringLiteral("7Z 会同时加密文件名"));
        // A tar format cannot take a password. The field is emptied as well as disabled, so that
        // no hidden password remains; going back to zip does not bring it back.
        sheet.formatPopUp()->setCurrentIndex(3);
        QVERIFY(!sheet.passwordField()->isEnabled());
        QCOMPARE(sheet.passwordField()->text(), QString());
        QCOMPARE(sheet.passwordNote()->text(), QStringLiteral("TAR.XZ 格式不支持密码"));
        sheet.formatPopUp()->setCurrentIndex(0);
        QVERIFY(sheet.passwordField()->isEnabled());
        QCOMPARE(sheet.passwordField()->text(), QString());

        // Volumes for zip and 7z only; the note reads back what was understood.
        QCOMPARE(sheet.volumeField()->placeholderText(), QStringLiteral("留空表示不分卷，例如 100M"));
        QCOMPARE(sheet.volumeNote()->text(), QString());
        sheet.volumeField()->setText("100m");
        QCOMPARE(sheet.volumeNote()->text(), QStringLiteral("每卷 100 MiB，存为 .001、.002…"));
        // The volume size follows the same rule as the password: disabled and emptied for a tar
        // format, and enabled again, still empty, for 7z.
        sheet.formatPopUp()->setCurrentIndex(2);
        QVERIFY(!sheet.volumeField()->isEnabled());
        QCOMPARE(sheet.volumeField()->text(), QString());
        QCOMPARE(sheet.volumeNote()->text(), QStringLiteral("TAR.GZ 格式不分卷"));
        sheet.formatPopUp()->setCurrentIndex(1);
        QVERIFY(sheet.volumeField()->isEnabled());

        // b and c do not exist, which does not matter here: the title comes from the number of
        // paths.
        CompressSheet many({path("one.txt"), path("b"), path("c")});
        QCOMPARE(many.window()->findChild<QLabel *>("titleLabel")->text(), QStringLiteral("压缩 3 个项目"));
    }

    void compressFromTheSheet()
    {
        fs::create_directories(*tmp / "Photos/sub");
        writeFile(*tmp / "Photos/a.jpg", "jpeg");
        writeFile(*tmp / "Photos/sub/b.jpg", "jpeg2");
        coordinator().handle({path("Photos")});
        CompressSheet *sheet = coordinator().compressSheet();
        // The sheet has to be the active modal dialog and modal to its window, so that the rest of
        // the application stays usable.
        QCOMPARE(activeModal<QDialog>(), sheet->window());
        QCOMPARE(sheet->window()->windowModality(), Qt::WindowModal);
        sheet->formatPopUp()->setCurrentIndex(2);
        // Return must trigger the sheet's default action, the same as a click on its button.
        QTest::keyClick(sheet->window(), Qt::Key_Return);

        auto *panel = activeModal<QFileDialog>();
        QVERIFY(panel);
        QCOMPARE(panel->acceptMode(), QFileDialog::AcceptSave);
        // The save panel starts in the folder of the source, with a name made from the source and
        // the chosen format.
        QCOMPARE(panel->directory().absolutePath(), qs(tmp->path()));
        QCOMPARE(panel->findChild<QLineEdit *>("fileNameEdit")->text(), QStringLiteral("Photos.tar.gz"));
        QSignalSpy done(&coordinator(), &AppCoordinator::compressionFinished);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(panel, "accept");
        QVERIFY(done.wait());
        QCOMPARE(done.takeFirst(), (QVariantList{path("Photos.tar.gz"), true}));
        QCOMPARE(revealed, QStringList{path("Photos.tar.gz")});
        // Two folders and two files: Photos, Photos/a.jpg, Photos/sub and Photos/sub/b.jpg.
        QCOMPARE(ArchiveReader(*tmp / "Photos.tar.gz").list().entries.size(), std::size_t(4));

        // Escape cancels the sheet: nothing is asked, nothing written.
        coordinator().handle({path("Photos")});
        QTest::keyClick(coordinator().compressSheet()->window(), Qt::Key_Escape);
        QVERIFY(!activeModal<QDialog>());
    }

    void cancelledOrFailedCompressionKeepsWhatWasThere()
    {
        // 64 MiB gives the job enough to write that it is still running when the cancel button is
        // clicked.
        writeFile(*tmp / "big.bin", std::string(64 << 20, 'b'));
        writeFile(*tmp / "small.txt", "s");
        coordinator().handle({path("big.bin"), path("small.txt")});
        coordinator().compressSheet()->formatPopUp()->setCurrentIndex(0);
        coordinator().compressSheet()->levelSlider()->setValue(0);
        coordinator().compressSheet()->confirm();
        auto *panel = activeModal<QFileDialog>();
        // There are two sources, so the proposed name comes from the folder that holds them, here
        // the temporary folder itself.
        QCOMPARE(panel->findChild<QLineEdit *>("fileNameEdit")->text(), qs(tmp->path().filename()) + ".zip");
        panel->findChild<QLineEdit *>("fileNameEdit")->setText("out.zip");
        QSignalSpy done(&coordinator(), &AppCoordinator::compressionFinished);
        QMetaObject::invokeMethod(panel, "accept");
        // The progress sheet has to be up as soon as the panel is accepted, without waiting for
        // the event loop.
        auto *progress = activeModal<QDialog>();
        QCOMPARE(progress->objectName(), QStringLiteral("progressSheet"));
        QCOMPARE(progress->findChild<ElidedLabel *>("titleLabel")->text(), QStringLiteral("正在压缩 out.zip"));
        progress->findChild<QPushButton *>("cancelButton")->click();
        QVERIFY(done.wait(30000));
        QCOMPARE(done.takeFirst().at(1).toBool(), false);
        // Cancelling leaves no partial archive, shows no alert and reveals nothing: the user asked
        // for it, so it is not treated as an error.
        QVERIFY(!fs::exists(*tmp / "out.zip"));
        QVERIFY(!activeModal<QMessageBox>());
        QVERIFY(revealed.isEmpty());

        // A failure after the user chose to replace an archive leaves the old one as it was.
        writeFile(*tmp / "old.zip", "the user's archive");
        // vanished.txt is never created, so the compression starts and then fails on it.
        coordinator().handle({path("small.txt"), path("vanished.txt")});
        coordinator().compressSheet()->confirm();
        panel = activeModal<QFileDialog>();
        panel->findChild<QLineEdit *>("fileNameEdit")->setText("old.zip");
        QString alertText;
        // The question and, once the compression fails, the alert: however late it comes.
        whileModal<QMessageBox>([&](QMessageBox *box) {
            // Two boxes may appear, told apart by their text: the failure alert, whose detail is
            // kept, and the question about replacing the file, which is answered with yes. Polling
            // ends once the detail has been caught.
            if (box->text() == QStringLiteral("压缩失败：old.zip")) {
                alertText = box->informativeText();
                box->buttons().front()->click();
            } else {
                box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
            }
        }, 30000, [&] { return !alertText.isEmpty(); });
        QMetaObject::invokeMethod(panel, "accept");
        QVERIFY(done.wait());
        QCOMPARE(alertText, QStringLiteral("打不开这个文件：vanished.txt"));
        // The old archive must keep its bytes although the user agreed to replace it, so it may be
        // replaced just by a finished one.
        QCOMPARE(readFile(*tmp / "old.zip"), std::string("the user's archive"));
    }

    // File names on Linux are bytes, not text, so a name that is not valid UTF-8 must still
    // survive every step.
    void namesThatAreNotUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("GBK") << QByteArray("\xbe\xc9\xce\xc4\xb5\xb5.zip");
        QTest::newRow("lone continuation byte") << QByteArray("a\x80z.zip");
        QTest::newRow("cut UTF-8 sequence") << QByteArray("\xe4\xb8.zip");
        // A surrogate written as three bytes has the shape of a normal sequence, but UTF-8 forbids
        // it, so it has to be carried along like any other broken bytes.
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xb2\x80.zip");
        QTest::newRow("valid UTF-8") << QByteArray("旧文档.zip");
    }
    void namesThatAreNotUtf8()
    {
        QFETCH(QByteArray, bytes);
        const QString decoded = NativePath::decode(bytes);
        // Decoding must lose nothing: encoding the string again gives the same bytes, even where
        // they are not valid text. The next check asks the same of a file URL.
        QCOMPARE(NativePath::encode(decoded), bytes);
        QCOMPARE(NativePath::fromUrl(NativePath::toUrl("/d/" + decoded)), "/d/" + decoded);
        // fromUtf8() puts U+FFFD in place of broken bytes, so a name counts as valid when it comes
        // back unchanged and holds no such character.
        const bool valid = QString::fromUtf8(bytes).toUtf8() == bytes && !QString::fromUtf8(bytes).contains(QChar(0xFFFD));
        // The display form may differ from the internal one just for broken names. It is for
        // reading and cannot be used to open the file.
        QCOMPARE(NativePath::display(decoded) == decoded, valid);

        // The archive on disk under those bytes opens from a launch request, lists and
        // extracts beside itself into a folder named with the same bytes.
        const QByteArray archive = QByteArray(tmp->path().c_str()) + "/" + bytes;
        writeArchive(archive.toStdString(), "zip", {file("inside.txt", "ok")});
        const QString path = NativePath::decode(archive);
        // A launch request carries raw bytes; the delegate decodes them, and the window is then
        // found under the decoded path.
        delegate->handle(LaunchRequest{LaunchRequest::open, {archive}});
        ArchiveWindowController *w = coordinator().archiveWindow(path);
        QVERIFY(w);
        QTRY_VERIFY(w->listing().has_value());
        QVERIFY(!activeModal<QMessageBox>());
        QSignalSpy finished(&coordinator(), &AppCoordinator::inPlaceFinished);
        delegate->handle(LaunchRequest{LaunchRequest::extractHere, {archive}});
        QVERIFY(finished.wait());
        QCOMPARE(finished.takeFirst().at(1).toBool(), true);
        // Cuts the four bytes of ".zip", which leaves the folder name in the original bytes.
        const QByteArray folder = archive.left(archive.size() - 4);
        QCOMPARE(readFile((folder + "/inside.txt").toStdString()), std::string("ok"));
        // again: the taken name is seen, so the next one is "name (2)"
        delegate->handle(LaunchRequest{LaunchRequest::extractHere, {archive}});
        QVERIFY(finished.wait());
        QCOMPARE(readFile((folder + " (2)/inside.txt").toStdString()), std::string("ok"));

        // A drop carries the bytes percent-encoded in its file URL.
        QMimeData mime;
        // The slashes are exempt from the encoding so that the result is still a path; the other
        // special bytes become percent escapes.
        mime.setUrls({QUrl::fromEncoded("file://" + archive.toPercentEncoding("/"))});
        QCOMPARE(DropView::urls(&mime), QStringList{path});

        // Qt's own file dialog leaves out names that are not UTF-8 altogether (its model drops
        // them), so only a valid name can be chosen there.
        if (!valid)
            return;
        whileModal<QFileDialog>([&](QFileDialog *d) {
            d->setDirectory(qs(tmp->path()));
            auto *view = d->findChild<QListView *>("listView");
            // The dialog reads the folder in the background. Until the rows have arrived the
            // callback returns and is called again on a later tick.
            if (!view || view->model()->rowCount(view->rootIndex()) < 2)
                return;
            for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r) {
                const QModelIndex i = view->model()->index(r, 0, view->rootIndex());
                if (i.data().toString().endsWith(".zip"))
                    view->selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            }
            QMetaObject::invokeMethod(d, "accept");
        });
        // Blocks until the callback above has accepted the dialog.
        QCOMPARE(FileChooser::files("打开压缩包"), QStringList{path});
    }

    // A launch request without files means the user started the application again. Windows that
    // were hidden come back, and the drop window appears just when there is nothing to bring back.
    void relaunchRestoresHiddenWindows()
    {
        writeArchive(*tmp / "h.zip", "zip", {file("a")});
        coordinator().open(path("h.zip"));
        QMainWindow *w = coordinator().archiveWindow(path("h.zip"))->window();
        delegate->hideAll();
        // Hiding and restoring go through the window system, so both states are polled.
        QTRY_VERIFY(w->isMinimized());
        delegate->handle(LaunchRequest{});
        QTRY_VERIFY(!w->isMinimized());
        QVERIFY(w->isVisible());
        QVERIFY(!coordinator().dropWindow() || !coordinator().dropWindow()->window()->isVisible());
        w->close();
        QTRY_COMPARE(coordinator().archiveWindowCount(), std::size_t(0));
        // with nothing left, the drop window comes
        delegate->handle(LaunchRequest{});
        QVERIFY(coordinator().dropWindow()->window()->isVisible());
    }

    void quittingDuringWorkAsksOnce_data()
    {
        // The column holds the text of the button to click, so these strings must match the labels
        // in the question.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("quits");
        QTest::newRow("退出") << "退出" << true;
        QTest::newRow("取消") << "取消" << false;
    }
    void quittingDuringWorkAsksOnce()
    {
        QFETCH(QString, answer);
        QFETCH(bool, quits);
        QCOMPARE(delegate->confirmQuit(), true); // nothing running: no question
        // Many small members: slow enough to write that the answer always lands while it runs.
        std::vector<Member> members;
        for (int i = 0; i < 20000; ++i)
            members.push_back(file("d" + std::to_string(i % 50) + "/f" + std::to_string(i)));
        // Added last, so finding this file later shows that the extraction ran to its end.
        members.push_back(file("after"));
        writeArchive(*tmp / "big.tar", "ustar", members);
        coordinator().open(path("big.tar"));
        ArchiveWindowController *w = coordinator().archiveWindow(path("big.tar"));
        QTRY_VERIFY(w->listing().has_value());
        QSignalSpy finished(w, &ArchiveWindowController::extractionFinished);
        w->extractAll();
        auto *chooser = activeModal<QFileDialog>();
        QVERIFY(chooser);
        chooser->setDirectory(qs(tmp->path()));
        QMetaObject::invokeMethod(chooser, "accept");
        // The destination folder is created as soon as the place is chosen, before the members are
        // written. That is why the cancelled case has something to clean up.
        QVERIFY(fs::exists(*tmp / "big"));

        int asked = 0;
        QString question;
        whileModal<QMessageBox>([&](QMessageBox *box) {
            // Other message boxes are left alone, so that asked counts the quit question and
            // nothing else.
            if (box->objectName() != "quitQuestion")
                return;
            ++asked;
            question = box->text();
            for (QAbstractButton *b : box->buttons())
                if (b->text() == answer)
                    b->click();
        });
        // The yes case calls confirmQuit() directly and needs its result; the no case sends the
        // shortcut to the progress sheet and checks that the job carries on.
        if (quits) {
            QCOMPARE(delegate->confirmQuit(), true);
        } else {
            // Ctrl+Q reaches the question while the progress sheet blocks the window's menus.
            auto *sheet = activeModal<QDialog>();
            QVERIFY(sheet && sheet->objectName() == "progressSheet");
            QTest::keyClick(sheet, Qt::Key_Q, Qt::ControlModifier);
        }
        QCOMPARE(asked, 1);
        QCOMPARE(question, QStringLiteral("正在解压，确定退出吗？"));
        if (quits) {
            // cancelled, and the partial folder is gone by the time quitting goes on
            QCOMPARE(finished.count(), 1);
            // The signal is already there without any waiting, so confirmQuit() returns after the
            // job has stopped, not merely after asking it to.
            QCOMPARE(finished.at(0).at(0).toBool(), false);
            QVERIFY(!fs::exists(*tmp / "big"));
        } else {
            // After the refusal the extraction goes on to its normal end, including the member
            // that was added last.
            QVERIFY(finished.wait(30000));
            QCOMPARE(finished.at(0).at(0).toBool(), true);
            QCOMPARE(readFile(*tmp / "big/after"), std::string("x"));
        }
    }

    void aSheetReleasedByAWorkerIsDeletedOnTheGuiThread()
    {
        // A worker's task often holds the last reference to its sheet when it finishes.
        QMainWindow host;
        host.show();
        auto sheet = std::make_shared<ProgressSheet>("t");
        sheet->begin(&host);
        // A QPointer turns null when its object is destroyed, which lets the checks below see the
        // moment of deletion.
        QPointer<QDialog> panel = host.findChild<QDialog *>("progressSheet");
        QVERIFY(panel);
        sheet->end();
        // The thread takes over the last reference and drops it, so the sheet's destructor runs
        // there. Qt widgets may be destroyed just on the GUI thread, so the panel's deletion has
        // to be handed over.
        std::thread([last = std::move(sheet)]() mutable { last.reset(); }).join();
        QVERIFY(panel); // not deleted off the GUI thread
        // The handed-over deletion happens once the event loop of this thread runs.
        QTRY_VERIFY(!panel);
    }

    void reservedFoldersTakeTheUsersModeNotTheUmaskOfTheMoment()
    {
        // An extraction on another thread holds the umask at 0 for a moment (libarchive's disk
        // writer does, in every header): a folder made then must not come out world-writable.
        const mode_t saved = ::umask(022);
        // For a user umask of 022 this is 0777 & ~022 = 0755. It is worked out before the umask is
        // set to 0.
        const mode_t expected = 0777 & ~mode_t(kestrum::Kestrum::userUmask());
        ::umask(0);
        // Made while the umask is 0, so a plain mkdir with mode 0777 would leave the folder
        // writable for everyone.
        const auto [destination, created] = Work::reserveDirectory("modes", qs(tmp->path()));
        ::umask(saved);
        // The process-wide umask has been put back before the first check, because a failing check
        // leaves the function at once.
        QVERIFY(created);
        struct stat st {};
        QCOMPARE(::stat(Work::nativePath(destination).c_str(), &st), 0);
        // The mask 07777 keeps the special bits in the comparison, so a stray setgid or sticky bit
        // would fail as well.
        QCOMPARE(st.st_mode & 07777, expected);
    }

    void failedExtractionRemovesReadOnlyFolders()
    {
        // A folder the archive makes 0555, a file inside it, then a member whose CRC fails.
        const fs::path zip = *tmp / "ro.zip";
        Member locked = dir("locked/");
        // Without write permission on the folder, an ordinary user cannot delete the file inside
        // it, so the cleanup has to change the mode first.
        locked.perm = 0555;
        writeArchive(zip, "zip", {locked, file("locked/inside.txt", "in"), file("bad.txt", std::string(4096, 'Q'))},
                     "zip:compression=store");
        // The members are stored uncompressed, so the run of 4096 Q characters can be found in the
        // zip as it is.
        std::string bytes = readFile(zip);
        const auto at = bytes.find(std::string(4096, 'Q'));
        QVERIFY(at != std::string::npos);
        // One changed byte in the data leaves the structure intact but breaks the checksum of
        // bad.txt, which comes after the locked folder.
        bytes[at + 100] = 'R';
        writeFile(zip, bytes);
        // The child runs as another user when the tests run as root, and it still has to create
        // its folder in here.
        fs::permissions(tmp->path(), fs::perms::all);

        // As a normal user: root would remove the folder whatever its mode.
        const int status = inChild(
            [&] {
                // Each exit code names the step that went wrong: 10 for no folder, 11 for an
                // extraction that did not fail, 12 for a missing locked file, 13 for a folder left
                // behind. Zero means the cleanup worked.
                const auto [destination, created] = Work::reserveDirectory("ro", qs(tmp->path()));
                if (!created)
                    _exit(10);
                try {
                    ArchiveReader(zip).extract(Work::nativePath(destination));
                    // _exit() ends the process without running destructors or exit handlers, so
                    // nothing set up outside this function is torn down here.
                    _exit(11);
                } catch (const ArchiveError &) {
                }
                if (!fs::exists(Work::nativePath(destination) + "/locked/inside.txt"))
                    _exit(12); // the fixture no longer reaches the read-only case
                Work::removeQuietly(destination);
                _exit(fs::exists(Work::nativePath(destination)) ? 13 : 0);
            },
            true);
        QCOMPARE(status, 0);
        QVERIFY(!fs::exists(*tmp / "ro"));
        QVERIFY(fs::exists(zip));
    }

    void splitSetsOpenAsOneWindowAndCompressIntoVolumes()
    {
        fs::create_directories(*tmp / "Photos");
        std::string noise(150000, '\0');
        // Fills the file with varied bytes, so that its size in the archive stays close to 150000.
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919u) ^ (i >> 7) * 104729u);
        writeFile(*tmp / "Photos/a.raw", noise);

        // The sheet's "分卷大小": nothing is asked until it reads, then 7z volumes land.
        coordinator().handle({path("Photos")});
        CompressSheet *sheet = coordinator().compressSheet();
        sheet->formatPopUp()->setCurrentIndex(1);
        sheet->levelSlider()->setValue(0);
        sheet->volumeField()->setText("64 千");
        // The size cannot be read, so confirm() must leave the sheet open with the hint in its
        // note and not go on to the save panel.
        sheet->confirm();
        QVERIFY(!activeModal<QFileDialog>());
        QCOMPARE(sheet->volumeNote()->text(), QStringLiteral("分卷大小写成 100M、4G 这样，至少 1K"));
        sheet->volumeField()->setText("64k");
        sheet->confirm();
        auto *panel = activeModal<QFileDialog>();
        QVERIFY(panel);
        QSignalSpy done(&coordinator(), &AppCoordinator::compressionFinished);
        QMetaObject::invokeMethod(panel, "accept");
        QVERIFY(done.wait());
        // The signal carries the name the user chose, which does not exist as a file; what is
        // revealed is the first volume.
        QCOMPARE(done.takeFirst(), (QVariantList{path("Photos.7z"), true}));
        QCOMPARE(revealed, QStringList{path("Photos.7z.001")});
        QVERIFY(!fs::exists(*tmp / "Photos.7z"));
        // 64k is 64 * 1024 = 65536 bytes. At level 0 the 150000 bytes fill two such volumes and
        // part of a third.
        QCOMPARE(fs::file_size(*tmp / "Photos.7z.001"), std::uintmax_t(65536));
        QVERIFY(fs::exists(*tmp / "Photos.7z.003"));

        // Any volume opens the one window of the set, titled after the first volume.
        coordinator().handle({path("Photos.7z.003")});
        // Volumes 003 and 002 are opened in turn. Both must lead to the same window, which is
        // registered under volume 001.
        coordinator().open(path("Photos.7z.002"));
        QCOMPARE(coordinator().archiveWindowCount(), std::size_t(1));
        ArchiveWindowController *window = coordinator().archiveWindow(path("Photos.7z.001"));
        QVERIFY(window);
        QCOMPARE(window->window()->windowTitle(), QStringLiteral("Photos.7z.001"));
        QTRY_VERIFY(window->listing().has_value());
        // The folder Photos and the file in it.
        QCOMPARE(window->listing()->entries.size(), std::size_t(2));
        window->window()->close();
        QTRY_COMPARE(coordinator().archiveWindowCount(), std::size_t(0));

        // A missing middle volume is named in the window's alert.
        fs::remove(*tmp / "Photos.7z.002");
        QString alertText;
        // Registered before the archive is opened, since the alert comes up while the listing is
        // being read.
        whileModal<QMessageBox>([&](QMessageBox *box) {
            alertText = box->informativeText();
            box->buttons().front()->click();
        });
        coordinator().open(path("Photos.7z.003"));
        QTRY_COMPARE(alertText, QStringLiteral("分卷不全，缺少：Photos.7z.002"));
    }

    void testFromTheFileMenu()
    {
        writeArchive(*tmp / "ok.zip", "zip", {file("a", "alpha"), file("b", "bravo")});
        // A bare window with just the menus: it belongs to no archive, so the action has no
        // current one to work on.
        QMainWindow menuHost;
        delegate->installMenus(&menuHost);
        QAction *testAction = nullptr;
        // The action is found by its visible texts, so a renamed menu or item ends in the QVERIFY
        // below.
        for (QAction *menu : menuHost.menuBar()->actions())
            if (menu->text() == QStringLiteral("文件(&F)"))
                for (QAction *a : menu->menu()->actions())
                    if (a->text() == QStringLiteral("测试压缩包"))
                        testAction = a;
        QVERIFY(testAction);

        // With no archive window in front, the action asks for one and tests it in its window.
        QString result;
        whileModal<QFileDialog>([&](QFileDialog *chooser) {
            // An absolute path in the name field selects the file wherever the dialog happens to
            // be.
            chooser->findChild<QLineEdit *>("fileNameEdit")->setText(path("ok.zip"));
            QMetaObject::invokeMethod(chooser, "accept");
        });
        whileModal<QMessageBox>([&](QMessageBox *box) {
            // The listener checks the object name, so that another box is not taken for the
            // result.
            if (box->objectName() != QStringLiteral("testAlert"))
                return;
            result = box->text() + " / " + box->informativeText();
            box->buttons().front()->click();
        }, 20000);
        testAction->trigger();
        QTRY_COMPARE(result, QStringLiteral("压缩包完好：2 个文件 / ok.zip"));
        QVERIFY(coordinator().archiveWindow(path("ok.zip")));
    }

    void drops_data()
    {
        QTest::addColumn<bool>("files");
        QTest::newRow("local files") << true;
        QTest::newRow("text only") << false;
    }
    void drops()
    {
        QFETCH(bool, files);
        writeArchive(*tmp / "x.zip", "zip", {file("a")});
        writeArchive(*tmp / "y.zip", "zip", {file("b")});
        coordinator().showDropWindow();
        DropView *view = coordinator().dropWindow()->view();
        QCOMPARE(coordinator().dropWindow()->window()->windowTitle(), QStringLiteral("Varnel"));
        QCOMPARE(view->size(), QSize(460, 320));

        QMimeData mime;
        // A remote URL sits between the two local files. It must be skipped without spoiling the
        // drop or the order of the others.
        if (files)
            mime.setUrls({QUrl::fromLocalFile(path("x.zip")), QUrl("https://example.invalid/z.zip"), QUrl::fromLocalFile(path("y.zip"))});
        else
            mime.setText("just text");
        const QPoint at(230, 160);
        // The source offers both copy and move. The view has to settle on copy, because a move
        // would allow the source to delete its files after the drop.
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Sent straight to the view, so no real drag through the window system is needed.
        QCoreApplication::sendEvent(view, &enter);
        QCOMPARE(enter.isAccepted(), files);
        QCOMPARE(view->isTargeted(), files);
        if (files)
            QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &drop);
        // The outline goes with the drop, and for plain text it was never there.
        QVERIFY(!view->isTargeted());
        QStringList archiveWindows = windowsMade;
        archiveWindows.removeAll(QStringLiteral("Varnel"));
        const QStringList expected = files ? QStringList{"x.zip", "y.zip"} : QStringList{};
        QCOMPARE(archiveWindows, expected);
    }

    void dragLeaveRemovesTheOutline()
    {
        coordinator().showDropWindow();
        DropView *view = coordinator().dropWindow()->view();
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path("a"))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &enter);
        QVERIFY(view->isTargeted());
        // A drag that leaves without dropping sends this event and no drop, so the outline has to
        // be cleared here as well.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(view, &leave);
        QVERIFY(!view->isTargeted());
    }

    void menus()
    {
        coordinator().showDropWindow();
        QMenuBar *bar = coordinator().dropWindow()->window()->menuBar();
        QStringList items;
        for (QAction *menu : bar->actions()) {
            // Each item is its text, a space and its shortcut, so an item without a shortcut ends
            // in a space. Separators become a dash.
            for (QAction *a : menu->menu()->actions())
                items << (a->isSeparator() ? QStringLiteral("-") : a->text() + " " + a->shortcut().toString());
        }
        QCOMPARE(items, (QStringList{"关于 Varnel ", "密码本… ", "-", "隐藏 Varnel Ctrl+H", "退出 Varnel Ctrl+Q", "打开压缩包… Ctrl+O",
                                     "最近打开 ", "压缩文件… Ctrl+N", "添加文件… ", "添加文件夹… ", "测试压缩包 Ctrl+T", "属性 Ctrl+I", "-", "关闭窗口 Ctrl+W",
                                     "全选 Ctrl+A", "拷贝 Ctrl+C"}));
        QStringList titles;
        for (QAction *menu : bar->actions())
            titles << menu->text();
        QCOMPARE(titles, (QStringList{"&Varnel", "文件(&F)", "编辑(&E)"}));

        // The edit items are on only where they act: a list or a text field has the focus.
        QMenu *edit = bar->actions().at(2)->menu();
        // The states are brought up to date when the menu is about to open, so that signal is
        // emitted by hand before they are read. The first two items are select all and copy.
        const auto editStates = [&] {
            emit edit->aboutToShow();
            return QList<bool>{edit->actions().at(0)->isEnabled(), edit->actions().at(1)->isEnabled()};
        };
        // A widget gets the keyboard focus just in an active window, so the window must be active
        // before setFocus() means anything.
        QVERIFY(QTest::qWaitForWindowActive(coordinator().dropWindow()->window()));
        coordinator().dropWindow()->view()->findChild<QPushButton *>("chooseButton")->setFocus();
        QCOMPARE(editStates(), (QList<bool>{false, false}));
        writeArchive(*tmp / "e.zip", "zip", {file("a")});
        coordinator().open(path("e.zip"));
        ArchiveWindowController *w = coordinator().archiveWindow(path("e.zip"));
        QVERIFY(QTest::qWaitForWindowActive(w->window()));
        w->outlineView()->setFocus();
        QCOMPARE(editStates(), (QList<bool>{true, true}));
        // 拷贝 on the tree copies the selected members' paths, not their tooltips
        QTRY_VERIFY(w->listing().has_value());
        // The focus is set again because copy() acts on the widget that has it.
        w->outlineView()->setFocus();
        w->outlineView()->selectAll();
        delegate->copy();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("a"));
        w->filterField()->setFocus();
        QCOMPARE(editStates(), (QList<bool>{true, true}));

        QString about;
        // showAbout() blocks while its box is open, so the callback reads the text and closes it.
        whileModal<QMessageBox>([&](QMessageBox *box) {
            about = box->informativeText();
            box->accept();
        });
        delegate->showAbout();
        // The check stops after the major version, since the rest depends on the library installed
        // on the machine.
        QVERIFY(about.startsWith(QStringLiteral("基于系统自带的 libarchive 3.")));
    }

    // Qt's own dialog offers either files or folders; here one click has to take both.
    void chooserTakesFilesAndFolders()
    {
        fs::create_directory(*tmp / "folder");
        writeFile(*tmp / "file.txt", "f");
        writeFile(*tmp / "other.txt", "o");
        whileModal<QFileDialog>([&](QFileDialog *d) {
            d->setDirectory(qs(tmp->path()));
            d->selectFile(path("folder"));
            d->selectFile(path("file.txt"));
            auto *view = d->findChild<QListView *>("listView");
            if (!view)
                return;
            auto *model = view->model();
            if (model->rowCount(view->rootIndex()) < 3)
                return; // the folder is still being read; try again on the next tick
            // Selects everything but other.txt, which gives a mixed selection of one folder and
            // one file.
            for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
                const QModelIndex i = model->index(r, 0, view->rootIndex());
                if (i.data().toString() != "other.txt")
                    view->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
            // With a file among the selection the button stays usable, and a click takes both.
            auto *choose = d->findChild<QPushButton *>("chooseButton");
            // A failing check in here leaves the callback, not the test function.
            QVERIFY(choose && choose->isVisible() && choose->isEnabled());
            QCOMPARE(choose->text(), QStringLiteral("选择"));
            // and Qt's own button, which greys out, is not there beside it
            QStringList shown;
            for (QPushButton *b : d->findChild<QDialogButtonBox *>("buttonBox")->findChildren<QPushButton *>())
                if (b->isVisible())
                    shown << b->text();
            // Two visible buttons remain: the chooser's own one and one more from the box.
            QCOMPARE(shown.size(), 2);
            QTest::mouseClick(choose, Qt::LeftButton);
        });
        coordinator().showDropWindow();
        coordinator().dropWindow()->view()->chooseFiles();
        // Neither source is an archive, so both arrive in the compress sheet. They are sorted
        // below because the order of the selection is not fixed.
        QCOMPARE(sourcesOfSheet().size(), 2);
        QStringList names;
        for (const QString &s : sourcesOfSheet())
            names << QFileInfo(s).fileName();
        names.sort();
        QCOMPARE(names, (QStringList{"file.txt", "folder"}));
    }
};

} // namespace

// Creates a full application object with GUI support, which the windows, the clipboard and the
// focus checks need. A display, real or virtual, has to be available.
QTEST_MAIN(TestShell)
#include "test_shell.moc"
