#include "AppTestSupport.h"
#include "ArchiveTreeModel.h"
#include "ArchiveWindowController.h"
#include "Formatting.h"
#include "ProgressSheet.h"
#include "Reveal.h"

#include <kestrum/ArchiveWriter.h>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTreeView>

using namespace kestrum;
using namespace testsupport;

namespace {

struct Window {
    std::unique_ptr<ArchiveWindowController> c;
    QLabel *label(const char *name) const { return c->window()->findChild<QLabel *>(name); }
    QComboBox *popUp() const { return c->window()->findChild<QComboBox *>("encodingPopUp"); }
    QPushButton *button(const char *name) const { return c->window()->findChild<QPushButton *>(name); }
    ArchiveTreeModel *model() const { return c->model(); }
};

// Opens the archive's window and waits for its first listing.
Window open(const fs::path &archive)
{
    Window w{std::make_unique<ArchiveWindowController>(qs(archive))};
    QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
    w.c->window()->show();
    if (!listed.wait(20000))
        qFatal("no listing arrived");
    return w;
}

// The outline as the user sees it: expanded rows indented, "+" before a collapsed folder with children.
QStringList visibleRows(const Window &w, const QModelIndex &parent = {}, int depth = 0)
{
    QStringList rows;
    QTreeView *view = w.c->outlineView();
    for (int r = 0; r < w.model()->rowCount(parent); ++r) {
        const QModelIndex i = w.model()->index(r, 0, parent);
        const bool expandable = w.model()->hasChildren(i);
        const bool open = view->isExpanded(i);
        rows << QString(depth * 2, ' ') + (expandable && !open ? "+" : "") + i.data().toString() + " | "
                + i.siblingAtColumn(1).data().toString();
        if (open)
            rows << visibleRows(w, i, depth + 1);
    }
    return rows;
}

QModelIndex find(const Window &w, const QString &name, const QModelIndex &parent = {})
{
    for (int r = 0; r < w.model()->rowCount(parent); ++r) {
        const QModelIndex i = w.model()->index(r, 0, parent);
        if (i.data().toString() == name)
            return i;
        if (QModelIndex below = find(w, name, i); below.isValid())
            return below;
    }
    return {};
}

// Confirms the folder chooser that the extraction actions open, choosing `folder`.
QString chooseFolder(const fs::path &folder)
{
    auto *chooser = activeModal<QFileDialog>();
    if (!chooser)
        return {};
    const QString title = chooser->windowTitle();
    chooser->setDirectory(qs(folder));
    QMetaObject::invokeMethod(chooser, "accept");
    return title;
}

class TestArchiveWindow : public QObject {
    Q_OBJECT
    std::unique_ptr<TempDir> tmp;
    QStringList revealed;

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        Reveal::setHandler([this](const QString &path) { revealed << path; });
    }
    void init()
    {
        tmp = std::make_unique<TempDir>();
        revealed.clear();
    }
    void cleanup()
    {
        closeAllTopLevels();
        tmp.reset();
    }

    void gbkNamesAndTheEncodingPopUp()
    {
        const fs::path zip = *tmp / "旧.zip";
        writeArchive(zip, "zip", {dir("资料/"), file("资料/说明.txt", "12345"), file("根.txt", "x")}, "zip:hdrcharset=CP936");
        Window w = open(zip);
        QCOMPARE(w.c->window()->windowTitle(), QStringLiteral("旧.zip"));
        QCOMPARE(visibleRows(w), (QStringList{"资料 | 1 项", "  说明.txt | 5 字节", "根.txt | 1 字节"}));
        QCOMPARE(w.label("summaryLabel")->text(), Texts::summary(*w.c->listing()));
        QVERIFY(w.label("summaryLabel")->text().contains(QStringLiteral("2 个文件")));
        QVERIFY(w.label("statusLabel")->text().contains(QStringLiteral("GBK（简体中文）")));

        QCOMPARE(w.popUp()->count(), 6);
        QCOMPARE(w.popUp()->itemText(3), QStringLiteral("文件名编码：Big5（繁体中文）"));
        QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
        w.popUp()->setCurrentIndex(3);
        emit w.popUp()->activated(3);
        QCOMPARE(w.label("statusLabel")->text(), QStringLiteral("正在读取…"));
        QVERIFY(listed.wait());
        QCOMPARE(w.c->forcedEncoding(), ArchiveTextEncoding::big5);
        QCOMPARE(w.c->listing()->usedEncoding, ArchiveTextEncoding::big5);
        QCOMPARE(w.label("statusLabel")->text(), QString());

        w.popUp()->setCurrentIndex(0);
        emit w.popUp()->activated(0);
        QVERIFY(listed.wait());
        QCOMPARE(w.c->forcedEncoding(), std::nullopt);
        QCOMPARE(w.c->listing()->usedEncoding, ArchiveTextEncoding::gbk);
        QVERIFY(w.label("statusLabel")->text().contains(QStringLiteral("GBK（简体中文）")));
    }

