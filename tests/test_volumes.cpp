// Split archives: byte splits as 7-Zip makes and reads them, multi-volume RAR, our own volumes.
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>
#include <kestrum/Kestrum.h>

#include "TestSupport.h"
#include "read/Volumes.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrum;
using namespace testsupport;

namespace {

// Gives each test a fresh directory with the same source tree. It holds three files and three
// folders (src, 深 and 层), which is where the 6 entries and 3 tested files in the tests come from.
// The two .bin files are noise that does not compress, so an archive stays near 150,000 + 90,000 +
// 5 = 240,005 bytes at every compression level. The tests rely on that to know how many volumes a
// given size makes.
class Volumes : public ::testing::Test {
protected:
    TempDir tmp;

    void SetUp() override
    {
        fs::create_directories(tmp / "src/深/层");
        writeFile(tmp / "src/a.bin", randomBytes(150000, 1));
        writeFile(tmp / "src/深/层/b.bin", randomBytes(90000, 2));
        writeFile(tmp / "src/c.txt", "small");
    }

    // `out` holds exactly what src holds, byte for byte.
    void expectSameAsSource(const fs::path &out)
    {
        // The tree is compared first, so a missing or extra file shows even though the loop below
        // reads just the three known names. Members are stored with their "src/" prefix, hence the
        // extra level under `out`.
        EXPECT_EQ(treeOf(out / "src"), treeOf(tmp / "src"));
        for (const char *name : {"a.bin", "深/层/b.bin", "c.txt"})
            EXPECT_EQ(readFile(out / "src" / name), readFile(tmp / "src" / name)) << name;
    }

