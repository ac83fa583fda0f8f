#include "AppCoordinator.h"
#include "AppDelegate.h"
#include "AppSetup.h"
#include "AppTestSupport.h"
#include "ArchiveWindowController.h"
#include "CompressSheet.h"
#include "DropWindowController.h"
#include "Reveal.h"
#include "Widgets.h"

#include <kestrum/ArchiveReader.h>

#include <QComboBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QTest>

using namespace kestrum;
using namespace testsupport;

namespace {

AppCoordinator &coordinator()
{
    return AppCoordinator::shared();
}

QStringList sourcesOfSheet()
{
    CompressSheet *sheet = coordinator().compressSheet();
    return sheet && sheet->window()->isVisible() ? sheet->sources() : QStringList();
}

class TestShell : public QObject {
    Q_OBJECT
    std::unique_ptr<TempDir> tmp;
    QStringList revealed;
    QStringList windowsMade;
    std::unique_ptr<AppDelegate> delegate;

    QString path(const char *name) const { return qs(*tmp / name); }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        configureApplication(*qApp);
        Reveal::setHandler([this](const QString &p) { revealed << p; });
        delegate = std::make_unique<AppDelegate>();
        coordinator().decorateWindow = [this](QMainWindow *w) {
            windowsMade << w->windowTitle();
            delegate->installMenus(w);
        };
    }
    void init()
    {
        tmp = std::make_unique<TempDir>();
        revealed.clear();
        windowsMade.clear();
    }
    void cleanup()
    {
        QTRY_COMPARE(activePollers(), 0);
        closeAllTopLevels();
        QTRY_COMPARE(coordinator().archiveWindowCount(), std::size_t(0));
        tmp.reset();
    }