    void failuresShowTheAlertAndKeepTheTree()
    {
        writeFile(*tmp / "x", "not an archive");
        Window bad = open(*tmp / "x");
        auto *alert = activeModal<QMessageBox>();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("打不开 x"));
        QCOMPARE(alert->informativeText(), QStringLiteral("认不出这个压缩格式"));
        QCOMPARE(alert->buttons().size(), 1);
        QCOMPARE(alert->buttons().front()->text(), QStringLiteral("好"));
        QCOMPARE(bad.label("summaryLabel")->text(), QString());
        QCOMPARE(bad.label("statusLabel")->text(), QString());
        alert->buttons().front()->click();

        const fs::path zip = *tmp / "good.zip";
        writeArchive(zip, "zip", {file("kept.txt")});
        Window w = open(zip);
        QCOMPARE(visibleRows(w), QStringList{"kept.txt | 1 字节"});
        writeFile(zip, "now broken");
        QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
        w.popUp()->setCurrentIndex(1);
        emit w.popUp()->activated(1);
        QVERIFY(listed.wait());
        QVERIFY(activeModal<QMessageBox>());
        QCOMPARE(w.label("summaryLabel")->text(), QString());
        QCOMPARE(visibleRows(w), QStringList{"kept.txt | 1 字节"});
    }

    void treeRowsAndSelection()
    {
        const fs::path tar = *tmp / "t.tar";
        writeArchive(tar, "pax", {dir("top/"), file("top/inner/deep.txt"), dir("empty/"), file("zero", ""), file("top/f")});
        const fs::path zip = *tmp / "lock.zip";
        writeArchive(zip, "zip", {file("secret.txt", "s")}, "zip:encryption=aes256", "pw");

        Window w = open(tar);
        QAbstractItemModelTester tester(w.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(visibleRows(w), (QStringList{"empty | 0 项", "top | 2 项", "  +inner | 1 项", "  f | 1 字节", "zero | —"}));
        QVERIFY(!w.model()->hasChildren(find(w, "empty")));

        QPushButton *selected = w.button("extractSelectedButton");
        QVERIFY(!selected->isEnabled());
        w.c->outlineView()->selectionModel()->select(find(w, "zero"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(selected->isEnabled());
        w.c->outlineView()->clearSelection();
        QVERIFY(!selected->isEnabled());

        // Double-click toggles folders only.
        const QModelIndex inner = find(w, "inner");
        w.c->toggleExpansion(inner);
        QVERIFY(w.c->outlineView()->isExpanded(inner));
        w.c->toggleExpansion(inner);
        QVERIFY(!w.c->outlineView()->isExpanded(inner));
        w.c->toggleExpansion(find(w, "zero"));

        Window locked = open(zip);
        QCOMPARE(visibleRows(locked), QStringList{"secret.txt  🔒 | 1 字节"});
        QVERIFY(locked.label("summaryLabel")->text().endsWith(QStringLiteral("  ·  🔒 有密码")));
    }

    void extractsIntoAFreshFolderAndReveals()
    {
        const fs::path tar = *tmp / "X.tar.gz";
        writeArchive(tar, "pax", {dir("d/"), file("d/1", "one"), file("d/2"), file("d/3"), file("other")}, {}, {}, "gzip");
        fs::create_directory(*tmp / "X");
        Window w = open(tar);
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);

        // A folder and one of its files count each member once.
        auto *selection = w.c->outlineView()->selectionModel();
        selection->select(find(w, "d"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        selection->select(find(w, "1"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        w.button("extractSelectedButton")->click();
        QCOMPARE(activeModal<QFileDialog>()->labelText(QFileDialog::Accept), QStringLiteral("解压到这里"));
        QCOMPARE(chooseFolder(tmp->path()), QStringLiteral("解压 4 项：选一个存放位置"));
        QVERIFY(finished.wait());
        QCOMPARE(finished.takeFirst().at(0).toBool(), true);
        QCOMPARE(revealed, QStringList{qs(*tmp / "X (2)")});
        QCOMPARE(treeOf(*tmp / "X (2)"), (std::vector<std::string>{"d", "d/1", "d/2", "d/3"}));
        QVERIFY(fs::is_empty(*tmp / "X"));

        w.button("extractAllButton")->click();
        QCOMPARE(chooseFolder(tmp->path()), QStringLiteral("全部解压：选一个存放位置"));
        QVERIFY(finished.wait());
        QCOMPARE(readFile(*tmp / "X (3)/d/1"), std::string("one"));
        QVERIFY(fs::exists(*tmp / "X (3)/other"));
    }

    void cancelledOrRefusedExtractionsLeaveNothing()
    {
        // A large first member keeps the worker busy until the cancel lands.
        const fs::path tar = *tmp / "big.tar";
        writeArchive(tar, "pax", {file("huge", std::string(64 << 20, 'h')), file("after")});
        Window w = open(tar);
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        w.c->extractAll();
        chooseFolder(tmp->path());
        auto *sheet = activeModal<QDialog>();
        QVERIFY(sheet);
        QCOMPARE(sheet->objectName(), QStringLiteral("progressSheet"));
        QCOMPARE(sheet->findChild<ElidedLabel *>("titleLabel")->text(), QStringLiteral("正在解压 big.tar"));
        sheet->findChild<QPushButton *>("cancelButton")->click();
        QCOMPARE(sheet->findChild<ElidedLabel *>("detailLabel")->text(), QStringLiteral("正在取消…"));
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.takeFirst().at(0).toBool(), false);
        QVERIFY(!fs::exists(*tmp / "big"));
        QVERIFY(!activeModal<QMessageBox>());
        QVERIFY(revealed.isEmpty());

        const fs::path evil = *tmp / "evil.tar";
        writeArchive(evil, "pax", {file("fine"), file("../escape")});
        Window e = open(evil);
        QSignalSpy evilFinished(e.c.get(), &ArchiveWindowController::extractionFinished);
        e.c->extractAll();
        chooseFolder(tmp->path());
        QVERIFY(evilFinished.wait());
        auto *alert = activeModal<QMessageBox>();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("打不开 evil.tar"));
        QCOMPARE(alert->informativeText(), QStringLiteral("压缩包里有指向外部的路径，已拒绝：../escape"));
        QVERIFY(!fs::exists(*tmp / "evil"));
        QVERIFY(!fs::exists(*tmp / "escape"));
    }

    void encryptedZipAsksForThePasswordOnExtraction()
    {
        const fs::path zip = *tmp / "s.zip";
        writeArchive(zip, "zip", {file("secret.txt", "the secret")}, "zip:encryption=aes256", "right");
        Window w = open(zip);
        // names list without a password
            QVERIFY(!activeModal<QDialog>());
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        w.c->extractAll();
        chooseFolder(tmp->path());

        for (const char *attempt : {"wrong", "right"}) {
            QTRY_VERIFY(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "passwordPrompt");
            QDialog *prompt = activeModal<QDialog>();
            // the failed attempt's folder is gone
            QVERIFY(!fs::exists(*tmp / "s"));
            auto *field = prompt->findChild<QLineEdit *>("passwordField");
            QCOMPARE(field->echoMode(), QLineEdit::Password);
            QCOMPARE(field->size(), QSize(240, 24));
            field->setText(attempt);
            prompt->findChild<QPushButton *>("openButton")->click();
        }
        QVERIFY(finished.wait());
        QCOMPARE(finished.last().at(0).toBool(), true);
        QCOMPARE(readFile(*tmp / "s/secret.txt"), std::string("the secret"));
        QCOMPARE(revealed, QStringList{qs(*tmp / "s")});
        QCOMPARE(w.c->passphrase(), std::optional<std::string>("right"));

        // Cancelling the prompt ends the request and leaves the window open.
        const fs::path other = *tmp / "t.zip";
        writeArchive(other, "zip", {file("a", "a")}, "zip:encryption=aes256", "pw");
        Window t = open(other);
        QSignalSpy tFinished(t.c.get(), &ArchiveWindowController::extractionFinished);
        t.c->extractAll();
        chooseFolder(tmp->path());
        QTRY_VERIFY(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "passwordPrompt");
        activeModal<QDialog>()->findChild<QPushButton *>("cancelButton")->click();
        QTRY_COMPARE(tFinished.count(), 1);
        QVERIFY(t.c->window()->isVisible());
        QVERIFY(!fs::exists(*tmp / "t"));
    }

    void headerEncrypted7zAsksBeforeListing()
    {
        const fs::path src = *tmp / "秘密";
        fs::create_directories(src);
        writeFile(src / "a.txt", "alpha");
        const fs::path archive = *tmp / "秘密.7z";
        ArchiveWriter().create(archive, {src}, {ArchiveFormat::sevenZip, 5, "口令"});

        Window w{std::make_unique<ArchiveWindowController>(qs(archive))};
        QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
        w.c->window()->show();
        QVERIFY(listed.wait());
        auto *prompt = activeModal<QDialog>();
        QVERIFY(prompt && prompt->objectName() == "passwordPrompt");
        QCOMPARE(w.label("statusLabel")->text(), QStringLiteral("正在读取…"));
        // Typed the way an input method delivers Chinese text.
        auto *field = prompt->findChild<QLineEdit *>("passwordField");
        QInputMethodEvent ime;
        ime.setCommitString(QStringLiteral("口令"));
        QCoreApplication::sendEvent(field, &ime);
        prompt->findChild<QPushButton *>("openButton")->click();
        QVERIFY(listed.wait());
        // The names were encrypted too, so every member, folders included, carries the lock.
        QCOMPARE(visibleRows(w), (QStringList{"秘密  🔒 | 1 项", "  a.txt  🔒 | 5 字节"}));

        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        w.c->extractAll();
        fs::create_directory(*tmp / "out");
        chooseFolder(*tmp / "out");
        QVERIFY(finished.wait());
        QCOMPARE(readFile(*tmp / "out/秘密/秘密/a.txt"), std::string("alpha"));

        // "取消" on the prompt closes the window.
        Window again{std::make_unique<ArchiveWindowController>(qs(archive))};
        QSignalSpy againListed(again.c.get(), &ArchiveWindowController::listingApplied);
        again.c->window()->show();
        QVERIFY(againListed.wait());
        activeModal<QDialog>()->findChild<QPushButton *>("cancelButton")->click();
        QTRY_VERIFY(!again.c->window()->isVisible());
    }

    void hundredThousandMembers()
    {
        std::vector<Member> members;
        members.reserve(100000);
        for (int i = 0; i < 100000; ++i)
            members.push_back(file("folder" + std::to_string(i % 100) + "/file" + std::to_string(i), ""));
        const fs::path tar = *tmp / "many.tar";
        writeArchive(tar, "ustar", members);
        QElapsedTimer clock;
        clock.start();
        Window w = open(tar);
        QTest::qWait(1);
        w.c->window()->grab();
        qInfo("100,000 members: listing, tree and first paint in %lld ms", static_cast<long long>(clock.elapsed()));
        QCOMPARE(w.model()->rowCount(), 100);
        QCOMPARE(w.c->listing()->entries.size(), std::size_t(100000));
        QCOMPARE(find(w, "folder7").siblingAtColumn(1).data().toString(), QStringLiteral("1000 项"));
    }
};

} // namespace

QTEST_MAIN(TestArchiveWindow)
#include "test_archivewindow.moc"