    // Looks at one directory level and matches by plain prefix, so "x.zip" finds the whole archive
    // as well as its volumes. The prefix "." finds hidden leftovers; the iterator itself skips "."
    // and "..", so an empty result means none.
    std::vector<std::string> namesIn(const fs::path &dir, const std::string &prefix)
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(prefix))
                names.push_back(e.path().filename().string());
        // Directory order is unspecified. The sort is by bytes, which equals volume order up to
        // .999; beyond that ".1000" would come before ".101".
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

TEST(VolumeNames, RecognisesSplitSets)
{
    struct Row {
        const char *name;
        bool volume;
    };
    // Only the name is judged here, as none of these files exist. Case does not matter, a numeric
    // suffix needs three digits, and a bare "x.rar" is no volume name although it can start an
    // old-style set.
    for (const Row &row : std::vector<Row>{
             {"x.7z.001", true}, {"x.zip.002", true}, {"x.tar.gz.010", true}, {"x.001", true},
             {"x.part1.rar", true}, {"x.PART07.RAR", true}, {"x.r00", true}, {"x.R12", true},
             {"x.rar", false}, {"x.7z", false}, {"report.2024", false}, {"x.01", false}, {"x.party.rar", false},
             {"x.part.rar", false}, {"x.r0", false}}) {
        EXPECT_EQ(ArchiveReader::isVolumeName(row.name), row.volume) << row.name;
    }
}

TEST_F(Volumes, AnyVolumeNamesTheWholeSetAndAGapIsNamed)
{
    struct Row {
        std::vector<std::string> files;
        std::string opened;
        std::vector<std::string> set; // empty: a volume is missing
        std::string missing;
    };
    // Two rows show how the gap is named. With part01, part02 and part10 present, the first absent
    // number is 3, written "part03" with the padding of its neighbours. With "c.r00" alone the
    // missing one is "c.rar", because that file comes before .r00 in the set.
    for (const Row &row : std::vector<Row>{
             {{"a.7z.001", "a.7z.002", "a.7z.003"}, "a.7z.002", {"a.7z.001", "a.7z.002", "a.7z.003"}, {}},
             {{"a.7z.001", "a.7z.003"}, "a.7z.001", {}, "a.7z.002"},
             {{"a.7z.002"}, "a.7z.002", {}, "a.7z.001"},
             {{"a.7z.002"}, "gone.7z.005", {"gone.7z.005"}, {}}, // not there: no set, and libarchive says so
             {{"a.7z.001"}, "a.7z.001", {"a.7z.001"}, {}},
             {{"b.part01.rar", "b.part02.rar", "b.part10.rar"}, "b.part10.rar", {}, "b.part03.rar"},
             {{"b.part1.rar", "b.part2.rar"}, "b.part2.rar", {"b.part1.rar", "b.part2.rar"}, {}},
             {{"c.rar", "c.r00", "c.r01"}, "c.r01", {"c.rar", "c.r00", "c.r01"}, {}},
             {{"c.rar", "c.r00", "c.r01"}, "c.rar", {"c.rar", "c.r00", "c.r01"}, {}},
             {{"c.r00"}, "c.r00", {}, "c.rar"},
             {{"d.rar"}, "d.rar", {"d.rar"}, {}},
             {{"e.zip"}, "e.zip", {"e.zip"}, {}},
         }) {
        SCOPED_TRACE(row.opened);
        // A new directory for each row, so files of an earlier row cannot fill a gap or lengthen a
        // set.
        TempDir dir;
        for (const auto &f : row.files)
            writeFile(dir / f, "");
        // Looks almost like a volume, and must neither join a set nor count as a gap.
        writeFile(dir / "unrelated.7z.009x", "");
        try {
            std::vector<std::string> set;
            for (const auto &p : ArchiveReader::volumesOf(dir / row.opened)) {
                EXPECT_EQ(p.parent_path(), dir.path());
                set.push_back(p.filename().string());
            }
            // The order is compared too, since nothing sorts the result. For a row with a missing
            // volume the expected set is empty, so returning any volumes instead of throwing fails
            // here.
            EXPECT_EQ(set, row.set);
        } catch (const ArchiveError &e) {
            EXPECT_TRUE(row.set.empty()) << e.errorDescription();
            EXPECT_EQ(e, ArchiveError::missingVolume(row.missing));
            EXPECT_EQ(e.errorDescription(), "分卷不全，缺少：" + row.missing);
        }
    }
}

TEST_F(Volumes, SetsSplitBy7zzReadFromAnyVolume)
{
    for (const char *type : {"7z", "zip"}) {
        SCOPED_TRACE(type);
        const std::string name = std::string("by7zz.") + type;
        // Run from inside the directory so that members are stored as "src/…" and not under the
        // path of the temporary directory.
        ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -t" + type + " -v64k " + name + " src > /dev/null"), 0);
        const std::vector<std::string> volumes = namesIn(tmp.path(), name + ".");
        // Must stop the test on failure, because volumes[1] is read below.
        ASSERT_GE(volumes.size(), 3u);
        EXPECT_EQ(volumes.front(), name + ".001");
        for (const std::string &opened : {volumes.front(), volumes[1], volumes.back()}) {
            SCOPED_TRACE(opened);
            const ArchiveReader reader(tmp / opened);
            // Three files and the folders src, src/深 and src/深/层; the test count on the next line
            // covers the files alone.
            EXPECT_EQ(reader.list().entries.size(), 6u);
            EXPECT_EQ(reader.test(), 3);
            const fs::path out = tmp / ("out-" + opened);
            reader.extract(out);
            expectSameAsSource(out);
        }
    }
}

TEST_F(Volumes, OurVolumesAre7ZipByteSplits)
{
    for (ArchiveFormat format : {ArchiveFormat::sevenZip, ArchiveFormat::zip}) {
        const std::string name = "ours." + std::string(format.fileExtension());
        SCOPED_TRACE(name);
        // The target is given without a number and the volumes get .001, .002 and so on. The count
        // returned is of packed files, not of volumes.
        EXPECT_EQ(ArchiveWriter().createVolumes(tmp / name, {tmp / "src"}, {format, 6, std::nullopt}, 64 * 1024).files, 3);
        const std::vector<std::string> volumes = namesIn(tmp.path(), name);
        // 240,005 bytes / 65,536 is about 3.7, so three full volumes and a shorter fourth.
        ASSERT_GE(volumes.size(), 4u) << "about 240 KB of noise in 64 KiB volumes";
        EXPECT_EQ(volumes.front(), name + ".001");
        // The unsplit archive must not stay behind under the plain name.
        EXPECT_FALSE(fs::exists(tmp / name));
        std::string whole;
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            const std::string bytes = readFile(tmp / volumes[i]);
            // The last volume takes the remainder, so its size is not fixed.
            if (i + 1 < volumes.size()) {
                EXPECT_EQ(bytes.size(), 64u * 1024) << volumes[i];
            }
            whole += bytes;
        }
        // The concatenation is one ordinary archive, which 7-Zip reads alone…
        writeFile(tmp / ("joined-" + name), whole);
        EXPECT_EQ(run("7zz t '" + (tmp / ("joined-" + name)).string() + "' > /dev/null"), 0);
        // …and the set opens from its first volume in 7-Zip and in our reader, with the same bytes out.
        ASSERT_EQ(run("7zz x -o'" + (tmp / ("7zz-" + name)).string() + "' '" + (tmp / (name + ".001")).string() + "' > /dev/null"), 0);
        expectSameAsSource(tmp / ("7zz-" + name));
        // Opened from the second volume on purpose: our reader has to find the first by itself,
        // while 7-Zip above was given .001.
        ArchiveReader(tmp / (name + ".002")).extract(tmp / ("us-" + name));
        expectSameAsSource(tmp / ("us-" + name));
    }
    EXPECT_EQ(namesIn(tmp.path(), "."), std::vector<std::string>{}) << "no temporary file left";
}