    void routing_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("windows");
        QTest::addColumn<bool>("sheet");
        QTest::newRow("zip and text") << QStringList{"a.zip", "b.txt"} << QStringList{} << true;
        QTest::newRow("upper-case extension") << QStringList{"Photos.ZIP"} << QStringList{"Photos.ZIP"} << false;
        QTest::newRow("two archives in order") << QStringList{"x.tar.gz", "y.7z"} << QStringList{"x.tar.gz", "y.7z"} << false;
        QTest::newRow("folder") << QStringList{"folder"} << QStringList{} << true;
        QTest::newRow("no extension") << QStringList{"README"} << QStringList{} << true;
        QTest::newRow("split volume") << QStringList{"x.7z.001"} << QStringList{} << true;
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
        QCOMPARE(sourcesOfSheet(), sheet ? paths : QStringList());
    }

    void oneWindowPerLocation()
    {
        writeArchive(*tmp / "one.zip", "zip", {file("a")});
        coordinator().open(path("one.zip"));
        coordinator().open(path("one.zip"));
        QCOMPARE(coordinator().archiveWindowCount(), std::size_t(1));
        ArchiveWindowController *first = coordinator().archiveWindow(path("one.zip"));
        QVERIFY(first->window()->menuBar()->actions().size() == 3);
        first->window()->close();
        QTRY_COMPARE(coordinator().archiveWindowCount(), std::size_t(0));
        coordinator().open(path("one.zip"));
        QCOMPARE(coordinator().archiveWindowCount(), std::size_t(1));
        QCOMPARE(windowsMade, (QStringList{"one.zip", "one.zip"}));
    }

    void extractInPlace()
    {
        writeArchive(*tmp / "a.zip", "zip", {file("from-zip")});
        writeArchive(*tmp / "a.rar", "pax", {file("from-tar")});
        fs::create_directory(*tmp / "a");
        QSignalSpy finished(&coordinator(), &AppCoordinator::inPlaceFinished);
        coordinator().extractInPlace({path("a.zip"), path("a.rar")});
        QTRY_COMPARE(finished.count(), 2);
        QVERIFY(fs::is_empty(*tmp / "a"));
        QStringList folders{path("a (2)"), path("a (3)")};
        QCOMPARE(QSet<QString>(revealed.begin(), revealed.end()), QSet<QString>(folders.begin(), folders.end()));
        std::vector<std::string> contents{treeOf(*tmp / "a (2)").at(0), treeOf(*tmp / "a (3)").at(0)};
        std::sort(contents.begin(), contents.end());
        QCOMPARE(contents, (std::vector<std::string>{"from-tar", "from-zip"}));
    }

    void extractInPlaceFailures()
    {
        writeArchive(*tmp / "locked.zip", "zip", {file("s", "secret")}, "zip:encryption=aes256", "pw");
        QSignalSpy finished(&coordinator(), &AppCoordinator::inPlaceFinished);
        coordinator().extractInPlace({path("locked.zip")});
        QVERIFY(finished.wait());
        QVERIFY(!fs::exists(*tmp / "locked"));
        QVERIFY(coordinator().archiveWindow(path("locked.zip")));
        QVERIFY(!activeModal<QMessageBox>());

        writeFile(*tmp / "broken.zip", "PK\x03\x04 this is not really a zip");
        QString title, text;
        whileModal<QMessageBox>([&](QMessageBox *box) {
            title = box->text();
            text = box->informativeText();
            box->buttons().front()->click();
        });
        coordinator().extractInPlace({path("broken.zip")});
        QTRY_COMPARE(finished.count(), 2);
        QCOMPARE(title, QStringLiteral("broken.zip"));
        QVERIFY(!text.isEmpty());
        QVERIFY(!fs::exists(*tmp / "broken"));
    }

    void compressSheetStartAndTexts()
    {
        writeFile(*tmp / "one.txt", "1");
        CompressSheet sheet({path("one.txt")});
        QCOMPARE(sheet.window()->size(), QSize(420, 260));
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
        sheet.formatPopUp()->setCurrentIndex(1);
        QCOMPARE(sheet.passwordField()->text(), QStringLiteral("pw"));
        QCOMPARE(sheet.passwordNote()->text(), QStringLiteral("7Z 会同时加密文件名"));
        sheet.formatPopUp()->setCurrentIndex(3);
        QVERIFY(!sheet.passwordField()->isEnabled());
        QCOMPARE(sheet.passwordField()->text(), QString());
        QCOMPARE(sheet.passwordNote()->text(), QStringLiteral("TAR.XZ 格式不支持密码"));
        sheet.formatPopUp()->setCurrentIndex(0);
        QVERIFY(sheet.passwordField()->isEnabled());
        QCOMPARE(sheet.passwordField()->text(), QString());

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
        QCOMPARE(activeModal<QDialog>(), sheet->window());
        QCOMPARE(sheet->window()->windowModality(), Qt::WindowModal);
        sheet->formatPopUp()->setCurrentIndex(2);
        QTest::keyClick(sheet->window(), Qt::Key_Return);

        auto *panel = activeModal<QFileDialog>();
        QVERIFY(panel);
        QCOMPARE(panel->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(panel->directory().absolutePath(), qs(tmp->path()));
        QCOMPARE(panel->findChild<QLineEdit *>("fileNameEdit")->text(), QStringLiteral("Photos.tar.gz"));
        QSignalSpy done(&coordinator(), &AppCoordinator::compressionFinished);
        QMetaObject::invokeMethod(panel, "accept");
        QVERIFY(done.wait());
        QCOMPARE(done.takeFirst(), (QVariantList{path("Photos.tar.gz"), true}));
        QCOMPARE(revealed, QStringList{path("Photos.tar.gz")});
        QCOMPARE(ArchiveReader(*tmp / "Photos.tar.gz").list().entries.size(), std::size_t(4));

        // Escape cancels the sheet: nothing is asked, nothing written.
        coordinator().handle({path("Photos")});
        QTest::keyClick(coordinator().compressSheet()->window(), Qt::Key_Escape);
        QVERIFY(!activeModal<QDialog>());
    }

    void cancelledOrFailedCompressionKeepsWhatWasThere()
    {
        writeFile(*tmp / "big.bin", std::string(64 << 20, 'b'));
        writeFile(*tmp / "small.txt", "s");
        coordinator().handle({path("big.bin"), path("small.txt")});
        coordinator().compressSheet()->formatPopUp()->setCurrentIndex(0);
        coordinator().compressSheet()->levelSlider()->setValue(0);
        coordinator().compressSheet()->confirm();
        auto *panel = activeModal<QFileDialog>();
        QCOMPARE(panel->findChild<QLineEdit *>("fileNameEdit")->text(), qs(tmp->path().filename()) + ".zip");
        panel->findChild<QLineEdit *>("fileNameEdit")->setText("out.zip");
        QSignalSpy done(&coordinator(), &AppCoordinator::compressionFinished);
        QMetaObject::invokeMethod(panel, "accept");
        auto *progress = activeModal<QDialog>();
        QCOMPARE(progress->objectName(), QStringLiteral("progressSheet"));
        QCOMPARE(progress->findChild<ElidedLabel *>("titleLabel")->text(), QStringLiteral("正在压缩 out.zip"));
        progress->findChild<QPushButton *>("cancelButton")->click();
        QVERIFY(done.wait(30000));
        QCOMPARE(done.takeFirst().at(1).toBool(), false);
        QVERIFY(!fs::exists(*tmp / "out.zip"));
        QVERIFY(!activeModal<QMessageBox>());
        QVERIFY(revealed.isEmpty());

        // A failure after the user chose to replace an archive leaves the old one as it was.
        writeFile(*tmp / "old.zip", "the user's archive");
        coordinator().handle({path("small.txt"), path("vanished.txt")});
        coordinator().compressSheet()->confirm();
        panel = activeModal<QFileDialog>();
        panel->findChild<QLineEdit *>("fileNameEdit")->setText("old.zip");
        QString alertText;
        whileModal<QMessageBox>([&](QMessageBox *box) {
            if (box->text() == QStringLiteral("old.zip")) {
                alertText = box->informativeText();
                box->buttons().front()->click();
            } else {
                box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
            }
        });
        QMetaObject::invokeMethod(panel, "accept");
        QVERIFY(done.wait());
        QCOMPARE(alertText, QStringLiteral("打不开这个文件：vanished.txt"));
        QCOMPARE(readFile(*tmp / "old.zip"), std::string("the user's archive"));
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
        if (files)
            mime.setUrls({QUrl::fromLocalFile(path("x.zip")), QUrl("https://example.invalid/z.zip"), QUrl::fromLocalFile(path("y.zip"))});
        else
            mime.setText("just text");
        const QPoint at(230, 160);
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &enter);
        QCOMPARE(enter.isAccepted(), files);
        QCOMPARE(view->isTargeted(), files);
        if (files)
            QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &drop);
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
            for (QAction *a : menu->menu()->actions())
                items << (a->isSeparator() ? QStringLiteral("-") : a->text() + " " + a->shortcut().toString());
        }
        QCOMPARE(items, (QStringList{"关于 Varnel ", "-", "隐藏 Varnel Ctrl+H", "退出 Varnel Ctrl+Q", "打开压缩包… Ctrl+O",
                                     "压缩文件… Ctrl+N", "-", "关闭窗口 Ctrl+W", "全选 Ctrl+A", "拷贝 Ctrl+C"}));

        QString about;
        whileModal<QMessageBox>([&](QMessageBox *box) {
            about = box->informativeText();
            box->accept();
        });
        delegate->showAbout();
        QVERIFY(about.startsWith(QStringLiteral("基于系统自带的 libarchive 3.")));
    }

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
            for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
                const QModelIndex i = model->index(r, 0, view->rootIndex());
                if (i.data().toString() != "other.txt")
                    view->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
            QMetaObject::invokeMethod(d, "accept");
        });
        coordinator().showDropWindow();
        coordinator().dropWindow()->view()->chooseFiles();
        QCOMPARE(sourcesOfSheet().size(), 2);
        QStringList names;
        for (const QString &s : sourcesOfSheet())
            names << QFileInfo(s).fileName();
        names.sort();
        QCOMPARE(names, (QStringList{"file.txt", "folder"}));
    }
};

} // namespace

QTEST_MAIN(TestShell)
#include "test_shell.moc"
