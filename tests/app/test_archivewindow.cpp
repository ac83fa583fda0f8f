/*
 * Drives the archive window from outside, as a user would: writes small archives into a fresh
 * temporary folder, opens them in a real controller and checks labels, tree rows, alerts and the
 * files that come out. Listing, extraction, testing and editing run asynchronously, so the tests
 * wait for the controller's signals or poll for the next modal dialog, answer it, and then look at
 * the disk. Helpers turn the tree into lines of text and find rows by what they display. The fake
 * keyring, the reveal handler and the member opener are process-wide hooks that stand in for the
 * desktop, so a test that replaces the opener clears it again at its end. The last tests use very
 * large or very deep trees.
 */
#include "AppTestSupport.h"
#include "platform/MemberFiles.h"
#include "platform/Reveal.h"
#include "sheets/ProgressSheet.h"
#include "shell/Work.h"
#include "texts/ListingTexts.h"
#include "texts/MemberTexts.h"
#include "texts/PromptTexts.h"
#include "widgets/Icons.h"
#include "window/ArchiveTreeModel.h"
#include "window/ArchiveWindowController.h"

#include <kestrum/ArchiveWriter.h>

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <sys/stat.h>

#include <unistd.h>

using namespace kestrum;
using namespace testsupport;

namespace {

// Owns one controller and finds its widgets by object name, so renaming a widget breaks the tests
// at run time and not at compile time: findChild returns null when no child has that name and
// type. The unique_ptr makes the struct movable but not copyable, and the window goes away with it
// at the end of the scope.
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
    // The spy is connected before show(), which starts the reading. wait() counts emissions that
    // arrive while it runs, so this relies on the listing coming through the event loop and not
    // from inside show().
    Window w{std::make_unique<ArchiveWindowController>(qs(archive))};
    QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
    w.c->window()->show();
    // The listing is also reported for archives that fail to open, which is why the failure tests
    // can use this helper too. QVERIFY would expand to a bare return and does not fit a function
    // that returns a value, so a timeout ends the whole run with qFatal.
    if (!listed.wait(20000))
        qFatal("no listing arrived");
    return w;
}

// The outline as the user sees it: expanded rows indented, "+" before a collapsed folder with children.
QStringList visibleRows(const Window &w, const QModelIndex &parent = {}, int depth = 0)
{
    // Walks the model depth first and asks the view which rows are open. The result holds one line
    // per visible row, so comparing it checks order, nesting, expansion and the second column in
    // one go.
    QStringList rows;
    QTreeView *view = w.c->outlineView();
    for (int r = 0; r < w.model()->rowCount(parent); ++r) {
        const QModelIndex i = w.model()->index(r, 0, parent);
        const bool expandable = w.model()->hasChildren(i);
        const bool open = view->isExpanded(i);
        // Two spaces per level, then the marker, the name and the text of column 1. A closed
        // folder "inner" one level down that holds one byte gives "  +inner | 1 字节，1 项".
        rows << QString(depth * 2, ' ') + (expandable && !open ? "+" : "") + i.data().toString() + " | "
                + i.siblingAtColumn(1).data().toString();
        // Children of a closed folder are left out, and the "+" on their parent is the one sign of
        // them.
        if (open)
            rows << visibleRows(w, i, depth + 1);
    }
    return rows;
}

// Returns the first row, depth first, whose displayed text equals the name, or an invalid index.
// The displayed text counts and not the path, so a locked member has to be asked for with its lock
// sign. An index goes stale when the model changes, so the tests look rows up again after a change
// instead of keeping the result.
QModelIndex find(const Window &w, const QString &name, const QModelIndex &parent = {})
{
    for (int r = 0; r < w.model()->rowCount(parent); ++r) {
        const QModelIndex i = w.model()->index(r, 0, parent);
        if (i.data().toString() == name)
            return i;
        // A row's own subtree is searched before its next sibling, so a match deep in the first
        // folder wins over one further down at the top level.
        if (QModelIndex below = find(w, name, i); below.isValid())
            return below;
    }
    return {};
}

// Confirms the folder chooser that the extraction actions open, choosing `folder`.
QString chooseFolder(const fs::path &folder)
{
    auto *chooser = activeModal<QFileDialog>();
    // With no chooser open the title comes back empty, so callers that compare it fail there
    // instead of dereferencing null.
    if (!chooser)
        return {};
    // Read before accepting, because the dialog may be gone afterwards.
    const QString title = chooser->windowTitle();
    chooser->setDirectory(qs(folder));
    // QFileDialog declares accept() as protected, so it is reached by name through the
    // meta-object. The call is direct, as both sides live in the same thread: the extraction has
    // been asked for by the time this returns.
    QMetaObject::invokeMethod(chooser, "accept");
    return title;
}

// Qt Test runs the private slots in the order of their declaration. What one test leaves behind in
// process-wide state reaches the next, except for what init() and cleanup() renew: the temporary
// folder, the revealed paths and the keyring.
class TestArchiveWindow : public QObject {
    Q_OBJECT
    std::unique_ptr<TempDir> tmp;
    // Paths the window asked to show in the file manager, recorded by the handler that is set once
    // for the whole run and emptied before each test.
    QStringList revealed;

private slots:
    void initTestCase()
    {
        // Sends QStandardPaths to test locations, so that the run stays away from the user's own
        // data. This and the settings must be redirected before the first window is created.
        QStandardPaths::setTestModeEnabled(true);
        isolateSettings();
        Reveal::setHandler([this](const QString &path) { revealed << path; });
    }
    // Runs before each test function, and again for each row of a data-driven one, so rows do not
    // see one another's files.
    void init()
    {
        tmp = std::make_unique<TempDir>();
        revealed.clear();
        // The default is a desktop without a keyring. Tests about stored passwords install their
        // own and replace this one.
        FakeKeyring::install(false);
    }
    // Runs after failed tests as well. Pollers stop first so that none acts on dialogs being
    // closed, and the folder goes last, when no window is left that could still use its files.
    void cleanup()
    {
        stopModalPollers();
        closeAllTopLevels();
        tmp.reset();
    }

    void gbkNamesAndTheEncodingPopUp()
    {
        const fs::path zip = *tmp / "旧.zip";
        // The hdrcharset option makes libarchive store the names in CP936 and not in UTF-8, so the
        // window has to work out the encoding by itself.
        writeArchive(zip, "zip", {dir("资料/"), file("资料/说明.txt", "12345"), file("根.txt", "x")}, "zip:hdrcharset=CP936");
        Window w = open(zip);
        QCOMPARE(w.c->window()->windowTitle(), QStringLiteral("旧.zip"));
        // The folder comes first and adds up what is inside it: the five bytes of "12345" in one
        // item. It is already expanded after the first listing.
        QCOMPARE(visibleRows(w), (QStringList{"资料 | 5 字节，1 项", "  说明.txt | 5 字节", "根.txt | 1 字节"}));
        // The keyboard starts on the first row with nothing selected, however late the rows came.
        QCOMPARE(w.c->outlineView()->currentIndex().row(), 0);
        QVERIFY(!w.c->outlineView()->selectionModel()->hasSelection());
        QCOMPARE(w.label("summaryLabel")->text(), Texts::summary(*w.c->listing()));
        QVERIFY(w.label("summaryLabel")->text().contains(QStringLiteral("2 个文件")));
        QVERIFY(w.label("statusLabel")->text().contains(QStringLiteral("GBK（简体中文）")));

        // Entry 0 leaves the choice to detection, as the second half of this test shows. The other
        // entries force one encoding.
        QCOMPARE(w.popUp()->count(), 6);
        QCOMPARE(w.popUp()->itemText(3), QStringLiteral("文件名编码：Big5（繁体中文）"));
        QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
        // setCurrentIndex() does not emit activated(), which Qt sends for a user's choice only.
        // The test therefore does both: the first changes what is shown, the second makes the
        // window act.
        w.popUp()->setCurrentIndex(3);
        emit w.popUp()->activated(3);
        // Set synchronously by the choice, so it can be checked before the event loop runs and the
        // new listing replaces it.
        QCOMPARE(w.label("statusLabel")->text(), QStringLiteral("正在读取…"));
        QVERIFY(listed.wait());
        QCOMPARE(w.c->forcedEncoding(), ArchiveTextEncoding::big5);
        QCOMPARE(w.c->listing()->usedEncoding, ArchiveTextEncoding::big5);
        // With a forced encoding there is no guess to report, so the status line is empty.
        QCOMPARE(w.label("statusLabel")->text(), QString());

        // Back to entry 0: the forced encoding becomes nullopt, the archive is read again and
        // detection arrives at GBK as it did at first.
        w.popUp()->setCurrentIndex(0);
        emit w.popUp()->activated(0);
        QVERIFY(listed.wait());
        QCOMPARE(w.c->forcedEncoding(), std::nullopt);
        QCOMPARE(w.c->listing()->usedEncoding, ArchiveTextEncoding::gbk);
        QVERIFY(w.label("statusLabel")->text().contains(QStringLiteral("GBK（简体中文）")));
    }

    void namesThatDoNotReadAreShownAndCounted()
    {
        const std::optional<fs::path> corpus = corpusDir();
        if (!corpus)
            QSKIP("the shared corpus is not beside the project");
        Window w = open(*corpus / "encodings/libarchive/test_read_format_zip_filename_cp866.zip");
        QCOMPARE(w.model()->rowCount(), 2);
        // One name of the two cannot be decoded, and the status line gives the number of such
        // names, not of all rows.
        QCOMPARE(w.label("statusLabel")->text(), QStringLiteral("有 1 个名字解不出来，已用替代字符"));
        bool marked = false;
        // A row whose tooltip admits unreadable bytes must also show U+FFFD in its name. The flag
        // keeps the loop from passing when no row is marked at all.
        for (int r = 0; r < w.model()->rowCount(); ++r) {
            const QModelIndex row = w.model()->index(r, 0);
            if (row.data(Qt::ToolTipRole).toString().contains(QStringLiteral("名字里有解不出的字节"))) {
                marked = true;
                QVERIFY2(row.data().toString().contains(QChar(0xFFFD)), qPrintable(row.data().toString()));
            }
        }
        QVERIFY(marked);
    }