TEST_F(Volumes, EncryptedSevenZipSetsReadWithTheirPassword)
{
    // Names and data encrypted (7-Zip's -mhe), and our own encrypted 7z, both in volumes.
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -pSecret -mhe=on -v64k theirs.7z src > /dev/null"), 0);
    // The third option is the password; the other tests pass nullopt there.
    ArchiveWriter().createVolumes(tmp / "ours.7z", {tmp / "src"}, {ArchiveFormat::sevenZip, 6, std::string("Secret")}, 64 * 1024);
    for (const char *middle : {"theirs.7z.002", "ours.7z.002"}) {
        SCOPED_TRACE(middle);
        // A middle volume is opened, so the set has to be joined before the password can be used
        // at all.
        EXPECT_EQ(ArchiveReader(tmp / middle, "Secret").test(), 3);
        ArchiveReader(tmp / middle, "Secret").extract(tmp / ("out-" + std::string(middle)));
        expectSameAsSource(tmp / ("out-" + std::string(middle)));
        try {
            ArchiveReader(tmp / middle).test();
            ADD_FAILURE() << "tested without the password";
        } catch (const ArchiveError &e) {
            // The kind is checked, not just that something was thrown: a caller can then ask for a
            // password instead of reporting a damaged archive.
            EXPECT_EQ(e.kind(), ArchiveError::Kind::needsPassword) << e.errorDescription();
        }
    }
    EXPECT_EQ(run("7zz t -pSecret '" + (tmp / "ours.7z.001").string() + "' > /dev/null"), 0);
}

TEST_F(Volumes, TarGzByteSplitAndMissingMiddleVolume)
{
    // split numbers from 001 with three digits, which gives the same names as a 7-Zip byte split.
    // The whole file is removed so that only the pieces can be read.
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && tar czf t.tar.gz src && split -b 60000 -d -a 3 --numeric-suffixes=1 t.tar.gz t.tar.gz. && rm t.tar.gz"), 0);
    // 240,005 bytes in pieces of 60,000 need a fourth piece, so .003 below is a middle volume.
    ASSERT_TRUE(fs::exists(tmp / "t.tar.gz.004"));
    ArchiveReader(tmp / "t.tar.gz.003").extract(tmp / "out");
    expectSameAsSource(tmp / "out");

    // Not an archive at all, in pieces: refused like any other unreadable file.
    writeFile(tmp / "junk.001", std::string(70000, 'j'));
    writeFile(tmp / "junk.002", std::string(70000, 'k'));
    // The names form a complete set, so finding the volumes succeeds and the error has to come
    // from their content.
    EXPECT_THROW(ArchiveReader(tmp / "junk.002").list(), ArchiveError);

    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -v64k m.7z src > /dev/null && rm m.7z.002"), 0);
    // One volume from each side of the gap: the missing one is named whether the search starts
    // before or after it.
    for (const char *opened : {"m.7z.001", "m.7z.003"}) {
        try {
            ArchiveReader(tmp / opened).list();
            ADD_FAILURE() << opened << " listed without its second volume";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e, ArchiveError::missingVolume("m.7z.002")) << opened;
        }
    }
}

