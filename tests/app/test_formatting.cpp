/*
 * Pins the exact wording, mostly Chinese, that the Format and Texts functions produce, by calling
 * them directly and comparing whole strings. Table cases come in pairs: Qt Test runs the slot
 * ending in _data to build rows, then runs its partner once per row, which fetches the columns by
 * name and type. The time zone is fixed before the first case, since dates are compared as literal
 * text. The cases otherwise share no state, so they can be run singly or reordered. The
 * folder-name case works on a real temporary directory, because the function under test looks at
 * what is on disk.
 */
#include "texts/AlertTexts.h"
#include "texts/CompressionTexts.h"
#include "texts/Format.h"
#include "texts/ListingTexts.h"
#include "texts/MemberTexts.h"
#include "texts/MenuTexts.h"
#include "texts/ProgressTexts.h"
#include "texts/PromptTexts.h"

#include "TestSupport.h"

#include <QTest>

#include <cerrno>
#include <ctime>

using namespace kestrum;

class TestFormatting : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot by its name, once, before the first case.
    void initTestCase()
    {
        // Dates are rendered in local time, so without a fixed zone the literal 14:07 further down
        // would hold just on machines that run on UTC.
        qputenv("TZ", "UTC");
        // Makes the C library read TZ again; a zone it had already loaded could otherwise stay in
        // use.
        tzset();
    }

    // Units step by 1000, not 1024: 1500000 / 1000 / 1000 gives 1.5 MB. Zero and negative sizes
    // share the dash, and a decimal that would be .0 is dropped, so 1000 reads "1 KB".
    void sizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "—";
        QTest::newRow("negative") << qint64(-5) << "—";
        QTest::newRow("one") << qint64(1) << "1 字节";
        QTest::newRow("999") << qint64(999) << "999 字节";
        QTest::newRow("1000") << qint64(1000) << "1 KB";
        QTest::newRow("1 500 000") << qint64(1500000) << "1.5 MB";
        // 999.999 KB would round to "1000 KB", so the unit has to be settled after rounding: the
        // value moves on to 1 MB.
        QTest::newRow("999 999 rounds up a unit") << qint64(999999) << "1 MB";
        // 123.456789 MB already has three digits before the point, so no decimal is printed.
        QTest::newRow("hundreds lose the decimal") << qint64(123456789) << "123 MB";
        // 99.96 is below 100 but rounds to 100.0 at one decimal, and the text must then look like
        // the other three-digit values.
        QTest::newRow("99.96 KB") << qint64(99960) << "100 KB";
        QTest::newRow("gigabytes") << qint64(2340000000) << "2.3 GB";
    }
    void sizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(Format::size(bytes), text);
    }

    void dates()
    {
        QCOMPARE(Format::date(std::nullopt), QStringLiteral("—"));
        // 1709647620 is 50820 seconds past midnight UTC on 5 March 2024: 14 hours and 7 minutes.
        // Seconds are not shown.
        QCOMPARE(Format::date(Timestamp(std::chrono::seconds(1709647620))), QStringLiteral("2024-03-05 14:07"));
    }

    // The directory part goes first, then one archive suffix, simple or compound, together with a
    // volume marker if there is one. Suffixes match in either case, while the part that stays
    // keeps its spelling.
    void baseNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::newRow("compound, case kept") << "/x/Photos.TAR.GZ" << "Photos";
        QTest::newRow("zst") << "backup.tar.zst" << "backup";
        QTest::newRow("tgz") << "data.tgz" << "data";
        // One suffix is removed, not a chain of them: .zip goes, and the .tar.gz before it is now
        // part of the name.
        QTest::newRow("last extension only") << "a.tar.gz.zip" << "a.tar.gz";
        QTest::newRow("dotted version") << "/d/release1.2.zip" << "release1.2";
        QTest::newRow("no dot") << "README" << "README";
        // A bare compound suffix leaves an empty string, so a caller that builds a folder name
        // from the result has to expect one.
        QTest::newRow("only a suffix") << ".tar.gz" << "";
        // A leading dot with nothing before it does not start an extension, so the name stays
        // whole.
        QTest::newRow("hidden name") << ".config" << ".config";
        // Two things are cut here, the volume number .001 and then the .7z it belongs to.
        QTest::newRow("7z volume") << "/v/Photos.7z.001" << "Photos";
        QTest::newRow("tar.gz volume") << "backup.tar.gz.012" << "backup";
        QTest::newRow("rar part") << "Movie.Part07.RAR" << "Movie";
        QTest::newRow("old rar volume") << "old.r03" << "old";
        // 2024 has four digits, so it is not read as a volume number. It still goes, as an
        // ordinary last extension.
        QTest::newRow("four digits are no volume") << "report.2024" << "report";
    }
    void baseNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QCOMPARE(Format::baseName(path), base);
    }

    // uniqueDirectory proposes a path and creates nothing: the second call still answers X. The
    // test therefore makes the folders itself between calls.
    void uniqueDirectories()
    {
        testsupport::TempDir tmp;
        const QString dir = QString::fromStdString(tmp.path().string());
        QCOMPARE(Format::uniqueDirectory("X", dir), dir + "/X");
        QDir(dir).mkdir("X (2)");
        // a gap before X (2) is used
        QCOMPARE(Format::uniqueDirectory("X", dir), dir + "/X");
        QDir(dir).mkdir("X");
        // X and X (2) both exist now, so counting from 2 upwards first finds a free name at 3.
        QCOMPARE(Format::uniqueDirectory("X", dir), dir + "/X (3)");
        testsupport::writeFile(tmp / "F", "");
        // a plain file blocks the name too
        QCOMPARE(Format::uniqueDirectory("F", dir), dir + "/F (2)");
        QCOMPARE(Format::uniqueDirectory("中文", dir), dir + "/中文");
    }

    void archiveWindowTexts()
    {
        // The entry fields are path, size, date, folder flag, link flag and encrypted flag. After
        // the entries, the listing holds the format name, the encoding used and whether it is
        // encrypted.
        ArchiveListing listing{{{"a", 1500000, std::nullopt, false, false, true}, {"d", 0, std::nullopt, true, false, false}},
                               "ZIP 2.0 (deflation)", ArchiveTextEncoding::gbk, true};
        // The folder d is left out of the file count, and the total is the 1500000 bytes of a,
        // shown as 1.5 MB.
        QCOMPARE(Texts::summary(listing), QStringLiteral("ZIP 2.0 (deflation)  ·  1 个文件  ·  1.5 MB  ·  🔒 有密码"));
        // The second argument is the encoding the user forced, nullopt for automatic. The hint
        // appears when automatic detection settled on something other than UTF-8; a forced choice
        // needs no hint.
        QCOMPARE(Texts::status(listing, std::nullopt), QStringLiteral("文件名按 GBK（简体中文） 解出；名字不对就在右上角换一个"));
        QCOMPARE(Texts::status(listing, ArchiveTextEncoding::gbk), QString());
        listing.usedEncoding = ArchiveTextEncoding::utf8;
        QCOMPARE(Texts::status(listing, std::nullopt), QString());
        // Names lost under a forced encoding are said, not shown as a smaller archive.
        ArchiveListing lost{{}, "ZIP", ArchiveTextEncoding::big5, false, 3};
        // The fifth field of the listing, 3 here, counts the names that could not be decoded.
        QCOMPARE(Texts::status(lost, ArchiveTextEncoding::big5), QStringLiteral("有 3 个名字按 Big5（繁体中文） 解不出来"));
        QCOMPARE(Texts::summary(lost), QStringLiteral("ZIP  ·  0 个文件  ·  —"));
        QCOMPARE(Texts::repairedNameTooltip(), QStringLiteral("名字里有解不出的字节"));
        // A count of zero has to give an empty string, not a sentence about 0 names.
        for (const auto &[count, note] : std::vector<std::pair<std::size_t, QString>>{
                 {0, QString()}, {1, QStringLiteral("有 1 个名字解不出来，已用替代字符")}, {12, QStringLiteral("有 12 个名字解不出来，已用替代字符")}})
            QCOMPARE(Texts::repairedNamesNote(count), note);
        QCOMPARE(Texts::summary(ArchiveListing{{}, "ZIP", ArchiveTextEncoding::utf8, false}),
                 QStringLiteral("ZIP  ·  0 个文件  ·  —"));

        // nullopt stands for automatic detection in the chooser as well, so it needs an item text
        // of its own.
        QCOMPARE(Texts::encodingItem(std::nullopt), QStringLiteral("文件名编码：自动"));
        QCOMPARE(Texts::encodingItem(ArchiveTextEncoding::cp949), QStringLiteral("文件名编码：CP949（韩文）"));
        QCOMPARE(Texts::selectionLabel(4), QStringLiteral("解压 4 项"));
        QCOMPARE(Texts::chooserMessage("全部解压"), QStringLiteral("全部解压：选一个存放位置"));
        // Titles show the last path component, not the whole path.
        QCOMPARE(Texts::failureTitle("/a/b/x.zip"), QStringLiteral("打不开 x.zip"));
        QCOMPARE(Texts::extractingTitle("/a/中文.7z"), QStringLiteral("正在解压 中文.7z"));
        QCOMPARE(Texts::compressingTitle("/a/out.tar.gz"), QStringLiteral("正在压缩 out.tar.gz"));
        QCOMPARE(Texts::testingTitle("/a/中文.7z.001"), QStringLiteral("正在测试 中文.7z.001"));
        QCOMPARE(Texts::testPassed(12), QStringLiteral("压缩包完好：12 个文件"));
        QCOMPARE(Texts::testFailureTitle("/a/x.zip"), QStringLiteral("x.zip 没有通过测试"));
    }

    // One raw comment gives two results. The line form has a prefix and folds each run of blanks
    // and line breaks into one space; the text form keeps its line structure. A comment with
    // nothing visible in it gives two empty strings, prefix included.
    void commentTexts_data()
    {
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << "" << "" << "";
        QTest::newRow("blank") << " \r\n\t\x1A" << "" << "";
        QTest::newRow("one line") << "官方发布" << "注释：官方发布" << "官方发布";
        // CR LF becomes LF and the trailing 0x1A byte is dropped. The empty line and the two-space
        // indent survive in the text form but shrink to one space in the line form.
        QTest::newRow("dos lines and eof byte") << "第一行\r\n\r\n  第二行\r\n\x1A" << "注释：第一行 第二行"
                                                << "第一行\n\n  第二行";
        QTest::newRow("old mac lines") << "a\rb" << "注释：a b" << "a\nb";
        // The literal is split after \x07 because a hex escape takes in every hex digit that
        // follows, and b is one. The control bytes 07 and 7F vanish, while the tab stays in the
        // text and becomes a space in the line.
        QTest::newRow("controls") << "a\x07" "b\tc\x7F" << "注释：ab c" << "ab\tc";
    }
    void commentTexts()
    {
        QFETCH(QString, comment);
        QFETCH(QString, line);
        QFETCH(QString, text);
        QCOMPARE(Texts::commentLine(comment.toStdString()), line);
        QCOMPARE(Texts::commentText(comment.toStdString()), text);
    }

    // No entry exists for dir or dir/sub; the tree makes both nodes from the paths of their
    // members. The node references below point into root, so root has to stay alive while they are
    // used.
    void cellTexts()
    {
        const auto root = ArchiveTree::build({{"dir/a", 0, std::nullopt, false, false, false},
                                              {"dir/b", 2000, Timestamp(std::chrono::seconds(0)), false, false, true},
                                              {"dir/sub/c", 5, std::nullopt, false, false, false}});
        const auto &dir = *root->children()[0];
        // The size of a folder is the sum of what lies below it: 0 + 2000 + 5 = 2005 bytes, shown
        // as 2 KB.
        QCOMPARE(Texts::sizeCell(dir), QStringLiteral("2 KB，3 项"));
        // a folder without an entry never shows the lock
        QCOMPARE(Texts::nameCell(dir), QStringLiteral("dir"));
        QCOMPARE(Texts::dateCell(dir), QStringLiteral("—"));
        // Children are not in entry order: the folder sub comes first although it was listed last,
        // followed by the files a and b.
        const auto &sub = *dir.children()[0];
        const auto &a = *dir.children()[1];
        const auto &b = *dir.children()[2];
        QCOMPARE(Texts::sizeCell(sub), QStringLiteral("5 字节，1 项"));
        // An empty file shows the dash in this column, unlike in the tooltip, which spells out 0
        // 字节.
        QCOMPARE(Texts::sizeCell(a), QStringLiteral("—"));
        QCOMPARE(Texts::sizeCell(b), QStringLiteral("2 KB"));
        QCOMPARE(Texts::nameCell(b), QStringLiteral("b  🔒"));
        // A timestamp of 0 is a real date, the epoch, and must not be confused with a missing one.
        QCOMPARE(Texts::dateCell(b), QStringLiteral("1970-01-01 00:00"));
        // a link says where it points
        ArchiveEntry link{"l", 5, std::nullopt, false, true, false};
        link.linkTarget = "../目标";
        const auto linkTree = ArchiveTree::build({link});
        QCOMPARE(Texts::nameCell(*linkTree->children()[0]), QStringLiteral("l → ../目标"));
    }

    // Speed is bytes / seconds. Time left is seconds * (1 - fraction) / fraction, so it does not
    // depend on the byte count. A part that cannot be worked out is left out together with its
    // separator.
    void progressNumbers_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // After half a second the figures are still too unsteady, so neither speed nor time left
        // is shown, although both could be computed.
        QTest::newRow("first second: percent only") << 0.25 << qint64(50'000'000) << 0.5 << "25%";
        QTest::newRow("speed and seconds left") << 0.5 << qint64(100'000'000) << 2.0 << "50% · 50 MB/秒 · 还剩约 2 秒";
        // 10000000 / 20 is 500 KB a second, and 20 * 0.9 / 0.1 is 180 seconds, or 3 minutes.
        QTest::newRow("minutes left") << 0.1 << qint64(10'000'000) << 20.0 << "10% · 500 KB/秒 · 还剩约 3 分钟";
        // 100 * 0.99 / 0.01 is 9900 seconds, which is 2 hours and 45 minutes.
        QTest::newRow("hours left") << 0.01 << qint64(1'000'000) << 100.0 << "1% · 10 KB/秒 · 还剩约 2 小时 45 分钟";
        QTest::newRow("unknown bytes: no speed") << 0.5 << qint64(-1) << 3.0 << "50% · 还剩约 3 秒";
        QTest::newRow("done: nothing left") << 1.0 << qint64(8'000'000) << 4.0 << "100% · 2 MB/秒";
        // A fraction of 0 would be the divisor of the estimate, so the estimate has to be skipped.
        QTest::newRow("nothing yet: no estimate") << 0.0 << qint64(0) << 5.0 << "0%";
    }
    void progressNumbers()
    {
        QFETCH(double, fraction);
        QFETCH(qint64, bytes);
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(Texts::progressNumbers(fraction, bytes, seconds), text);
    }

    // The arguments after the listing are the archive's size on disk, the number of volumes, and
    // whether the names are encrypted too. Rows with nothing to say are left out, which shifts the
    // index of the rows after them.
    void propertyRows()
    {
        ArchiveListing listing;
        listing.formatName = "7-Zip";
        listing.entries = {{"d", 0, std::nullopt, true, false, true}, {"d/a", 3000, std::nullopt, false, false, true},
                           {"d/b", 1000, std::nullopt, false, false, true}};
        listing.isEncrypted = true;
        listing.comment = "第一行\r\n第二行";
        using Row = Texts::PropertyRow;
        // The unpacked size is 3000 + 1000 = 4000 bytes, and the ratio is 1000 / 4000 = 25%.
        QCOMPARE(Texts::properties(listing, 1000, 3, true),
                 (QList<Row>{{"格式", "7-Zip"}, {"压缩包大小", "1 KB"}, {"解压后大小", "4 KB"}, {"压缩率", "25%"},
                             {"成员", "2 个文件，1 个文件夹"}, {"加密", "数据和文件名"}, {"分卷", "3 卷"}, {"注释", "第一行\n第二行"}}));
        listing.comment.clear();
        // Index 5 is the encryption row: format, archive size, unpacked size, ratio and members
        // come before it.
        QCOMPARE(Texts::properties(listing, 1000, 1, false).at(5), (Row{"加密", "数据（文件名没有加密）"}));
        listing.isEncrypted = false;
        listing.entries.clear();
        // an empty archive has no ratio, one volume says nothing of volumes
        QCOMPARE(Texts::properties(listing, 22, 1, false),
                 (QList<Row>{{"格式", "7-Zip"}, {"压缩包大小", "22 字节"}, {"解压后大小", "—"}, {"成员", "0 个文件，0 个文件夹"}, {"加密", "没有"}}));
    }

    void recentArchives()
    {
        QCOMPARE(Texts::recentAfterOpening({}, "/a.zip"), QStringList{"/a.zip"});
        // Opening an archive that is already listed moves it to the front instead of adding it
        // twice.
        QCOMPARE(Texts::recentAfterOpening({"/a.zip", "/b.zip"}, "/b.zip"), (QStringList{"/b.zip", "/a.zip"}));
        QStringList ten;
        for (int i = 0; i < 10; ++i)
            ten << QString("/%1.zip").arg(i);
        // The list is capped at ten: /new.zip goes in front, /0.zip to /8.zip follow, and /9.zip
        // drops off the end.
        const QStringList after = Texts::recentAfterOpening(ten, "/new.zip");
        QCOMPARE(after.size(), 10);
        QCOMPARE(after.front(), QStringLiteral("/new.zip"));
        QCOMPARE(after.back(), QStringLiteral("/8.zip"));
    }

    // The rows sit on the edges of the bands: 3 and 4 differ, 4 and 6 share a text, and so do 7
    // and 9.
    void compressTexts_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "0 · 只打包不压缩，最快";
        QTest::newRow("3") << 3 << "3 · 偏快";
        QTest::newRow("4") << 4 << "4 · 平衡（推荐）";
        QTest::newRow("6") << 6 << "6 · 平衡（推荐）";
        QTest::newRow("7") << 7 << "7 · 压得最小，慢";
        QTest::newRow("9") << 9 << "9 · 压得最小，慢";
    }
    void compressTexts()
    {
        QFETCH(int, level);
        QFETCH(QString, text);
        QCOMPARE(Texts::levelDescription(level), text);
    }

    void volumeNotes_data()
    {
        // The format travels as an int, a type QVariant already knows, and the test casts it back
        // to the enum.
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("note");
        // Blanks alone count as an empty field, which means no splitting and therefore no note.
        QTest::newRow("empty") << int(ArchiveFormat::zip) << "  " << "";
        QTest::newRow("MiB") << int(ArchiveFormat::sevenZip) << "700M" << "每卷 700 MiB，存为 .001、.002…";
        QTest::newRow("GiB") << int(ArchiveFormat::zip) << "4g" << "每卷 4 GiB，存为 .001、.002…";
        QTest::newRow("bytes") << int(ArchiveFormat::zip) << "1500" << "每卷 1500 字节，存为 .001、.002…";
        // A number without a letter is a count of bytes, so 10 is far below the 1K minimum, while
        // 1500 above passes.
        QTest::newRow("too small") << int(ArchiveFormat::zip) << "10" << "分卷大小写成 100M、4G 这样，至少 1K";
        QTest::newRow("unreadable") << int(ArchiveFormat::zip) << "1.5g" << "分卷大小写成 100M、4G 这样，至少 1K";
        // A format that cannot be split says so even while the field is empty.
        QTest::newRow("tar") << int(ArchiveFormat::tarXz) << "" << "TAR.XZ 格式不分卷";
    }
    void volumeNotes()
    {
        QFETCH(int, format);
        QFETCH(QString, typed);
        QFETCH(QString, note);
        QCOMPARE(Texts::volumeNote(ArchiveFormat(static_cast<ArchiveFormat::Case>(format)), typed), note);
    }

    void compressSheetTexts()
    {
        QCOMPARE(Texts::compressSheetTitle({"/a/photo.jpg"}), QStringLiteral("压缩「photo.jpg」"));
        QCOMPARE(Texts::compressSheetTitle({"/a/x", "/a/y", "/a/z"}), QStringLiteral("压缩 3 个项目"));
        QCOMPARE(Texts::passwordNote(ArchiveFormat::zip), QStringLiteral("ZIP 用 AES-256 加密"));
        QCOMPARE(Texts::passwordNote(ArchiveFormat::sevenZip), QStringLiteral("7Z 会同时加密文件名"));
        QCOMPARE(Texts::passwordNote(ArchiveFormat::tarGz), QStringLiteral("TAR.GZ 格式不支持密码"));
        QCOMPARE(Texts::proposedArchiveName({"/home/u/Photos.tar.gz"}, ArchiveFormat::zip), QStringLiteral("Photos.zip"));
        QCOMPARE(Texts::proposedArchiveName({"/home/u/报告.docx"}, ArchiveFormat::tarGz), QStringLiteral("报告.tar.gz"));
        // With several sources no single name fits, so the folder that holds them, u, gives the
        // name.
        QCOMPARE(Texts::proposedArchiveName({"/home/u/a", "/home/u/b"}, ArchiveFormat::sevenZip), QStringLiteral("u.7z"));
        QCOMPARE(Texts::aboutText("libarchive 3.6.2"),
                 QStringLiteral("基于系统自带的 libarchive 3.6.2，不依赖任何外部程序。\n\n能解：7z、rar、rar5、zip、tar.*、iso、cab、lha、xar、cpio\n能压：zip、7z、tar.gz、tar.xz"));
    }

    // The text depends on both the kind of error and errno. Where errno has a known cause, the
    // cause is shown; otherwise the kind's own text stays, with the detail from the error.
    void fileSystemFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("error");
        QTest::addColumn<qint64>("shortfall");
        QTest::addColumn<QString>("text");
        const int open = int(ArchiveError::Kind::cannotOpen), write = int(ArchiveError::Kind::writeFailed),
                  read = int(ArchiveError::Kind::readFailed);
        QTest::newRow("permission") << open << EACCES << qint64(0) << "打不开这个文件：没有权限";
        // The kind is a read failure, yet ENOENT turns the text into the one for a file that
        // cannot be opened.
        QTest::newRow("missing") << read << ENOENT << qint64(0) << "打不开这个文件：文件或文件夹不存在";
        QTest::newRow("disk full, shortfall known") << write << ENOSPC << qint64(1'200'000'000) << "磁盘空间不够：还差约 1.2 GB";
        QTest::newRow("disk full, shortfall unknown") << write << ENOSPC << qint64(0) << "磁盘空间不够，腾出一些空间再试";
        QTest::newRow("read-only") << write << EROFS << qint64(0) << "目标文件夹不能写入：磁盘是只读的，换一个位置再试";
        // EACCES again, but for a write it speaks of the destination folder and suggests another
        // place.
        QTest::newRow("no permission") << write << EACCES << qint64(0) << "目标文件夹不能写入：没有权限，换一个位置再试";
        QTest::newRow("name too long") << write << ENAMETOOLONG << qint64(0) << "写入失败：文件名太长";
        QTest::newRow("not a folder") << write << ENOTDIR << qint64(0) << "写入失败：路径中有一段不是文件夹";
        QTest::newRow("exists") << write << EEXIST << qint64(0) << "写入失败：已经有同名的文件";
        // no cause found: libarchive's own detail stays
        QTest::newRow("no cause") << write << 0 << qint64(0) << "写入失败：many.zip";
        QTest::newRow("unknown errno") << read << EIO << qint64(0) << "读取失败：many.zip";
    }
    void fileSystemFailures()
    {
        QFETCH(int, kind);
        QFETCH(int, error);
        QFETCH(qint64, shortfall);
        QFETCH(QString, text);
        const auto k = ArchiveError::Kind(kind);
        // Each kind is built through its own factory, as the application would do it; whatever is
        // not an open or a read falls through to a write failure.
        const ArchiveError e = k == ArchiveError::Kind::cannotOpen  ? ArchiveError::cannotOpen("many.zip")
                               : k == ArchiveError::Kind::readFailed ? ArchiveError::readFailed("many.zip")
                                                                     : ArchiveError::writeFailed("many.zip");
        QCOMPARE(Texts::failureDescription(e, error, shortfall), text);
    }

    void otherFailureTexts()
    {
        // an unsafe member keeps its own text whatever errno is around
        QCOMPARE(Texts::failureDescription(ArchiveError::unsafeEntry("../x"), EACCES),
                 QStringLiteral("压缩包里有指向外部的路径，已拒绝：../x"));
        // A read-only disk gives the same sentence as a failed write, without the folder's name.
        // Other causes name the folder, and an errno without a known text, such as EIO below,
        // leaves the name alone.
        QCOMPARE(Texts::cannotCreateFolder("/ro/旧文档", EROFS), QStringLiteral("目标文件夹不能写入：磁盘是只读的，换一个位置再试"));
        QCOMPARE(Texts::cannotCreateFolder("/x/旧文档", ENAMETOOLONG), QStringLiteral("无法创建文件夹「旧文档」：文件名太长"));
        QCOMPARE(Texts::failureTitle("/x/tree.zip"), QStringLiteral("打不开 tree.zip"));
        QCOMPARE(Texts::failureTitle("/x/tree.zip", Texts::Failed::extracting), QStringLiteral("解压失败：tree.zip"));
        QCOMPARE(Texts::failureTitle("/x/t.7z", Texts::Failed::compressing), QStringLiteral("压缩失败：t.7z"));
        QCOMPARE(Texts::cannotCreateFolder("/x/y", EIO), QStringLiteral("无法创建文件夹「y」"));
        QCOMPARE(Texts::passwordMessage(false), QStringLiteral("这个压缩包有密码"));
        QCOMPARE(Texts::passwordMessage(true), QStringLiteral("密码不对，再试一次"));
        // The first number counts running extractions, the second running compressions.
        QCOMPARE(Texts::quitQuestion(1, 0), QStringLiteral("正在解压，确定退出吗？"));
        QCOMPARE(Texts::quitQuestion(0, 2), QStringLiteral("正在压缩，确定退出吗？"));
        QCOMPARE(Texts::quitQuestion(1, 1), QStringLiteral("正在解压和压缩，确定退出吗？"));
    }

    // A tooltip gives the full path and the exact byte count with separators. Lines for a missing
    // date or an absent password are left out, and a folder shows its item count instead of a
    // size.
    void memberToolTips()
    {
        const auto root = ArchiveTree::build({{"docs/big.bin", 1234567, Timestamp(std::chrono::seconds(0)), false, false, true},
                                              {"docs/plain", 0, std::nullopt, false, false, false}});
        const auto &docs = *root->children()[0];
        QCOMPARE(Texts::memberToolTip(*docs.children()[0]),
                 QStringLiteral("docs/big.bin\n1,234,567 字节\n1970-01-01 00:00\n有密码"));
        QCOMPARE(Texts::memberToolTip(*docs.children()[1]), QStringLiteral("docs/plain\n0 字节"));
        QCOMPARE(Texts::memberToolTip(docs), QStringLiteral("docs\n2 项"));
    }
};

// Creates a QCoreApplication without a GUI, so no display is needed and no case here may create a
// widget. The moc include has to follow because the Q_OBJECT class lives in this source.
QTEST_GUILESS_MAIN(TestFormatting)
#include "test_formatting.moc"