    void commentShowsUnderTheSummary()
    {
        const fs::path zip = *tmp / "注释.zip";
        writeArchive(zip, "zip", {file("资料/说明.txt", "12345")}, "zip:hdrcharset=CP936");
        // Two lines, a trailing line break and a final 0x1A byte. The label below shows both lines
        // joined by one space, with the line break and the control byte at the end dropped.
        setZipComment(zip, "\xB5\xDA\xD2\xBB\xD0\xD0\r\n\xB5\xDA\xB6\xFE\xD0\xD0\r\n\x1A"); // 第一行, 第二行 in GBK
        Window w = open(zip);
        QLabel *comment = w.label("commentLabel");
        // isVisible() is true only when the window itself is on screen, which the open() helper
        // has seen to.
        QVERIFY(comment && comment->isVisible());
        QCOMPARE(comment->text(), QStringLiteral("注释：第一行 第二行"));
        QVERIFY(comment->textInteractionFlags() & Qt::TextSelectableByMouse);

        const fs::path plain = *tmp / "plain.zip";
        writeArchive(plain, "zip", {file("a.txt")});
        Window other = open(plain);
        // The label exists in each window and is hidden, not left blank, when the archive has no
        // comment.
        QVERIFY(!other.label("commentLabel")->isVisible());
    }

    // Archive and member names come from outside; Qt would take anything that looks like
    // markup as rich text in labels, alerts and tooltips.
    void namesThatLookLikeMarkupStayText()
    {
        // The name has opening tags only. A closing tag contains a slash, which would split the
        // name into a folder and a file.
        const QString member = QStringLiteral("<img src=x><b>粗.txt");
        const fs::path tar = *tmp / "<b>x.tar";
        writeArchive(tar, "pax", {file(member.toStdString())});
        Window w = open(tar);
        // Reads the tooltip the way Qt would. Escaped text survives the trip through HTML and
        // gives the member name back; unescaped, the tags would be consumed and the text would
        // start with "粗.txt".
        QTextDocument shown;
        shown.setHtml(w.model()->data(find(w, member), Qt::ToolTipRole).toString());
        QVERIFY2(shown.toPlainText().startsWith(member), qPrintable(shown.toPlainText()));
        QCOMPARE(w.label("summaryLabel")->textFormat(), Qt::PlainText);

        writeFile(*tmp / "<b>坏.zip", "not an archive");
        // The file is no archive, so the title of the alert carries the archive's own name with
        // its "<b>".
        Window bad = open(*tmp / "<b>坏.zip");
        auto *alert = activeModal<QMessageBox>();
        QVERIFY(alert);
        QCOMPARE(alert->textFormat(), Qt::PlainText);
        // Qt gives the label for the informative text this internal object name. QMessageBox has
        // no public accessor for it, so its format is checked through the child.
        QCOMPARE(alert->findChild<QLabel *>("qt_msgbox_informativelabel")->textFormat(), Qt::PlainText);
        alert->buttons().front()->click();
    }

    void failuresShowTheAlertAndKeepTheTree()
    {
        writeFile(*tmp / "x", "not an archive");
        // The name has no extension and the content no known signature. The helper still returns,
        // because a failed reading is reported through the same signal as a good one.
        Window bad = open(*tmp / "x");
        auto *alert = activeModal<QMessageBox>();
        QVERIFY(alert);
        // The title shows the file name alone, while the cause goes into the informative text.
        QCOMPARE(alert->text(), QStringLiteral("打不开 x"));
        QCOMPARE(alert->informativeText(), QStringLiteral("认不出这个压缩格式"));
        QCOMPARE(alert->buttons().size(), 1);
        QCOMPARE(alert->buttons().front()->text(), QStringLiteral("好"));
        // Neither a summary nor the "reading" message may stay behind after a failure.
        QCOMPARE(bad.label("summaryLabel")->text(), QString());
        QCOMPARE(bad.label("statusLabel")->text(), QString());
        alert->buttons().front()->click();

        // A file-system cause is said in Chinese, not as libarchive's "Failed to open".
        Window missing = open(*tmp / "gone.zip");
        // Polled, since the alert need not be up at the very moment the listing signal arrives.
        QTRY_VERIFY(activeModal<QMessageBox>());
        QCOMPARE(activeModal<QMessageBox>()->informativeText(), QStringLiteral("打不开这个文件：文件或文件夹不存在"));
        // wide enough that a path does not wrap over many short lines
        QVERIFY(activeModal<QMessageBox>()->findChild<QLabel *>("qt_msgbox_informativelabel")->minimumWidth() >= 420);
        activeModal<QMessageBox>()->buttons().front()->click();

        // A FIFO is refused at once: an open(2) of it would wait for a writer, and the listing never end.
        QCOMPARE(::mkfifo((*tmp / "pipe.zip").c_str(), 0600), 0);
        Window pipe = open(*tmp / "pipe.zip");
        QTRY_VERIFY(activeModal<QMessageBox>());
        QCOMPARE(activeModal<QMessageBox>()->informativeText(), QStringLiteral("打不开这个文件：pipe.zip：不是普通文件"));
        activeModal<QMessageBox>()->buttons().front()->click();

        const fs::path zip = *tmp / "good.zip";
        writeArchive(zip, "zip", {file("kept.txt")});
        Window w = open(zip);
        QCOMPARE(visibleRows(w), QStringList{"kept.txt | 1 字节"});
        // The file is spoiled behind the window's back. Choosing another encoding makes the window
        // read it again from disk, which is how the second reading comes to fail.
        writeFile(zip, "now broken");
        QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
        w.popUp()->setCurrentIndex(1);
        emit w.popUp()->activated(1);
        QVERIFY(listed.wait());
        QVERIFY(activeModal<QMessageBox>());
        // The summary is cleared because it described the failed reading, while the rows of the
        // last good one stay in the tree.
        QCOMPARE(w.label("summaryLabel")->text(), QString());
        QCOMPARE(visibleRows(w), QStringList{"kept.txt | 1 字节"});
    }

    void aReadOnlyDestinationIsNamedAsSuch()
    {
        // Permission bits do not hold root back, so the folder would be writable and the expected
        // failure would not come.
        if (::geteuid() == 0)
            QSKIP("root writes into a read-only folder; the suite also runs as a normal user");
        const fs::path zip = *tmp / "tree.zip";
        writeArchive(zip, "zip", {file("a.txt")});
        const fs::path locked = *tmp / "locked";
        fs::create_directory(locked);
        // Reading and entering stay allowed and only writing is taken away, so the chooser can go
        // there and the extraction is what fails.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        Window w = open(zip);
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        w.c->extractAll();
        chooseFolder(locked);
        // The count is compared instead of calling wait(), because a refusal may be reported
        // before wait() would start listening. The spy keeps the emission, so the comparison works
        // in either case.
        QTRY_COMPARE(finished.count(), 1);
        QTRY_VERIFY(activeModal<QMessageBox>());
        QCOMPARE(activeModal<QMessageBox>()->text(), QStringLiteral("解压失败：tree.zip"));
        QCOMPARE(activeModal<QMessageBox>()->informativeText(), QStringLiteral("目标文件夹不能写入：没有权限，换一个位置再试"));
        activeModal<QMessageBox>()->buttons().front()->click();
        fs::permissions(locked, fs::perms::owner_all);
    }

    void propertiesWindow()
    {
        const fs::path zip = *tmp / "p.zip";
        writeArchive(zip, "zip", {dir("d/"), file("d/a", std::string(1000, 'a'))});
        Window w = open(zip);
        w.c->showProperties();
        // The name is compared as well, since another dialog could be the active modal one.
        QTRY_VERIFY(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "propertiesWindow");
        QStringList texts;
        // Gathers each label in the dialog, so the checks below do not depend on the layout or on
        // the order of the rows.
        for (QLabel *l : activeModal<QDialog>()->findChildren<QLabel *>())
            texts << l->text();
        QVERIFY(texts.contains(QStringLiteral("成员：")));
        QVERIFY(texts.contains(QStringLiteral("1 个文件，1 个文件夹")));
        QVERIFY(texts.contains(QStringLiteral("没有")));
        activeModal<QDialog>()->findChild<QPushButton *>()->click();
        // Closing goes through the event loop, so the dialog is given time to disappear.
        QTRY_VERIFY(!activeModal<QDialog>());
    }