TEST_F(Volumes, ALongerOldSetUnderTheNameIsRefusedUntouched)
{
    // Each old file holds its own name as content, which lets the check after the refusal tell
    // that it was not overwritten.
    for (const char *name : {"old.7z.001", "old.7z.002", "old.7z.003", "old.7z.004", "old.7z.005", "old.7z.006"})
        writeFile(tmp / name, name);
    // About 240 KB in 64 KiB volumes makes four: the old fifth would be read as part of the new set.
    try {
        ArchiveWriter().createVolumes(tmp / "old.7z", {tmp / "src"}, {ArchiveFormat::sevenZip, 0, std::nullopt}, 65536);
        ADD_FAILURE() << "replaced part of a longer set";
    } catch (const ArchiveError &e) {
        // The new set would end at .004, so .005 is the first one in the way; .006 is there too
        // but is not the one named.
        EXPECT_EQ(e, ArchiveError::writeFailed("旁边还有旧的分卷 old.7z.005，请先移走"));
    }
    // Even a volume the new set would have replaced keeps its old content, so the refusal comes
    // before anything is put in place.
    EXPECT_EQ(readFile(tmp / "old.7z.001"), "old.7z.001");
    EXPECT_EQ(namesIn(tmp.path(), "."), std::vector<std::string>{});
    // A set no longer than the new one is simply replaced.
    for (const char *name : {"old.7z.005", "old.7z.006"})
        fs::remove(tmp / name);
    // Now .001 to .004 are the only old volumes, and the new set covers each of them.
    ArchiveWriter().createVolumes(tmp / "old.7z", {tmp / "src"}, {ArchiveFormat::sevenZip, 0, std::nullopt}, 65536);
    EXPECT_EQ(ArchiveReader(tmp / "old.7z.001").test(), 3);
}

TEST_F(Volumes, StoppedWhileCreatingLeavesNothing)
{
    // Returning false from the progress callback asks for a stop; here the first report already
    // does.
    const auto stop = [](const ArchiveWriter::Progress &) { return false; };
    EXPECT_THROW(ArchiveWriter().createVolumes(tmp / "x.7z", {tmp / "src"}, {ArchiveFormat::sevenZip, 6, std::nullopt}, 65536, stop),
                 ArchiveError);
    // The prefix covers both the plain "x.7z" and any numbered volume of it.
    EXPECT_EQ(namesIn(tmp.path(), "x.7z"), std::vector<std::string>{});
    EXPECT_EQ(namesIn(tmp.path(), "."), std::vector<std::string>{});
}

TEST_F(Volumes, PastVolume999TheNumbersGrowAndStillReadAsOneSet)
{
    // 7-Zip's own naming past .999: ".1000", ".1001", … with no padding.
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -tzip -mx0 -v200b theirs.zip src > /dev/null"), 0);
    // Stored without compression, 240,005 bytes / 200 make more than 1,200 volumes, well past
    // .999.
    ASSERT_TRUE(fs::exists(tmp / "theirs.zip.1000"));
    EXPECT_TRUE(ArchiveReader::isVolumeName(tmp / "theirs.zip.1000"));
    // Only the number of names is used, because their byte order does not follow the volume
    // numbers here.
    const std::size_t count = namesIn(tmp.path(), "theirs.zip.").size();
    EXPECT_EQ(ArchiveReader::volumesOf(tmp / "theirs.zip.001").size(), count);
    // Numbering starts at 1 without gaps, so the last volume's number equals the count. It can be
    // written without padding since it is above 999.
    EXPECT_EQ(ArchiveReader::volumesOf(tmp / "theirs.zip.001").back(), tmp / ("theirs.zip." + std::to_string(count)));
    EXPECT_EQ(ArchiveReader(tmp / "theirs.zip.1000").test(), 3);
    ArchiveReader(tmp / "theirs.zip.001").extract(tmp / "out-theirs");
    expectSameAsSource(tmp / "out-theirs");

    ArchiveWriter().createVolumes(tmp / "ours.7z", {tmp / "src"}, {ArchiveFormat::sevenZip, 0, std::nullopt}, 200);
    ASSERT_TRUE(fs::exists(tmp / "ours.7z.1001"));
    // Opened from beyond .999, so the way back from a four-digit name to .001 is covered as well.
    ArchiveReader(tmp / "ours.7z.1001").extract(tmp / "out-ours");
    expectSameAsSource(tmp / "out-ours");
    ASSERT_EQ(run("7zz t '" + (tmp / "ours.7z.001").string() + "' > /dev/null"), 0);

    // Four digits alone are no volume, nor part of a set: a set reaches them only through .999.
    writeFile(tmp / "backup.2024", "x");
    writeFile(tmp / "photo.0999", "x");
    for (const char *name : {"backup.2024", "photo.0999"}) {
        EXPECT_FALSE(ArchiveReader::isVolumeName(tmp / name)) << name;
        // A file that is no volume comes back as a set of one, itself, and not as an error.
        EXPECT_EQ(ArchiveReader::volumesOf(tmp / name), std::vector<fs::path>{tmp / name}) << name;
    }
    writeFile(tmp / "backup.001", "x");
    // "backup.2024" beside it must not look like a later volume; if it did, .002 would be reported
    // missing.
    EXPECT_EQ(ArchiveReader::volumesOf(tmp / "backup.001"), std::vector<fs::path>{tmp / "backup.001"});
}

TEST_F(Volumes, ASetWithMoreVolumesThanTheProcessMayOpenReads)
{
    // Enough members for the writer pool, each writer reading the set on a handle of its own.
    fs::create_directories(tmp / "src/many");
    // Adds 80 × 16,000 = 1,280,000 bytes of noise. With the 240,005 already there, 4 KiB volumes
    // come to about 370, above the 300 checked below and far above the limit of 200 open files.
    for (int i = 0; i < 80; ++i)
        writeFile(tmp / "src/many" / ("f" + std::to_string(i)), randomBytes(16000, 100 + i));
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -tzip -mx1 -v4k set.zip src > /dev/null"), 0);
    ASSERT_GE(namesIn(tmp.path(), "set.zip.").size(), 300u);
    // The lowered limit would otherwise stay with the test process, as the hard limit is lowered
    // too.
    const int status = inChild([&] {
        const rlimit limit{200, 200};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            throw ArchiveError::readFailed("setrlimit");
        const ArchiveReader reader(tmp / "set.zip.002");
        // The listing is made once and handed to extract through its options.
        const auto listing = std::make_shared<const ArchiveListing>(reader.list());
        reader.extract(tmp / "out", {std::nullopt, std::nullopt, listing, {}});
        // 80 new files and the 3 of the fixture.
        if (reader.test() != 83)
            throw ArchiveError::readFailed("test");
    });
    ASSERT_EQ(status, 0);
    expectSameAsSource(tmp / "out");
    EXPECT_EQ(treeOf(tmp / "out/src/many").size(), 80u);

    // Volumes open while read, a few at a time; one replaced meanwhile is not read as the set.
    const std::vector<fs::path> set = ArchiveReader::volumesOf(tmp / "set.zip.001");
    // Uses the joining class directly, since the number of open volumes does not show through
    // ArchiveReader.
    const detail::JoinedFile joined(set);
    EXPECT_LE(joined.openVolumes(), detail::JoinedFile::kMaxOpen);
    std::string whole(joined.size(), '\0');
    // A read may return fewer bytes than asked for, so the loop goes on from where the last one
    // ended. The ASSERT keeps an error or an early end from looping forever.
    for (std::uint64_t at = 0; at < whole.size();) {
        const ssize_t got = joined.read(whole.data() + at, whole.size() - at, at);
        ASSERT_GT(got, 0);
        at += std::uint64_t(got);
    }
    EXPECT_EQ(whole.substr(0, 4096), readFile(set.front()));
    // The last volume may be shorter than 4096 bytes, so its real size sets where the comparison
    // starts.
    EXPECT_EQ(whole.substr(whole.size() - fs::file_size(set.back())), readFile(set.back()));
    EXPECT_LE(joined.openVolumes(), detail::JoinedFile::kMaxOpen);
    fs::remove(set.front());
    // With size and perhaps inode number unchanged, those two alone could not tell the new file
    // from the old one.
    writeFile(set.front(), std::string(4096, 'x')); // the same size, perhaps the same inode number
    char byte = 0;
    // Offset 0 lies in the replaced volume. The read has to fail with ESTALE and not return the
    // 'x' now stored there.
    EXPECT_EQ(joined.read(&byte, 1, 0), -1);
    EXPECT_EQ(errno, ESTALE);
}