    void aDamagedMemberCanBeLeftOut()
    {
        // Eight members, zeroed bytes inside the fourth one's compressed data.
        std::vector<Member> members;
        // The texts are rows of rising numbers, different in each member. Member 3 starts with
        // 23757,23788, and so on. That leaves compressed data long enough for the damaged stretch
        // below to lie inside it.
        for (int i = 0; i < 8; ++i) {
            std::string text;
            for (int j = 0; j < 4000; ++j)
                text += std::to_string(i * 7919 + j * 31) + ",";
            members.push_back(file("m" + std::to_string(i) + ".txt", text));
        }
        const fs::path zip = *tmp / "damaged.zip";
        writeArchive(zip, "zip", members);
        std::string bytes = readFile(zip);
        // The first match is the name in the member's local header, as the central directory
        // stands at the end of a zip. Six bytes skip the name itself and 300 more lead past the
        // rest of the header into the compressed data.
        const std::size_t at = bytes.find("m3.txt") + 6 + 300;
        // Zeroes 200 bytes in place. The file keeps its length and its central directory, so the
        // window still lists all eight members and the damage shows on extraction.
        for (std::size_t i = at; i < at + 200; ++i)
            bytes[i] = 0;
        writeFile(zip, bytes);

        Window w = open(zip);
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        fs::create_directory(*tmp / "out");
        // "好" removes the folder as after any failure.
        w.c->extractAll();
        chooseFolder(*tmp / "out");
        // finished is emitted before the alert is answered, so the dialog is polled for
        // separately.
        QVERIFY(finished.wait());
        QTRY_VERIFY(activeModal<QMessageBox>());
        QMessageBox *alert = activeModal<QMessageBox>();
        QCOMPARE(alert->text(), QStringLiteral("解压失败：damaged.zip"));
        // Only the start is compared: the member's name matters here, while the decoder's reason
        // after it may vary.
        QVERIFY2(alert->informativeText().startsWith(QStringLiteral("读取失败：m3.txt：")), qPrintable(alert->informativeText()));
        QCOMPARE(alert->defaultButton()->text(), QStringLiteral("好"));
        alert->defaultButton()->click();
        QTRY_VERIFY(!activeModal<QMessageBox>());
        // The members before the damaged one are removed too, along with the folder made for the
        // archive. The folder the user chose remains.
        QVERIFY(fs::is_empty(*tmp / "out"));

        // "保留其余文件" extracts the seven others and says which one was left out.
        w.c->extractAll();
        chooseFolder(*tmp / "out");
        QVERIFY(finished.wait());
        QTRY_VERIFY(activeModal<QMessageBox>());
        // Looked up by its label, because the order of buttons in a message box depends on the
        // platform's style.
        for (QAbstractButton *b : activeModal<QMessageBox>()->buttons())
            if (b->text() == QStringLiteral("保留其余文件"))
                b->click();
        // The button starts a second extraction with its own finished signal, so this wait is for
        // a new emission and last() is its result.
        QVERIFY(finished.wait());
        QCOMPARE(finished.last().at(0).toBool(), true);
        QTRY_VERIFY(activeModal<QMessageBox>() && activeModal<QMessageBox>()->text() == QStringLiteral("其余文件已解压"));
        QCOMPARE(activeModal<QMessageBox>()->informativeText(), QStringLiteral("跳过了 1 个损坏的文件：m3.txt"));
        activeModal<QMessageBox>()->buttons().front()->click();
        // Seven files without m3.txt, plus the folder named after the archive at the front: eight
        // paths in the sorted order that treeOf gives.
        std::vector<std::string> expected;
        for (int i = 0; i < 8; ++i)
            if (i != 3)
                expected.push_back("damaged/m" + std::to_string(i) + ".txt");
        expected.insert(expected.begin(), "damaged");
        QCOMPARE(treeOf(*tmp / "out"), expected);
    }