TEST_F(Volumes, AFifoWhereTheArchiveOrAVolumeShouldBeIsRefusedAtOnce)
{
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -v64k x.7z src > /dev/null && 7zz a -v64k x.zip src > /dev/null"), 0);
    for (const char *name : {"x.7z.003", "x.zip.002", "whole.zip", "whole.7z", "whole.tar.xz", "whole.tar.gz"}) {
        // The "whole" names do not exist yet, and remove simply returns false for them. The
        // volumes do exist and have to go first, because mkfifo fails on an existing name.
        fs::remove(tmp / name);
        ASSERT_EQ(::mkfifo((tmp / name).c_str(), 0600), 0);
    }
    fs::create_directory(tmp / "folder.zip");
    struct Row {
        const char *opened;
        const char *named;
    };
    // The file named is the one at fault, not the one opened: opening "x.zip.003" reports
    // "x.zip.002". A folder gets its own wording.
    for (const Row &row : std::vector<Row>{{"x.7z.001", "x.7z.003：不是普通文件"},
                                           {"x.zip.003", "x.zip.002：不是普通文件"},
                                           {"whole.zip", "whole.zip：不是普通文件"},
                                           {"whole.7z", "whole.7z：不是普通文件"},
                                           {"whole.tar.xz", "whole.tar.xz：不是普通文件"},
                                           {"whole.tar.gz", "whole.tar.gz：不是普通文件"},
                                           {"folder.zip", "folder.zip：这是文件夹"}}) {
        SCOPED_TRACE(row.opened);
        // Built outside the child and outside any try, so constructing a reader must not throw
        // here; the refusal is expected from each operation.
        const ArchiveReader reader(tmp / row.opened);
        // In a child with a deadline: an open that waits for a writer would hang the test.
        for (int operation = 0; operation < 3; ++operation) {
            const int status = inChild([&] {
                // If an open blocks, SIGALRM ends the child after ten seconds and the status no
                // longer matches.
                alarm(10);
                try {
                    if (operation == 0)
                        reader.list();
                    else if (operation == 1)
                        reader.test();
                    else
                        reader.extract(tmp / "out");
                } catch (const ArchiveError &e) {
                    // Status 97 marks an error with the wrong kind or file name. The right one is
                    // thrown on, and the parent sees the exit status that belongs to its kind.
                    if (e != ArchiveError::cannotOpen(row.named))
                        _exit(97);
                    throw;
                }
            });
            EXPECT_EQ(status, exitFor(int(ArchiveError::Kind::cannotOpen))) << "operation " << operation;
        }
    }
    // The third operation is extract, which must refuse before it creates the output folder.
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST_F(Volumes, StoppedWhileCuttingTheVolumesLeavesNothing)
{
    // Cutting a large archive takes a while: the stop is seen there too, and at once.
    std::vector<std::string> seen;
    // While volumes are cut, the reported path is the volume's name. Volume .001 is therefore
    // finished when the stop comes, and the cleanup has to remove it too.
    const auto stopAtTheSecondVolume = [&](const ArchiveWriter::Progress &p) {
        seen.push_back(p.currentPath);
        return p.currentPath != "x.zip.002";
    };
    try {
        ArchiveWriter().createVolumes(tmp / "x.zip", {tmp / "src"}, {ArchiveFormat::zip, 0, std::nullopt}, 65536, stopAtTheSecondVolume);
        ADD_FAILURE() << "not stopped";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::cancelled);
    }
    // The refused report is the last one: no callback follows after false was returned.
    EXPECT_EQ(seen.back(), "x.zip.002");
    // One report for the whole first volume, which shows that the second is reached by cutting and
    // not by repeated reports.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "x.zip.001"), 1);
    EXPECT_EQ(namesIn(tmp.path(), "x.zip"), std::vector<std::string>{});
    EXPECT_EQ(namesIn(tmp.path(), "."), std::vector<std::string>{});
}

TEST_F(Volumes, APieceInTheMakingGoesWhenTheProcessEndsAtOnce)
{
    // As the tool's second Ctrl-C ends it: from a signal handler, no destructor run.
    for (const char *at : {"x.zip.001", "x.zip.003", "x.zip"}) {
        SCOPED_TRACE(at);
        const int status = inChild([&] {
            const auto endNow = [&](const ArchiveWriter::Progress &p) {
                if (p.currentPath == at || (std::string(at) == "x.zip" && p.completedFiles == 1)) {
                    Kestrum::removeTemporaryFilesNow();
                    // _exit runs no destructors, so whatever is gone afterwards was removed by the
                    // call above.
                    _exit(4);
                }
                return true;
            };
            ArchiveWriter().createVolumes(tmp / "x.zip", {tmp / "src"}, {ArchiveFormat::zip, 0, std::nullopt}, 65536, endNow);
        });
        // Status 4 proves that the callback ended the process at the chosen moment; had it not
        // matched, the child would have finished the archive normally.
        EXPECT_EQ(status, 4);
        EXPECT_EQ(namesIn(tmp.path(), "x.zip"), std::vector<std::string>{});
        EXPECT_EQ(namesIn(tmp.path(), "."), std::vector<std::string>{});
    }
}

TEST(VolumeSize, ParsesWhatPeopleType)
{
    struct Row {
        const char *text;
        std::optional<std::int64_t> bytes;
    };
    // Units are powers of 1024 in either case, with spaces allowed: "  10 mb " is 10 × 1,048,576 =
    // 10,485,760. 1024 passes and 1000 is too small. The last two rows overflow in different
    // places: the first does not fit 64 bits as a number, while 9999999999 does and exceeds the
    // range once multiplied by 2^30.
    for (const Row &row : std::vector<Row>{
             {"1024", 1024}, {"100k", 100 << 10}, {"100K", 100 << 10}, {"100KB", 100 << 10}, {"  10 mb ", 10 << 20},
             {"2g", std::int64_t(2) << 30}, {"4096b", 4096}, {"700M", std::int64_t(700) << 20},
             {"", std::nullopt}, {"0", std::nullopt}, {"1000", std::nullopt}, {"1k", 1024}, {"-5m", std::nullopt},
             {"1.5g", std::nullopt}, {"10t", std::nullopt}, {"10 bb", std::nullopt}, {"m", std::nullopt},
             {"99999999999999999999", std::nullopt}, {"9999999999g", std::nullopt}}) {
        // The quotes in the message make the empty text and surrounding spaces visible.
        EXPECT_EQ(ArchiveWriter::parseVolumeSize(row.text), row.bytes) << '"' << row.text << '"';
    }
}

TEST(MultiVolumeRar, CorpusSetsOpenFromAnyPart)
{
    // The corpus is optional, so its absence skips the test instead of failing it.
    const std::optional<fs::path> corpus = corpusDir();
    if (!corpus)
        GTEST_SKIP() << "the shared corpus is not beside the project";
    const fs::path dir = *corpus / "formats/libarchive";
    // Eight RAR5 parts, one member spanning them all; opened from a middle part.
    const ArchiveReader rar5(dir / "test_read_format_rar5_multiarchive.part03.rar");
    // url() is the part that was opened, here part03, yet the set has to begin with part01.
    EXPECT_EQ(rar5.volumesOf(rar5.url()).front().filename(), "test_read_format_rar5_multiarchive.part01.rar");
    EXPECT_EQ(rar5.volumesOf(rar5.url()).size(), 8u);
    const ArchiveListing listing = rar5.list();
    ASSERT_FALSE(listing.entries.empty());
    // The expected number is taken from the listing, without folders, because test() counts files.
    EXPECT_EQ(rar5.test(), std::int64_t(std::count_if(listing.entries.begin(), listing.entries.end(),
                                                       [](const ArchiveEntry &e) { return !e.isDirectory; })));

    // Four RAR4 parts, a member switching from PPMd to LZSS among them (libarchive's reader
    // failed its CRC; unrar reads it): the whole set tests clean, opened from the last part.
    const ArchiveReader rar4(dir / "test_read_format_rar_multivolume.part0004.rar");
    EXPECT_EQ(rar4.volumesOf(rar4.url()).size(), 4u);
    const ArchiveListing listing4 = rar4.list();
    // Reaching the full count means that no member failed its check, including the one whose
    // compression method changes.
    EXPECT_EQ(rar4.test(), std::int64_t(std::count_if(listing4.entries.begin(), listing4.entries.end(),
                                                       [](const ArchiveEntry &e) { return !e.isDirectory; })));
}