    void changingTheArchiveInPlace()
    {
        const fs::path zip = *tmp / "edit.zip";
        writeArchive(zip, "zip", {dir("d/"), file("d/a.txt", "alpha"), file("b.txt", "beta")});
        Window w = open(zip);
        QVERIFY(w.c->isEditable());
        QVERIFY(w.button("addButton") ? true : w.c->window()->findChild<QToolButton *>("addButton")->isEnabled());
        QSignalSpy changed(w.c.get(), &ArchiveWindowController::archiveChanged);
        // Reads the archive from disk each time with a reader of its own, so the checks do not
        // rely on what the window believes the archive contains.
        const auto members = [&] {
            std::vector<std::string> paths;
            for (const ArchiveEntry &e : ArchiveReader(zip).list().entries)
                paths.push_back(e.path);
            // Sorted by bytes, since an edited archive need not keep the order of its members.
            // Names in Chinese come after ASCII ones because their UTF-8 bytes are larger.
            std::sort(paths.begin(), paths.end());
            return paths;
        };

        // Delete asks first; "取消" is the default and keeps everything.
        w.c->outlineView()->setCurrentIndex(find(w, "b.txt"));
        QString question;
        bool cancelledOnce = false;
        // Answers both questions of this part: the first time with the default button, the second
        // time with "删除". It is registered before deleteSelected(), so it is ready when the box
        // appears.
        whileModal<QMessageBox>([&](QMessageBox *box) {
            question = box->text();
            if (!cancelledOnce) {
                cancelledOnce = true;
                box->defaultButton()->click();
                // Leaves before the loop below, which would otherwise look for the delete button
                // in the box just dismissed.
                return;
            }
            for (QAbstractButton *b : box->buttons())
                if (b->text() == QStringLiteral("删除"))
                    b->click();
        });
        w.c->deleteSelected();
        QTRY_VERIFY(cancelledOnce);
        QCOMPARE(question, QStringLiteral("从压缩包里删除 1 项？删除后不能恢复。"));
        QTRY_VERIFY(!activeModal<QMessageBox>());
        // The archive on disk is untouched after the refusal.
        QCOMPARE(members(), (std::vector<std::string>{"b.txt", "d", "d/a.txt"}));
        // The same row is still selected after the refusal, so the second call asks about it again
        // and this time the handler confirms.
        w.c->deleteSelected();
        // Rewriting an archive may take a while on a slow machine, hence more than the default
        // five seconds. The first argument of the signal tells whether the change succeeded.
        QVERIFY(changed.wait(20000));
        QCOMPARE(changed.last().at(0).toBool(), true);
        QCOMPARE(members(), (std::vector<std::string>{"d", "d/a.txt"}));
        // The tree changed in place: the folder is still open.
        QVERIFY(w.c->outlineView()->isExpanded(find(w, "d")));

        // A name edited in place renames the member.
        QVERIFY(w.model()->flags(find(w, "a.txt")) & Qt::ItemIsEditable);
        // setData() is what the inline editor calls when the user confirms, so the rename takes
        // the same way without any typing. Only the last part of the path changes; the member
        // stays in "d".
        w.model()->setData(find(w, "a.txt"), QStringLiteral("新名字.txt"));
        QVERIFY(changed.wait(20000));
        QCOMPARE(members(), (std::vector<std::string>{"d", "d/新名字.txt"}));
        QVERIFY(find(w, "新名字.txt").isValid());

        // A new folder at the top, nothing being selected.
        w.c->outlineView()->clearSelection();
        // Without a selection there is no folder to create it in, so it goes to the top level and
        // gets a default name.
        w.c->newFolder();
        QVERIFY(changed.wait(20000));
        QVERIFY(find(w, "新建文件夹").isValid());

        // Files dropped from a file manager onto a folder row go into that folder.
        writeFile(*tmp / "dropped.txt", "from outside");
        // The events below only borrow the mime data, so it must outlive both of them and is
        // deleted by hand once the change has finished.
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(qs(*tmp / "dropped.txt"))});
        QTreeView *view = w.c->outlineView();
        // visualRect() gives viewport coordinates, which is why the events are sent to the
        // viewport and not to the tree view itself.
        const QPoint at = view->visualRect(find(w, "d")).center();
        // A drop is preceded by an enter that has to be accepted. Sending both follows what the
        // windowing system would do.
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view->viewport(), &drop);
        QVERIFY(changed.wait(20000));
        delete data;
        QCOMPARE(members(), (std::vector<std::string>{"d", "d/dropped.txt", "d/新名字.txt", "新建文件夹"}));
        // Listing proves the names only. Extracting also shows that the dropped file's bytes went
        // in and that the renamed member kept its old content.
        testsupport::TempDir out;
        ArchiveReader(zip).extract(out.path());
        QCOMPARE(readFile(out.path() / "d/dropped.txt"), std::string("from outside"));
        QCOMPARE(readFile(out.path() / "d/新名字.txt"), std::string("alpha"));

        // A format that can only be read offers no changes.
        const fs::path cpio = *tmp / "ro.cpio";
        writeArchive(cpio, "cpio", {file("x")});
        // The test can write this format through libarchive, but the window treats it as
        // read-only: the add button is disabled and names cannot be edited.
        Window ro = open(cpio);
        QVERIFY(!ro.c->isEditable());
        QVERIFY(!ro.c->window()->findChild<QToolButton *>("addButton")->isEnabled());
        QVERIFY(!(ro.model()->flags(find(ro, "x")) & Qt::ItemIsEditable));
    }

    void aMemberSavedAgainCanGoBackIntoTheArchive()
    {
        const fs::path zip = *tmp / "doc.zip";
        writeArchive(zip, "zip", {dir("notes/"), file("notes/todo.txt", "old text")});
        // The "program" saves the copy again a moment after it opened it.
        MemberOpener::setHandler([](const QString &path) {
            // The path is captured by value because the handler has long returned when the timer
            // fires. The delay puts the save clearly after the opening, so it counts as a change
            // to the copy.
            QTimer::singleShot(300, [path] { writeFile(path.toStdString(), "new text"); });
            return true;
        });
        Window w = open(zip);
        QSignalSpy opened(w.c.get(), &ArchiveWindowController::memberOpened);
        QSignalSpy changed(w.c.get(), &ArchiveWindowController::archiveChanged);
        w.c->openMember(find(w, "todo.txt"));
        QVERIFY(opened.wait());
        // The copy is watched in the background and the question comes on its own, so it is polled
        // for with a longer limit than usual.
        QTRY_VERIFY_WITH_TIMEOUT(activeModal<QMessageBox>() && activeModal<QMessageBox>()->objectName() == "updateQuestion", 10000);
        QCOMPARE(activeModal<QMessageBox>()->text(), QStringLiteral("「todo.txt」改过了，要更新到压缩包里吗？"));
        // The default answer is to update, unlike the question before deleting, where the default
        // keeps things as they are.
        activeModal<QMessageBox>()->defaultButton()->click();
        QVERIFY(changed.wait(20000));
        testsupport::TempDir out;
        ArchiveReader(zip).extract(out.path());
        QCOMPARE(readFile(out.path() / "notes/todo.txt"), std::string("new text"));
        // The handler belongs to the process and init() does not reset it, so it is cleared here
        // for the tests that follow.
        MemberOpener::setHandler({});
    }

    void treeRowsAndSelection()
    {
        const fs::path tar = *tmp / "t.tar";
        // "top/inner/" has no entry of its own, so the tree has to create that folder from the
        // path of deep.txt. "empty" is a folder without members and "zero" a file without bytes.
        writeArchive(tar, "pax", {dir("top/"), file("top/inner/deep.txt"), dir("empty/"), file("zero", ""), file("top/f")});
        const fs::path zip = *tmp / "lock.zip";
        writeArchive(zip, "zip", {file("secret.txt", "s")}, "zip:encryption=aes256", "pw");

        Window w = open(tar);
        // Watches the model's signals and indexes for as long as it lives and reports a broken
        // rule as a failure of this test.
        QAbstractItemModelTester tester(w.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Folders come before files, by name in each group. The top level is opened and "inner" is
        // left closed. A file of no bytes shows a dash, an empty folder "0 项".
        QCOMPARE(visibleRows(w), (QStringList{"empty | 0 项", "top | 2 字节，2 项", "  +inner | 1 字节，1 项", "  f | 1 字节", "zero | —"}));
        QVERIFY(!w.model()->hasChildren(find(w, "empty")));

        QPushButton *selected = w.button("extractSelectedButton");
        // Opening a window selects nothing, so the button starts out disabled and then follows
        // each change of the selection.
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
        // A file row has nothing to expand. The call must simply do no harm, with the model tester
        // still watching.
        w.c->toggleExpansion(find(w, "zero"));

        Window locked = open(zip);
        // In a zip the names are readable without the password, so the row is listed at once and
        // the lock tells that its data is encrypted.
        QCOMPARE(visibleRows(locked), QStringList{"secret.txt  🔒 | 1 字节"});
        QVERIFY(locked.label("summaryLabel")->text().endsWith(QStringLiteral("  ·  🔒 有密码")));
    }

    void extractsIntoAFreshFolderAndReveals()
    {
        const fs::path tar = *tmp / "X.tar.gz";
        // The empty arguments leave out the format options and the password. The double extension
        // matters: the folder must be called "X", not "X.tar".
        writeArchive(tar, "pax", {dir("d/"), file("d/1", "one"), file("d/2"), file("d/3"), file("other")}, {}, {}, "gzip");
        // The name the extraction would use is already taken, so it has to move on to "X (2)" and
        // leave this folder alone.
        fs::create_directory(*tmp / "X");
        Window w = open(tar);
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);

        // A folder and one of its files count each member once.
        auto *selection = w.c->outlineView()->selectionModel();
        // "d" stands for itself and its three files, and "1" is one of those. The title below
        // therefore says 4 and not 5.
        selection->select(find(w, "d"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        selection->select(find(w, "1"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        w.button("extractSelectedButton")->click();
        QCOMPARE(activeModal<QFileDialog>()->labelText(QFileDialog::Accept), QStringLiteral("解压到这里"));
        // The chooser's box is off by default and what it is set to is kept.
        auto *unwrap = activeModal<QFileDialog>()->findChild<QCheckBox *>("unwrapSingleItem");
        QVERIFY(unwrap && unwrap->isVisible());
        QCOMPARE(unwrap->text(), QStringLiteral("只有一个文件夹时不再套一层"));
        // The box may start in either state depending on what was stored, so the test flips it and
        // checks that the setting followed at once. It is then switched off, because the paths
        // below expect the extra folder.
        const bool before = unwrap->isChecked();
        unwrap->setChecked(!before);
        QCOMPARE(Work::unwrapsSingleItem(), !before);
        unwrap->setChecked(false);
        QCOMPARE(chooseFolder(tmp->path()), QStringLiteral("解压 4 项：选一个存放位置"));
        QVERIFY(finished.wait());
        // takeFirst() also empties the spy, so the second extraction below starts from a count of
        // zero.
        QCOMPARE(finished.takeFirst().at(0).toBool(), true);
        QCOMPARE(revealed, QStringList{qs(*tmp / "X (2)")});
        // The selected folder with its files and nothing else: "other" was not selected and is not
        // extracted.
        QCOMPARE(treeOf(*tmp / "X (2)"), (std::vector<std::string>{"d", "d/1", "d/2", "d/3"}));
        QVERIFY(fs::is_empty(*tmp / "X"));

        w.button("extractAllButton")->click();
        QCOMPARE(chooseFolder(tmp->path()), QStringLiteral("全部解压：选一个存放位置"));
        QVERIFY(finished.wait());
        // "X" and "X (2)" both exist by now, so the third free name is used.
        QCOMPARE(readFile(*tmp / "X (3)/d/1"), std::string("one"));
        QVERIFY(fs::exists(*tmp / "X (3)/other"));
    }

    void aWorkerThatCrashesCostsTheExtractionNotTheWindow()
    {
        const fs::path zip = *tmp / "crash.zip";
        // b.bin last: with writers in parallel a crash names one of the files being written, and
        // here it is the only one.
        writeArchive(zip, "zip", {file("a.txt", "a"), file("c.txt", "c"), file("b.bin", std::string(4 << 20, 'b'))});
        // Listing has finished before the environment is changed, so the variables below concern
        // the extraction alone.
        Window w = open(zip);
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        fs::create_directory(*tmp / "out");
        // The test build's worker dies of SIGSEGV while writing b.bin.
        qputenv("KESTRUM_WORKER", KESTRUM_TEST_WORKER);
        qputenv("KESTRUM_TEST_CRASH_WHILE_WRITING", "b.bin");
        w.c->extractAll();
        chooseFolder(*tmp / "out");
        QVERIFY(finished.wait());
        // Removed as soon as the extraction has ended, since each worker started later would
        // inherit them, including the one for the second extraction below.
        qunsetenv("KESTRUM_WORKER");
        qunsetenv("KESTRUM_TEST_CRASH_WHILE_WRITING");
        QTRY_VERIFY(activeModal<QMessageBox>());
        QMessageBox *alert = activeModal<QMessageBox>();
        QCOMPARE(alert->text(), QStringLiteral("解压失败：crash.zip"));
        // The failure names the file being written when the worker died, so the user learns where
        // it stopped.
        QCOMPARE(alert->informativeText(), QStringLiteral("读取失败：b.bin：读取时出错，已停下"));
        alert->defaultButton()->click();
        QTRY_VERIFY(!activeModal<QMessageBox>());
        // The files that were complete before the crash are removed as well, as after any other
        // failure.
        QVERIFY(fs::is_empty(*tmp / "out"));
        // The window goes on: the same archive extracts with a worker that does not crash.
        QVERIFY(w.c->window()->isVisible());
        w.c->extractAll();
        chooseFolder(*tmp / "out");
        QVERIFY(finished.wait());
        QCOMPARE(finished.last().at(0).toBool(), true);
        // The full 4 MiB are there, so the second extraction did not build on leftovers of the
        // first.
        QCOMPARE(readFile(*tmp / "out/crash/b.bin").size(), std::size_t(4 << 20));
    }

    void cancelledOrRefusedExtractionsLeaveNothing()
    {
        // A large first member keeps the worker busy until the cancel lands.
        const fs::path tar = *tmp / "big.tar";
        // 64 MiB in the first member. The cancel is sent right after the sheet appears, while this
        // member is still being written.
        writeArchive(tar, "pax", {file("huge", std::string(64 << 20, 'h')), file("after")});
        Window w = open(tar);
        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        w.c->extractAll();
        chooseFolder(tmp->path());
        // The sheet is modal as soon as the chooser is confirmed, without a turn of the event loop
        // in between.
        auto *sheet = activeModal<QDialog>();
        QVERIFY(sheet);
        QCOMPARE(sheet->objectName(), QStringLiteral("progressSheet"));
        QCOMPARE(sheet->findChild<ElidedLabel *>("titleLabel")->text(), QStringLiteral("正在解压 big.tar"));
        sheet->findChild<QPushButton *>("cancelButton")->click();
        // Pressing cancel only asks the worker to stop. The sheet says so at once and stays until
        // the extraction has really ended.
        QCOMPARE(sheet->findChild<ElidedLabel *>("detailLabel")->text(), QStringLiteral("正在取消…"));
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.takeFirst().at(0).toBool(), false);
        // A cancel counts as not successful, yet it is the user's own wish: the half-written
        // folder is removed, with no alert and nothing revealed.
        QVERIFY(!fs::exists(*tmp / "big"));
        QVERIFY(!activeModal<QMessageBox>());
        QVERIFY(revealed.isEmpty());

        const fs::path evil = *tmp / "evil.tar";
        // The harmless member comes first, so part of the archive may already be out when the bad
        // path is reached. The folder must disappear all the same.
        writeArchive(evil, "pax", {file("fine"), file("../escape")});
        Window e = open(evil);
        QSignalSpy evilFinished(e.c.get(), &ArchiveWindowController::extractionFinished);
        e.c->extractAll();
        chooseFolder(tmp->path());
        QVERIFY(evilFinished.wait());
        auto *alert = activeModal<QMessageBox>();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("解压失败：evil.tar"));
        QCOMPARE(alert->informativeText(), QStringLiteral("压缩包里有指向外部的路径，已拒绝：../escape"));
        QVERIFY(!fs::exists(*tmp / "evil"));
        // The files would go into the folder "evil", so "../escape" would land beside it, directly
        // in the chosen folder. That is the place to look.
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

        // The first round gives a wrong password and the second the right one. Each round waits
        // for a prompt of its own, and the expected message differs between them.
        for (const char *attempt : {"wrong", "right"}) {
            QTRY_VERIFY(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "passwordPrompt");
            QDialog *prompt = activeModal<QDialog>();
            // the second prompt says why it came back
            QCOMPARE(prompt->findChild<QLabel *>("passwordMessage")->text(),
                     attempt == std::string("wrong") ? QStringLiteral("这个压缩包有密码") : QStringLiteral("密码不对，再试一次"));
            // the extraction waits for it with nothing written yet, its progress out of the way
            QVERIFY(fs::is_empty(*tmp / "s"));
            // The sheet still exists as a child of the window but is hidden, so that the prompt is
            // not covered. It has to be found through the window because it is no longer the
            // active modal dialog.
            const QDialog *progress = w.c->window()->findChild<QDialog *>("progressSheet");
            QVERIFY(progress && !progress->isVisible());
            auto *field = prompt->findChild<QLineEdit *>("passwordField");
            // Hidden by default. The box below switches the echo mode back and forth without
            // touching the text.
            QCOMPARE(field->echoMode(), QLineEdit::Password);
            QCOMPARE(field->size(), QSize(240, 24));
            // "显示密码" shows what was typed; the button names the action
            prompt->findChild<QCheckBox *>("showPassword")->setChecked(true);
            QCOMPARE(field->echoMode(), QLineEdit::Normal);
            prompt->findChild<QCheckBox *>("showPassword")->setChecked(false);
            QCOMPARE(field->echoMode(), QLineEdit::Password);
            QCOMPARE(prompt->findChild<QPushButton *>("openButton")->text(), QStringLiteral("解压"));
            field->setText(attempt);
            prompt->findChild<QPushButton *>("openButton")->click();
        }
        // A single finished signal covers the whole request: the wrong attempt led back to the
        // prompt and not to a failure.
        QVERIFY(finished.wait());
        QCOMPARE(finished.last().at(0).toBool(), true);
        QCOMPARE(readFile(*tmp / "s/secret.txt"), std::string("the secret"));
        QCOMPARE(revealed, QStringList{qs(*tmp / "s")});
        // The password that worked is kept by the controller, so the window need not ask for it
        // again.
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
        // Cancelling may report the end before a wait() could start, so the count is polled.
        QTRY_COMPARE(tFinished.count(), 1);
        QVERIFY(t.c->window()->isVisible());
        // The folder made before the question was asked is removed again.
        QVERIFY(!fs::exists(*tmp / "t"));
    }

    void headerEncrypted7zAsksBeforeListing()
    {
        const fs::path src = *tmp / "秘密";
        fs::create_directories(src);
        writeFile(src / "a.txt", "alpha");
        const fs::path archive = *tmp / "秘密.7z";
        // A 7z archive whose names are encrypted as well, so even the list of members needs the
        // password, unlike the zip in the test before.
        ArchiveWriter().create(archive, {src}, {ArchiveFormat::sevenZip, 5, "口令"});

        Window w{std::make_unique<ArchiveWindowController>(qs(archive))};
        QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
        w.c->window()->show();
        // This first signal comes without any rows: it reports that the reading stopped for lack
        // of a password, and the prompt is already open.
        QVERIFY(listed.wait());
        auto *prompt = activeModal<QDialog>();
        QVERIFY(prompt && prompt->objectName() == "passwordPrompt");
        // The window has not given up, so the status still says that it is reading.
        QCOMPARE(w.label("statusLabel")->text(), QStringLiteral("正在读取…"));
        // Typed the way an input method delivers Chinese text.
        auto *field = prompt->findChild<QLineEdit *>("passwordField");
        // A commit string reaches the field as one event without key presses. This checks that the
        // password field accepts composed text and does not rely on typed keys.
        QInputMethodEvent ime;
        ime.setCommitString(QStringLiteral("口令"));
        QCoreApplication::sendEvent(field, &ime);
        prompt->findChild<QPushButton *>("openButton")->click();
        // The same signal again, now for the listing made with the password.
        QVERIFY(listed.wait());
        // The names were encrypted too, so every member, folders included, carries the lock.
        QCOMPARE(visibleRows(w), (QStringList{"秘密  🔒 | 5 字节，1 项", "  a.txt  🔒 | 5 字节"}));

        QSignalSpy finished(w.c.get(), &ArchiveWindowController::extractionFinished);
        w.c->extractAll();
        // The chooser is already open, but the folder is needed only when chooseFolder() points it
        // there.
        fs::create_directory(*tmp / "out");
        chooseFolder(*tmp / "out");
        QVERIFY(finished.wait());
        // The folder named like the archive is not repeated.
        QCOMPARE(readFile(*tmp / "out/秘密/a.txt"), std::string("alpha"));

        // "取消" on the prompt closes the window.
        Window again{std::make_unique<ArchiveWindowController>(qs(archive))};
        QSignalSpy againListed(again.c.get(), &ArchiveWindowController::listingApplied);
        again.c->window()->show();
        // The signal comes first and the prompt is up when it arrives, so the cancel button can be
        // pressed directly.
        QVERIFY(againListed.wait());
        activeModal<QDialog>()->findChild<QPushButton *>("cancelButton")->click();
        // Without a password there is nothing to show, so the window closes. Compare the prompt
        // during extraction, where cancelling keeps the window open.
        QTRY_VERIFY(!again.c->window()->isVisible());
    }

    void thePasswordBookIsTriedBeforeThePrompt()
    {
        fs::create_directories(*tmp / "src/资料");
        writeFile(*tmp / "src/资料/a.txt", "alpha");
        const fs::path archive = *tmp / "book.7z";
        // Names are encrypted here too, so a password is needed before a single row can be shown.
        ArchiveWriter().create(archive, {*tmp / "src/资料"}, {ArchiveFormat::sevenZip, 1, "第二个"});

        // Wrong entries are skipped; the book's order decides between the ones that open it.
        auto keyring = FakeKeyring::install(true, {"不对", "第二个", "也不对"});
        // The second of three stored passwords is the right one. The window must get past the
        // first and stop there.
        Window w{std::make_unique<ArchiveWindowController>(qs(archive))};
        QSignalSpy listed(w.c.get(), &ArchiveWindowController::listingApplied);
        w.c->window()->show();
        // Each attempt means opening the archive again, so the limit is generous. The password is
        // known before the rows are in place, which is why the row count is polled afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(w.c->passphrase().has_value(), 20000);
        QCOMPARE(*w.c->passphrase(), std::string("第二个"));
        QTRY_VERIFY(w.model()->rowCount() == 1);
        QVERIFY(!activeModal<QDialog>() || activeModal<QDialog>()->objectName() != "passwordPrompt");

        // None opens it: the prompt comes, and "记住这个密码" (off by default) keeps the typed one.
        keyring = FakeKeyring::install(true, {"不对"});
        Window p{std::make_unique<ArchiveWindowController>(qs(archive))};
        p.c->window()->show();
        QTRY_VERIFY_WITH_TIMEOUT(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "passwordPrompt", 20000);
        auto *remember = activeModal<QDialog>()->findChild<QCheckBox *>("rememberPassword");
        // With a keyring present the box is offered, but it starts unticked, so storing needs the
        // user's own decision.
        QVERIFY(remember->isVisible());
        QVERIFY(!remember->isChecked());
        remember->setChecked(true);
        activeModal<QDialog>()->findChild<QLineEdit *>("passwordField")->setText("第二个");
        activeModal<QDialog>()->findChild<QPushButton *>("openButton")->click();
        // The new password goes to the front of the book and the entry that did not fit is kept
        // behind it.
        QTRY_COMPARE_WITH_TIMEOUT(keyring->passwords, (QStringList{"第二个", "不对"}), 20000);

        // Left unticked, or without a keyring (no box at all), nothing is stored.
        for (bool available : {true, false}) {
            keyring = FakeKeyring::install(available, {});
            Window q{std::make_unique<ArchiveWindowController>(qs(archive))};
            QSignalSpy qListed(q.c.get(), &ArchiveWindowController::listingApplied);
            q.c->window()->show();
            QTRY_VERIFY(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "passwordPrompt");
            // isVisibleTo() asks whether the box would show inside its dialog, regardless of the
            // state of the dialog itself. It has to match the presence of a keyring in each of the
            // two rounds.
            QCOMPARE(activeModal<QDialog>()->findChild<QCheckBox *>("rememberPassword")->isVisibleTo(activeModal<QDialog>()), available);
            activeModal<QDialog>()->findChild<QLineEdit *>("passwordField")->setText("第二个");
            activeModal<QDialog>()->findChild<QPushButton *>("openButton")->click();
            QTRY_VERIFY_WITH_TIMEOUT(q.model()->rowCount() == 1, 20000);
            // A save could follow a moment after the rows appear. Waiting a little gives it the
            // chance to show up before the count is compared with zero.
            QTest::qWait(200);
            QCOMPARE(keyring->saves, 0);
            // Clears the dialogs and windows of this round, so that activeModal() cannot pick up
            // an old one in the next.
            closeAllTopLevels();
        }
    }

    // Columns: the object name of the widget that gets the focus, the row to select first, and a
    // word for the outcome that the test below branches on. The rows with "top.txt" selected while
    // the focus is elsewhere show that the focus decides and not the selection.
    void returnActsWhereTheFocusIs_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("select");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tree, nothing selected") << "outlineView" << "" << "chooser";
        QTest::newRow("tree on a file row") << "outlineView" << "top.txt" << "opened";
        QTest::newRow("tree on a folder row") << "outlineView" << "d" << "toggled";
        QTest::newRow("encoding pop-up") << "encodingPopUp" << "" << "nothing";
        QTest::newRow("encoding pop-up, a row selected") << "encodingPopUp" << "top.txt" << "nothing";
        QTest::newRow("filter box") << "filterField" << "" << "first match";
        QTest::newRow("extract-all button") << "extractAllButton" << "top.txt" << "chooser";
    }
    void returnActsWhereTheFocusIs()
    {
        QFETCH(QString, focus);
        QFETCH(QString, select);
        QFETCH(QString, expected);
        const fs::path zip = *tmp / "r.zip";
        writeArchive(zip, "zip", {dir("d/"), file("d/in.txt", "in"), file("top.txt", "top")});
        QStringList opened;
        // The handler writes into a local list through a reference, so it must be cleared before
        // the function ends.
        MemberOpener::setHandler([&](const QString &p) {
            opened << p;
            return true;
        });
        Window w = open(zip);
        // Focus is given to widgets of the active window only, so key handling cannot be checked
        // until the window system has activated it.
        QVERIFY(QTest::qWaitForWindowActive(w.c->window()));
        QCOMPARE(QApplication::focusWidget(), w.c->outlineView());
        QTreeView *view = w.c->outlineView();
        if (!select.isEmpty()) {
            const QModelIndex row = find(w, select);
            // Making a row current also selects it under the view's default behaviour, just as a
            // click would.
            view->setCurrentIndex(row);
        }
        const QModelIndex folder = find(w, "d");
        // Remembered so that "toggled" can be checked whichever way the folder stood at first.
        const bool folderOpen = view->isExpanded(folder);
        // Upper case on purpose in its effect: "IN.T" must find "in.txt" in the folder "d", as the
        // filter ignores case.
        if (focus == "filterField")
            QTest::keyClicks(w.c->filterField(), "IN.T");
        QWidget *target = w.c->window()->findChild<QWidget *>(focus);
        target->setFocus();
        const int before = w.popUp()->currentIndex();
        QSignalSpy openedSignal(w.c.get(), &ArchiveWindowController::memberOpened);
        QTest::keyClick(target, Qt::Key_Return);
        // The title proves that Return stands for extracting everything, even where a single row
        // is selected. The chooser is rejected so that no extraction starts.
        if (expected == "chooser") {
            QTRY_VERIFY(activeModal<QFileDialog>());
            QCOMPARE(activeModal<QFileDialog>()->windowTitle(), QStringLiteral("全部解压：选一个存放位置"));
            activeModal<QFileDialog>()->reject();
        } else if (expected == "opened") {
            QVERIFY(openedSignal.wait());
            QCOMPARE(opened.size(), 1);
        } else {
            // Nothing signals that nothing happened, so a short wait gives an unwanted chooser or
            // opening time to appear.
            QTest::qWait(100);
            QVERIFY(!activeModal<QFileDialog>());
            QVERIFY(opened.isEmpty());
        }
        if (expected == "toggled")
            QCOMPARE(view->isExpanded(folder), !folderOpen);
        // Return in the filter box moves the focus to the tree and makes the first matching file
        // current, passing over the folder that is shown only because it contains the match.
        if (expected == "first match") {
            QCOMPARE(QApplication::focusWidget(), view);
            QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("in.txt"));
        }
        // The pop-up takes its own choice only; a Return never changes the encoding.
        QCOMPARE(w.popUp()->currentIndex(), before);
        MemberOpener::setHandler({});
    }

    void sortingKeepsFoldersFirstAndIsRemembered()
    {
        // Starts from the default order, whatever an earlier run left behind.
        QSettings().remove(QStringLiteral("ArchiveWindow/sortColumn"));
        QSettings().remove(QStringLiteral("ArchiveWindow/sortOrder"));
        const fs::path tar = *tmp / "s.tar";
        // Sizes are chosen to tell the orders apart: folder "b" holds 10 bytes and "a" 5000, while
        // the files have 1, 3000 and 200 bytes.
        writeArchive(tar, "pax",
                     {dir("b/"), file("b/x", std::string(10, 'x')), dir("a/"), file("a/y", std::string(5000, 'y')),
                      file("small", "1"), file("large", std::string(3000, 'l')), file("medium", std::string(200, 'm'))});
        Window w = open(tar);
        QAbstractItemModelTester tester(w.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QTreeView *view = w.c->outlineView();
        const auto names = [&] {
            QStringList rows;
            for (int r = 0; r < w.model()->rowCount(); ++r)
                rows << w.model()->index(r, 0).data().toString();
            return rows;
        };
        // The default order is by name, ascending, with the folders as a group ahead of the files.
        QCOMPARE(names(), (QStringList{"a", "b", "large", "medium", "small"}));
        view->setExpanded(find(w, "b"), true);
        view->setCurrentIndex(find(w, "x"));
        // Setting the indicator is what a click on the header does. Largest first gives 5000
        // before 10 and then 3000, 200, 1, which for these members is the same as the order by
        // name.
        view->header()->setSortIndicator(ArchiveTreeModel::SizeColumn, Qt::DescendingOrder);
        QCOMPARE(names(), (QStringList{"a", "b", "large", "medium", "small"}));
        view->header()->setSortIndicator(ArchiveTreeModel::SizeColumn, Qt::AscendingOrder);
        // Smallest first turns both groups round, each within itself: 10, 5000, then 1, 200, 3000.
        // The folders stay on top although "a" is larger than any file.
        QCOMPARE(names(), (QStringList{"b", "a", "small", "medium", "large"}));
        // Expansion and the current row follow their nodes.
        QVERIFY(view->isExpanded(find(w, "b")));
        QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("x"));
        view->header()->setSortIndicator(ArchiveTreeModel::NameColumn, Qt::DescendingOrder);
        // Descending by name also reverses within the groups only, so the folders do not move to
        // the end.
        QCOMPARE(names(), (QStringList{"b", "a", "small", "medium", "large"}));
        // Sorting and the filter together.
        w.c->filterField()->setText("l");
        // The filter is applied a moment after the text changes, so the model is polled and not
        // read at once.
        QTRY_COMPARE(w.model()->filter(), QStringLiteral("l"));
        // "small" and "large" contain an "l"; "medium" does not, and neither do the folders or
        // their files. The descending order holds for what remains.
        QCOMPARE(names(), (QStringList{"small", "large"}));

        // The next window opens in the order chosen last.
        Window again = open(tar);
        QCOMPARE(again.c->outlineView()->header()->sortIndicatorSection(), int(ArchiveTreeModel::NameColumn));
        QCOMPARE(again.c->outlineView()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(again.model()->index(0, 0).data().toString(), QStringLiteral("b"));
        // The order is stored when it changes, so it is set back to ascending here. Otherwise
        // later windows would open in descending order.
        again.c->outlineView()->header()->setSortIndicator(ArchiveTreeModel::NameColumn, Qt::AscendingOrder);
    }

    void openingAMemberHandsItsBytesToTheOpener()
    {
        const fs::path zip = *tmp / "m.zip";
        // Beside ordinary files there is a link to a file outside the archive and a script with
        // its executable bits set. Both are treated specially below.
        writeArchive(zip, "zip", {dir("docs/"), file("docs/说明.txt", "member bytes"), file("other", "o"), symlinkTo("link", "/etc/passwd"),
                                  Member{"run.sh", "#!/bin/sh\n", MemberType::file, {}, 0755}});
        const fs::path locked = *tmp / "locked.zip";
        writeArchive(locked, "zip", {file("secret.txt", "hidden")}, "zip:encryption=aes256", "pw");
        QStringList opened;
        QList<std::string> contents;
        // The content is read inside the handler, while the extracted copy is known to exist: the
        // workspace is deleted when the window closes.
        MemberOpener::setHandler([&](const QString &p) {
            opened << p;
            contents << readFile(p.toStdString());
            return true;
        });

        Window w = open(zip);
        QSignalSpy done(w.c.get(), &ArchiveWindowController::memberOpened);
        // a folder row only toggles
        w.c->openMember(find(w, "docs"));
        // The folder was open after the listing, so one toggle has closed it. No opening may be
        // reported for it either, which the short wait checks.
        QVERIFY(!w.c->outlineView()->isExpanded(find(w, "docs")));
        QVERIFY(!done.wait(200));
        // nor does a link, which would hand the desktop whatever it points at
        w.c->openMember(find(w, "link"));
        // The link is passed over without a signal, so again the check is that none arrives in
        // time.
        QVERIFY(!done.wait(200));
        w.c->openMember(find(w, "说明.txt"));
        QVERIFY(done.wait());
        QCOMPARE(done.takeFirst().at(0).toBool(), true);
        QCOMPARE(contents, QList<std::string>{"member bytes"});
        // Each window has its own workspace folder for opened members. The path is kept here
        // because it is checked once more after the window has closed.
        const QString folder = w.c->workspaceFolder();
        QVERIFY(opened.front().startsWith(folder + "/"));
        // The member keeps its folders below the workspace, so programs show its real name and
        // members with equal names in different folders do not collide.
        QVERIFY(opened.front().endsWith("/docs/说明.txt"));
        // private to the user, under the runtime folder
        QCOMPARE(fs::status(folder.toStdString()).permissions() & fs::perms::all, fs::perms::owner_all);
        QVERIFY(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)));
        // only the member came out
        QCOMPARE(treeOf(fs::path(opened.front().toStdString()).parent_path().parent_path()),
                 (std::vector<std::string>{"docs", "docs/说明.txt"}));
        // an executable member comes out as a document, so opening it cannot run it
        w.c->openMember(find(w, "run.sh"));
        QVERIFY(done.wait());
        // The archive says 0755, and the copy has 0644: the executable bits are dropped on the way
        // out.
        QCOMPARE(fs::status(opened.back().toStdString()).permissions() & fs::perms::all, fs::perms(0644));
        w.c->window()->close();
        // Closing the window removes the workspace with all copies in it.
        QVERIFY(!fs::exists(folder.toStdString()));

        // An encrypted member asks for the password, and says so when it was wrong.
        Window l = open(locked);
        QSignalSpy lockedDone(l.c.get(), &ArchiveWindowController::memberOpened);
        // The lock sign is part of the displayed text, and find() compares exactly that text.
        l.c->outlineView()->setCurrentIndex(find(l, "secret.txt  🔒"));
        l.c->openMember(find(l, "secret.txt  🔒"));
        for (const char *attempt : {"nope", "pw"}) {
            QTRY_VERIFY(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "passwordPrompt");
            activeModal<QDialog>()->findChild<QLineEdit *>("passwordField")->setText(attempt);
            activeModal<QDialog>()->findChild<QPushButton *>("openButton")->click();
        }
        // One signal for two attempts: a wrong password brings the prompt back and is not reported
        // as a failed opening.
        QTRY_COMPARE(lockedDone.count(), 1);
        QCOMPARE(lockedDone.takeFirst().at(0).toBool(), true);
        QCOMPARE(contents.back(), std::string("hidden"));
        const QString lockedFolder = l.c->workspaceFolder();
        l.c->window()->close();
        QVERIFY(!fs::exists(lockedFolder.toStdString()));

        // No program for it: the window says so and offers to extract that member elsewhere.
        MemberOpener::setHandler([](const QString &) { return false; });
        Window n = open(zip);
        QSignalSpy noProgram(n.c.get(), &ArchiveWindowController::memberOpened);
        n.c->openMember(find(n, "other"));
        QVERIFY(noProgram.wait());
        // The handler's false comes through as the signal's argument, so callers can tell "no
        // program" from a member that was opened.
        QCOMPARE(noProgram.takeFirst().at(0).toBool(), false);
        QTRY_VERIFY(activeModal<QMessageBox>());
        QCOMPARE(activeModal<QMessageBox>()->text(), QStringLiteral("没有能打开「other」的程序"));
        QCOMPARE(activeModal<QMessageBox>()->defaultButton()->text(), QStringLiteral("好"));
        // Connected before the button is pressed, so that the extraction started from the alert
        // cannot finish unnoticed.
        QSignalSpy extracted(n.c.get(), &ArchiveWindowController::extractionFinished);
        for (QAbstractButton *b : activeModal<QMessageBox>()->buttons())
            if (b->text() == QStringLiteral("解压到…"))
                b->click();
        QTRY_VERIFY(activeModal<QFileDialog>());
        // The expected title is built with the same text functions the window uses, here for one
        // item.
        QCOMPARE(activeModal<QFileDialog>()->windowTitle(), Texts::chooserMessage(Texts::selectionLabel(1)));
        fs::create_directory(*tmp / "out");
        chooseFolder(*tmp / "out");
        QVERIFY(extracted.wait());
        // Only the member in question is extracted, into a folder named after the archive.
        QCOMPARE(treeOf(*tmp / "out"), (std::vector<std::string>{"m", "m/other"}));
        MemberOpener::setHandler({});
    }

    void draggedRowsBecomeFiles()
    {
        const fs::path tar = *tmp / "d.tar";
        writeArchive(tar, "pax", {dir("pics/"), file("pics/a.png", "png bytes"), file("pics/sub/b.png", "b"),
                                  file("note.txt", "note"), file("left", "not dragged")});
        Window w = open(tar);
        // a folder with a row inside it and a top-level file
        const QModelIndexList rows{find(w, "pics"), find(w, "a.png"), find(w, "note.txt")};
        // The caller owns the returned object. The members have been extracted by the time it is
        // returned, as the links in it are read and followed right below.
        std::unique_ptr<QMimeData> data(w.c->dragData(rows));
        QVERIFY(data);
        QVERIFY(data->hasFormat("text/uri-list"));
        QStringList files;
        for (const QUrl &url : data->urls()) {
            QVERIFY(url.isLocalFile());
            files << QFileInfo(url.toLocalFile()).fileName();
        }
        // Two links for three rows: "a.png" travels inside its folder and gets no link of its own.
        // The indexes used below rely on this order.
        QCOMPARE(files, (QStringList{"note.txt", "pics"}));
        const fs::path pics = data->urls()[1].toLocalFile().toStdString();
        QCOMPARE(readFile(pics / "a.png"), std::string("png bytes"));
        // "pics/sub" has no selected row and no entry of its own, yet it comes along because its
        // parent folder was dragged.
        QCOMPARE(readFile(pics / "sub/b.png"), std::string("b"));
        QCOMPARE(readFile(data->urls()[0].toLocalFile().toStdString()), std::string("note"));
        // Members that were not dragged are not extracted beside the others.
        QVERIFY(!fs::exists(pics.parent_path() / "left"));
        w.c->window()->close();
        // The dragged copies live in the window's workspace and disappear with it.
        QVERIFY(!fs::exists(pics));
    }

    void filterNarrowsTheTree_data()
    {
        // Each row gives a filter text and the whole tree expected for it, written as
        // visibleRows() prints it.
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("rows");
        // while filtering, a folder holding matches counts them
        QTest::newRow("anywhere, any case") << "REPORT"
                                            << QStringList{"docs | 2 个匹配", "  2024 | 1 个匹配", "    old-report.pdf | 1 字节",
                                                           "  Report.txt | 1 字节"};
        // The folder's own name matches, so its contents stay complete. It is left closed and
        // shows its normal size text and no count of matches.
        QTest::newRow("a matching folder keeps its contents") << "pics"
                                                              << QStringList{"+pics | 2 字节，2 项"};
        QTest::newRow("Chinese") << "照片" << QStringList{"pics | 1 个匹配", "  照片1.jpg | 1 字节"};
        QTest::newRow("nothing") << "zzz" << QStringList{};
    }
    void filterNarrowsTheTree()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, rows);
        const fs::path tar = *tmp / "f.tar";
        writeArchive(tar, "pax", {file("docs/Report.txt"), file("docs/2024/old-report.pdf"), file("docs/notes.md"),
                                  file("pics/照片1.jpg"), file("pics/cat.png"), file("readme")});
        Window w = open(tar);
        QAbstractItemModelTester tester(w.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QLineEdit *field = w.c->filterField();
        // The text is committed as an input method does it, so the Chinese row takes the same path
        // as real typing and the Latin ones work that way too.
        QInputMethodEvent ime;
        ime.setCommitString(filter);
        QCoreApplication::sendEvent(field, &ime);
        // Filtering runs with a short delay after the text changes. Comparing rows earlier could
        // still see the full tree.
        QTRY_COMPARE(w.model()->filter(), filter);
        QCOMPARE(visibleRows(w), rows);
        // Escape clears it and the whole tree is back
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(field->text(), QString());
        // The expansion goes back as well: "2024", opened while its match was shown, is closed
        // again.
        QCOMPARE(visibleRows(w), (QStringList{"docs | 3 字节，3 项", "  +2024 | 1 字节，1 项", "  notes.md | 1 字节", "  Report.txt | 1 字节",
                                              "pics | 2 字节，2 项", "  cat.png | 1 字节", "  照片1.jpg | 1 字节", "readme | 1 字节"}));
    }

    void filterOnAHundredThousandMembers()
    {
        std::vector<ArchiveEntry> entries;
        entries.reserve(100000);
        // The remainder by 100 spreads the files evenly: folder42 holds file42, file142, file242
        // and so on, 1000 in each folder.
        for (int i = 0; i < 100000; ++i)
            entries.push_back({"folder" + std::to_string(i % 100) + "/file" + std::to_string(i), 1, std::nullopt, false, false, false});
        ArchiveTreeModel model;
        model.setRoot(ArchiveTree::build(entries));
        // A plain view on the bare model, without a window, so the figures contain the filter, the
        // expanding and the painting but no reading of an archive.
        QTreeView view;
        view.setModel(&model);
        view.resize(600, 400);
        QElapsedTimer clock;
        clock.start();
        model.setFilter("FILE4242");
        for (const QModelIndex &f : model.foldersWithMatches())
            view.expand(f);
        // grab() paints at once, which forces the layout the view would otherwise put off. Without
        // it the measured time would leave that part out.
        view.grab();
        const qint64 narrow = clock.restart();
        QCOMPARE(model.rowCount(), 11); // file4242 in folder42, file42420…42429 in folder20…29
        // The opposite extreme: every file matches, so all 100 folders stay and all have to be
        // opened.
        model.setFilter("file");
        for (const QModelIndex &f : model.foldersWithMatches())
            view.expand(f);
        view.grab();
        const qint64 wide = clock.restart();
        QCOMPARE(model.rowCount(), 100);
        QCOMPARE(model.rowCount(model.index(0, 0)), 1000);
        // An empty filter brings the full tree back.
        model.setFilter({});
        QCOMPARE(model.rowCount(), 100);
        // The times are only printed. No limit is checked, since that would depend on the machine.
        qInfo("filter over 100,000 members: %lld ms narrow, %lld ms matching all", static_cast<long long>(narrow),
              static_cast<long long>(wide));
    }

    void filterOnADeepPath()
    {
        // One member 60,000 folders deep: the filter opens the folders above a match only as
        // deep as the view can take.
        std::string deep;
        // Builds "d/d/d/…" with 60,000 parts. Anything that recursed once per level, in the model
        // or in the view, would risk running out of stack here.
        for (int i = 0; i < 60000; ++i)
            deep += "d/";
        ArchiveTreeModel model;
        model.setRoot(ArchiveTree::build({{deep + "f.txt", 1, std::nullopt, false, false, false}}));
        // Never shown; it is here for its own tree view, whose key handling is tested below. The
        // view is given the deep model in place of the window's.
        ArchiveWindowController window(qs(*tmp / "none.zip"));
        QTreeView &view = *window.outlineView();
        view.setModel(&model);
        model.setFilter("f.txt");
        const QModelIndexList folders = model.foldersWithMatches();
        QVERIFY(!folders.isEmpty());
        // The list must not be empty, or the match would stay out of sight, and it must stop at 64
        // levels, far short of the 60,000 above the file.
        QVERIFY(folders.size() <= 64);
        for (const QModelIndex &f : folders)
            view.expand(f);
        view.grab();
        // However deep the match is, the top level has one folder.
        QCOMPARE(model.rowCount(), 1);
        // "*" on the top folder opens below it as far as that too
        model.setFilter({});
        view.setCurrentIndex(model.index(0, 0));
        // In a QTreeView the asterisk expands the current row with everything below it. Here that
        // has to stop early as well, and painting afterwards must still work.
        QTest::keyClick(&view, Qt::Key_Asterisk);
        view.grab();
        QVERIFY(view.isExpanded(model.index(0, 0)));
    }

    void smallestWindowKeepsItsMarginsAndSelectedFoldersShow()
    {
        const fs::path zip = *tmp / "s.zip";
        writeArchive(zip, "zip", {dir("d/"), file("d/x")});
        Window w = open(zip);
        // The minimum size is where a layout breaks first. The short wait lets the resize and the
        // new layout take effect.
        w.c->window()->resize(w.c->window()->minimumSize());
        QTest::qWait(20);
        QPushButton *all = w.button("extractAllButton");
        QWidget *content = w.c->window()->centralWidget();
        QVERIFY(w.c->window()->minimumWidth() >= 560 && w.c->window()->minimumHeight() >= 360);
        // The button's lower edge, mapped into the content widget, must lie 16 pixels above the
        // widget's own lower edge. If the content were squeezed, this margin would shrink first or
        // turn negative.
        QCOMPARE(content->height() - all->mapTo(content, QPoint(0, all->height())).y(), 16);
        QVERIFY(w.c->outlineView()->height() >= 260);

        // The selected form of the folder icon stands out from the selection colour.
        const QImage selected = Icons::folder().pixmap(16, QIcon::Selected).toImage();
        const QColor highlight = QApplication::palette().color(QPalette::Highlight);
        // A pixel near the middle of the 16-pixel icon, so it belongs to the folder's body and not
        // to its outline.
        const QColor middle = selected.pixelColor(8, 9);
        // Lightness runs from 0 to 255. A difference above 60 keeps the icon readable on the
        // selection, whichever of the two is darker.
        QVERIFY(std::abs(middle.lightness() - highlight.lightness()) > 60);
    }

    void testAnArchive()
    {
        // Answers the result alert, keeping what it said.
        const auto answerAlert = [](QString *said) {
            // Polls for up to 20 seconds and stops once a text was recorded. The handler keeps a
            // pointer to the caller's string, so each block below waits until no poller is left
            // before that string goes out of scope.
            whileModal<QMessageBox>([said](QMessageBox *box) {
                // The progress sheet or another box may be open in between; only the result alert
                // is read and answered.
                if (box->objectName() != QStringLiteral("testAlert"))
                    return;
                *said = box->text() + " / " + box->informativeText();
                // Clicked after the text has been copied, since the box may go away with the
                // click.
                box->buttons().front()->click();
            }, 20000, [said] { return !said->isEmpty(); });
        };
        const std::string victim = "the data of the member that gets damaged";
        // Stored without compression, so the member's text stands in the file byte for byte and
        // can be found and damaged below.
        writeArchive(*tmp / "ok.zip", "zip", {dir("d"), file("d/a", "alpha"), file("d/损坏.txt", victim)}, "zip:compression=store");
        {
            Window w = open(*tmp / "ok.zip");
            QSignalSpy finished(w.c.get(), &ArchiveWindowController::testFinished);
            QString said;
            // Set up before the test starts, because the alert may appear while the test function
            // is still waiting for the signal.
            answerAlert(&said);
            w.button("testButton")->click();
            QVERIFY(activeModal<QDialog>());
            QVERIFY(finished.wait(20000));
            QCOMPARE(finished.takeFirst().at(0).toBool(), true);
            QTRY_COMPARE(said, QStringLiteral("压缩包完好：2 个文件 / ok.zip"));
            QTRY_COMPARE(activePollers(), 0);
        }

        // A flipped byte: the alert names the member.
        std::string bytes = readFile(*tmp / "ok.zip");
        // Index 5 of the text is the "a" of "data", and flipping its lowest bit turns 0x61 into
        // 0x60. Length and headers stay as they are, so listing works and the checksum alone gives
        // the damage away.
        bytes[bytes.find(victim) + 5] ^= 1;
        writeFile(*tmp / "bad.zip", bytes);
        {
            Window w = open(*tmp / "bad.zip");
            QSignalSpy finished(w.c.get(), &ArchiveWindowController::testFinished);
            QString said;
            answerAlert(&said);
            w.c->testArchive();
            QVERIFY(finished.wait(20000));
            QCOMPARE(finished.takeFirst().at(0).toBool(), false);
            // The name of the archive, then the damaged member with its path. The reason after
            // that is left open.
            QTRY_VERIFY(said.startsWith(QStringLiteral("bad.zip 没有通过测试 / 读取失败：d/损坏.txt：")));
            QTRY_COMPARE(activePollers(), 0);
        }

        // Encrypted data: the password is asked as extraction asks, then the test runs with it.
        writeArchive(*tmp / "locked.zip", "zip", {file("s", "secret")}, "zip:encryption=aes256", "pw");
        {
            Window w = open(*tmp / "locked.zip");
            QSignalSpy finished(w.c.get(), &ArchiveWindowController::testFinished);
            w.c->testArchive();
            QTRY_VERIFY(activeModal<QDialog>() && activeModal<QDialog>()->objectName() == "passwordPrompt");
            QString said;
            // Started only now, after the prompt is up, so its time limit covers the test run
            // itself and not the wait for the question.
            answerAlert(&said);
            activeModal<QDialog>()->findChild<QLineEdit *>("passwordField")->setText("pw");
            activeModal<QDialog>()->findChild<QPushButton *>("openButton")->click();
            QVERIFY(finished.wait(20000));
            QCOMPARE(finished.takeFirst().at(0).toBool(), true);
            QTRY_COMPARE(said, QStringLiteral("压缩包完好：1 个文件 / locked.zip"));
            QTRY_COMPARE(activePollers(), 0);
        }

        // Cancelled on the progress sheet: no alert.
        writeArchive(*tmp / "big.tar", "pax", {file("big", std::string(128 << 20, 'z'))});
        {
            Window w = open(*tmp / "big.tar");
            QSignalSpy finished(w.c.get(), &ArchiveWindowController::testFinished);
            w.c->testArchive();
            // The sheet is there right after the call. At 128 MiB the test is still running when
            // cancel is pressed.
            auto *progress = activeModal<QDialog>();
            QCOMPARE(progress->objectName(), QStringLiteral("progressSheet"));
            QCOMPARE(progress->findChild<ElidedLabel *>("titleLabel")->text(), QStringLiteral("正在测试 big.tar"));
            progress->findChild<QPushButton *>("cancelButton")->click();
            QVERIFY(finished.wait(20000));
            QCOMPARE(finished.takeFirst().at(0).toBool(), false);
            // Cancelling reports false like a failed test, but without an alert, as the archive
            // was not found to be bad.
            QVERIFY(!activeModal<QMessageBox>());
        }
    }

    void hundredThousandMembers()
    {
        std::vector<Member> members;
        members.reserve(100000);
        // Empty files, so the cost lies in the number of members and not in their data.
        for (int i = 0; i < 100000; ++i)
            members.push_back(file("folder" + std::to_string(i % 100) + "/file" + std::to_string(i), ""));
        const fs::path tar = *tmp / "many.tar";
        writeArchive(tar, "ustar", members);
        // Started after the archive has been written, so it measures the window's work only.
        QElapsedTimer clock;
        clock.start();
        Window w = open(tar);
        // Lets pending events run before grab() paints the window, so that the picture and the
        // time include the filled tree.
        QTest::qWait(1);
        w.c->window()->grab();
        qInfo("100,000 members: listing, tree and first paint in %lld ms", static_cast<long long>(clock.elapsed()));
        QCOMPARE(w.model()->rowCount(), 100);
        QCOMPARE(w.c->listing()->entries.size(), std::size_t(100000));
        // 100,000 members over 100 folders make 1000 each. With no bytes at all, the size is left
        // out of the text.
        QCOMPARE(find(w, "folder7").siblingAtColumn(1).data().toString(), QStringLiteral("1000 项"));
    }
};

} // namespace

// Creates the application object and runs the slots of the class. As that class is declared in a
// source file and not in a header, its moc output has to be included after it.
QTEST_MAIN(TestArchiveWindow)
#include "test_archivewindow.moc"
