/*
 * Edits 7z archives through ArchiveEditor and judges the result mostly with the 7zz command line
 * tool, so a mistake shared by the library's own reader and writer would still show. The fixture
 * or ArchiveWriter builds an archive in a temporary folder, and a test records its packed bytes or
 * whole contents. It then applies a list of changes and compares that record with what 7zz lists
 * and extracts afterwards. Equal packed bytes mean a block was copied rather than encoded again,
 * while an unchanged file shows that a refused edit wrote nothing. 7zz has to be on the command
 * path.
 */
#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace kestrum;
using namespace testsupport;
using Kind = ArchiveError::Kind;
using Change = ArchiveEditor::Change;
using Collision = ArchiveEditor::Collision;
using Strings = std::vector<std::string>;

namespace {

// Single quotes keep spaces and other special characters from the shell; the path itself must not
// contain a single quote.
std::string quote(const fs::path &p) { return "'" + p.string() + "'"; }
// The trailing space lets callers join the flag straight onto the next argument, so "pw" gives
// "-ppw " and an empty password adds nothing. The password is not quoted, so it has to be a plain
// word for the shell.
std::string passwordFlag(const std::string &password) { return password.empty() ? std::string() : "-p" + password + " "; }

// The member paths 7zz lists, sorted; none when it cannot list the archive.
std::optional<Strings> sevenZipNames(const fs::path &archive, const std::string &password = {})
{
    std::string out;
    // -p with a wrong value keeps 7zz from asking on the terminal.
    if (run("7zz l -slt -ba " + (password.empty() ? std::string("-p- ") : passwordFlag(password)) + quote(archive) + " 2>/dev/null", &out) != 0)
        return std::nullopt;
    // With -slt each member is a run of "Key = value" lines, and -ba drops the heading that would
    // otherwise contribute the archive's own path as one more name.
    Strings names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Path = "))
            names.push_back(line.substr(7));
    // Sorted because the stored order depends on the packer and the edit; the expected lists in
    // the tests must therefore be written in byte order.
    std::sort(names.begin(), names.end());
    return names;
}

// 7zz extracts the whole archive into `to` (after testing it).
void sevenZipExtract(const fs::path &archive, const fs::path &to, const std::string &password = {})
{
    // A failed ASSERT only leaves this helper, not the calling test, which goes on to its own
    // checks on whatever was extracted.
    ASSERT_EQ(run("7zz t -bso0 -bse0 " + passwordFlag(password) + quote(archive)), 0);
    ASSERT_EQ(run("7zz x -bso0 -bse0 -y " + passwordFlag(password) + "-o" + quote(to) + " " + quote(archive)), 0);
}

// Each member's packed bytes, found from the block sizes 7zz lists (blocks lie in order from
// byte 32, one packed stream each, as in a non-solid 7z).
std::map<std::string, std::string> packedBytes(const fs::path &archive, const std::string &password = {})
{
    std::string out;
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(run("7zz l -slt -ba " + passwordFlag(password) + quote(archive), &out), 0);
    // Numeric keys put block 10 after block 2, so walking the map follows the order of the packed
    // streams in the file.
    std::map<long, std::pair<std::string, long>> blocks; // block -> (path, packed size)
    std::string path;
    // -1 means that no packed size has been read for the current path.
    long packed = -1;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // "Packed Size = " is 14 characters and "Block = " is 8, so a line of just that length has
        // no value and is passed over. Resetting the size at each path keeps one member's size
        // from being credited to the next. A solid block is thus recorded under the member that is
        // listed with a size, and members listed without one are left out.
        if (line.starts_with("Path = "))
            path = line.substr(7), packed = -1;
        else if (line.starts_with("Packed Size = ") && line.size() > 14)
            packed = std::stol(line.substr(14));
        else if (line.starts_with("Block = ") && line.size() > 8 && packed >= 0)
            blocks[std::stol(line.substr(8))] = {path, packed};
    }
    const std::string bytes = readFile(archive);
    std::map<std::string, std::string> result;
    // The offset is the running sum of the sizes: with blocks of 100 and 50 bytes the first is
    // read from 32 and the second from 132. A missing or misread block would shift every later
    // slice.
    std::size_t at = 32;
    for (const auto &[block, member] : blocks) {
        result[member.first] = bytes.substr(at, std::size_t(member.second));
        at += std::size_t(member.second);
    }
    return result;
}

ArchiveEditor::Summary apply(const fs::path &archive, const std::vector<Change> &changes, ArchiveEditor::Options options = {})
{
    // A new editor for each call, so nothing can carry over from one edit to the next except what
    // is in the archive.
    return ArchiveEditor().apply(archive, changes, options);
}

ArchiveEditor::Options withPassword(std::string password) { return {Collision::replace, std::move(password), 6}; }

// GoogleTest builds a new fixture for each test, so names such as tmp/x can be reused between
// tests. Rounds of a loop inside one test share the folder and need names of their own.
class EditSevenZip : public ::testing::Test {
protected:
    TempDir tmp;

    // A 7z made by 7zz from files below tmp/src, with its extra switches.
    fs::path make(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files, const std::string &switches)
    {
        const fs::path src = tmp / ("src-" + name);
        for (const auto &[path, data] : files) {
            fs::create_directories((src / path).parent_path());
            writeFile(src / path, data);
        }
        // The archive lies outside the source folder, so 7zz does not find it while packing ".". A
        // name with a slash, such as "solid/hidden.7z", gets a parent folder to itself, which
        // keeps neighbours() from seeing archives of other rounds.
        const fs::path archive = tmp / "out" / name;
        fs::create_directories(archive.parent_path());
        // Changing into the source folder makes the stored paths relative to it, which in turn
        // needs an absolute archive path. The switches are left unquoted so that the shell splits
        // them into separate arguments.
        EXPECT_EQ(run("cd " + quote(src) + " && 7zz a -bso0 -bse0 " + switches + " " + quote(archive) + " ."), 0);
        return archive;
    }
    // What is beside `archive` besides it: nothing a rewrite left behind.
    static Strings neighbours(const fs::path &archive)
    {
        // Only the archive's own folder is read, not those below it; a temporary file left there
        // by an edit would appear in the list.
        Strings rest;
        for (const auto &entry : fs::directory_iterator(archive.parent_path()))
            if (entry.path() != archive)
                rest.push_back(entry.path().filename().string());
        return rest;
    }
};

// Solid, the folder is encoded again; one folder per file, the others are copied as stored.
TEST_F(EditSevenZip, EncryptedNamesStayHiddenAfterADelete)
{
    const std::string keep = randomBytes(200000, 1);
    for (const bool solid : {true, false}) {
        SCOPED_TRACE(solid);
        const std::string name = solid ? "solid" : "folders";
        // -mhe=on encrypts the header as well, so even listing names needs the password; -ms
        // chooses between one block for all files and one block per file.
        const fs::path archive = make(name + "/hidden.7z", {{"dir/keep.bin", keep}, {"dir/gone.txt", "secret"}, {"top.txt", "t"}},
                                      std::string("-mhe=on -ppw ") + (solid ? "-ms=on" : "-ms=off"));
        const std::string before = readFile(archive);
        const auto packed = packedBytes(archive, "pw");

        // No password and a wrong one are reported as different kinds, and neither attempt may
        // change a byte of the archive.
        EXPECT_EQ(failureKind([&] { apply(archive, {Change::remove("dir/gone.txt")}); }), Kind::needsPassword);
        EXPECT_EQ(failureKind([&] { apply(archive, {Change::remove("dir/gone.txt")}, withPassword("nope")); }), Kind::wrongPassword);
        EXPECT_EQ(readFile(archive), before);

        const auto summary = apply(archive, {Change::remove("dir/gone.txt")}, withPassword("pw"));
        EXPECT_EQ(summary.removed, 1);
        EXPECT_EQ(sevenZipNames(archive), std::nullopt) << "names readable without the password";
        EXPECT_EQ(sevenZipNames(archive, "pw"), (Strings{"dir", "dir/keep.bin", "top.txt"}));
        // The lookup by name is limited to this round because a solid archive has a single block,
        // recorded under just one of its members.
        if (!solid) {
            EXPECT_EQ(packedBytes(archive, "pw").at("dir/keep.bin"), packed.at("dir/keep.bin"));
        }
        sevenZipExtract(archive, tmp / ("x" + name), "pw");
        EXPECT_EQ(readFile(tmp / ("x" + name) / "dir/keep.bin"), keep);
        EXPECT_EQ(readFile(tmp / ("x" + name) / "top.txt"), "t");
        // Two, although three names are listed: the folder "dir" is not counted.
        EXPECT_EQ(ArchiveReader(archive, std::string("pw")).test(), 2);
        EXPECT_EQ(neighbours(archive), Strings{});
    }
}

// Our writer salts its key: the header written again keeps the salt, or the key would not match.
TEST_F(EditSevenZip, RenameInASaltedEncryptedArchive)
{
    const fs::path src = tmp / "ours";
    fs::create_directories(src / "in");
    writeFile(src / "in/a.txt", "A");
    writeFile(src / "b.txt", compressibleText(100000, 9));
    const fs::path archive = tmp / "out" / "ours.7z";
    fs::create_directories(archive.parent_path());
    ArchiveWriter().create(archive, {src / "in", src / "b.txt"}, {ArchiveFormat::sevenZip, 6, std::string("pw")});

    EXPECT_TRUE(ArchiveEditor::canChange(archive));
    const auto packed = packedBytes(archive, "pw");
    // Both files share one block, so the rename below has to leave that whole block alone and
    // change only the header.
    ASSERT_EQ(packed.size(), 1u);

    EXPECT_EQ(failureKind([&] { apply(archive, {Change::rename("b.txt", "in/c.txt")}); }), Kind::needsPassword);
    apply(archive, {Change::rename("b.txt", "in/c.txt")}, withPassword("pw"));
    const auto after = packedBytes(archive, "pw");
    ASSERT_EQ(after.size(), 1u);
    // Compared by position, not by name, because the block may be recorded under the very member
    // that was renamed.
    EXPECT_EQ(after.begin()->second, packed.begin()->second) << "the folder was not copied";
    EXPECT_EQ(sevenZipNames(archive), std::nullopt) << "names readable without the password";
    EXPECT_EQ(sevenZipNames(archive, "pw"), (Strings{"in", "in/a.txt", "in/c.txt"}));
    sevenZipExtract(archive, tmp / "x", "pw");
    // The expected text is generated again instead of kept, which relies on compressibleText
    // giving the same result for the same arguments.
    EXPECT_EQ(readFile(tmp / "x/in/c.txt"), compressibleText(100000, 9));
}

// Deletes, renames and new folders on a 7z of many folders: the folders that stay keep their
// packed bytes (encrypted ones too, with no password asked).
TEST_F(EditSevenZip, WholeFoldersAreCopiedAsStored)
{
    for (const std::string password : {"", "pw"}) {
        SCOPED_TRACE(password);
        std::vector<std::pair<std::string, std::string>> files;
        // f0 to f14 go below "one" and f15 to f29 below "two". Sizes run from 3000 to 17500 bytes,
        // so blocks copied to the wrong place or under the wrong name would not match.
        for (int i = 0; i < 30; ++i)
            files.push_back({(i < 15 ? "one/f" : "two/f") + std::to_string(i) + ".txt", compressibleText(3000 + i * 500, i)});
        // An empty file has no packed stream, which is why 31 files give 30 blocks.
        files.push_back({"empty.txt", ""});
        const fs::path archive = make((password.empty() ? "plain" : "aes") + std::string("/many.7z"), files, "-ms=off " + passwordFlag(password));
        const auto before = packedBytes(archive, password);
        ASSERT_EQ(before.size(), 30u);

        // Changes build on each other in list order: "deux" exists for the new folder because the
        // rename comes first. No password is passed even in the encrypted round, since the names
        // are not encrypted and the blocks need no decoding.
        const auto summary = apply(archive, {Change::remove("one/f3.txt"), Change::rename("two", "deux"), Change::makeFolder("deux/new")});
        EXPECT_EQ(summary.removed, 1);
        const auto after = packedBytes(archive, password);
        ASSERT_EQ(after.size(), 29u);
        for (const auto &[name, bytes] : before) {
            if (name == "one/f3.txt")
                continue;
            // Drops the four characters of "two/", so "two/f20.txt" is looked up as
            // "deux/f20.txt"; members below "one" keep their names.
            const std::string now = name.starts_with("two/") ? "deux/" + name.substr(4) : name;
            ASSERT_TRUE(after.contains(now)) << now;
            EXPECT_EQ(after.at(now), bytes) << now;
        }
        if (!password.empty()) {
            EXPECT_NE(run("7zz t -bso0 -bse0 -p- " + quote(archive)), 0) << "data readable without the password";
        }
        sevenZipExtract(archive, tmp / ("x" + password), password);
        EXPECT_FALSE(fs::exists(tmp / ("x" + password) / "one/f3.txt"));
        EXPECT_EQ(readFile(tmp / ("x" + password) / "deux/f20.txt"), files[20].second);
        EXPECT_EQ(readFile(tmp / ("x" + password) / "one/f4.txt"), files[4].second);
        EXPECT_TRUE(fs::is_directory(tmp / ("x" + password) / "deux/new"));
        EXPECT_EQ(readFile(tmp / ("x" + password) / "empty.txt"), "");
        // 29 files with data plus the empty one; folders are not counted.
        EXPECT_EQ(ArchiveReader(archive, password.empty() ? std::nullopt : std::optional(password)).test(), 30);
        EXPECT_EQ(neighbours(archive), Strings{});

        // Nothing with data left: a header without streams.
        apply(archive, {Change::remove("one"), Change::remove("deux")});
        EXPECT_EQ(sevenZipNames(archive, password), Strings{"empty.txt"});
        // No password is given in either round: with all data gone there is nothing encrypted left
        // to ask about.
        EXPECT_EQ(run("7zz t -bso0 -bse0 " + quote(archive)), 0);
    }
}

// Two solid folders (one per extension): the one losing its middle member is encoded again
// with the others, the other is copied as stored.
TEST_F(EditSevenZip, SolidFolderLosesItsMiddleMember)
{
    const std::string first = randomBytes(300000, 2), last = compressibleText(400000, 3), other = randomBytes(50000, 6);
    // -ms=e starts a new solid block for each extension and -mqs=on sorts by type, giving one
    // block of .txt and one of .bin files.
    const fs::path archive = make("solid.7z", {{"a.txt", compressibleText(1000, 7)}, {"b.txt", randomBytes(100000, 4)}, {"c.txt", last},
                                               {"x.bin", first}, {"y.bin", other}},
                                  "-ms=e -mqs=on");
    ::chmod(archive.c_str(), 0640);
    const auto before = packedBytes(archive);
    ASSERT_EQ(before.size(), 2u);
    // A block is recorded under one of its members, so the .bin block is found by extension
    // instead of assuming that it is x.bin or y.bin.
    const std::string untouched = before.begin()->first.ends_with(".bin") ? before.begin()->first : before.rbegin()->first;

    apply(archive, {Change::remove("b.txt")});
    EXPECT_EQ(sevenZipNames(archive), (Strings{"a.txt", "c.txt", "x.bin", "y.bin"}));
    const auto after = packedBytes(archive);
    ASSERT_TRUE(after.contains(untouched));
    EXPECT_EQ(after.at(untouched), before.at(untouched));
    sevenZipExtract(archive, tmp / "x");
    // The removed 100000 bytes lay between these two members in the unpacked block, so c.txt only
    // comes out right if the editor skipped exactly that stretch while encoding again.
    EXPECT_EQ(readFile(tmp / "x/a.txt"), compressibleText(1000, 7));
    EXPECT_EQ(readFile(tmp / "x/c.txt"), last);
    EXPECT_EQ(readFile(tmp / "x/x.bin"), first);
    EXPECT_EQ(readFile(tmp / "x/y.bin"), other);
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // The mode was set to 0640 before the edit and has to survive the rewrite; the mask drops the
    // file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(neighbours(archive), Strings{});
}

TEST_F(EditSevenZip, RenameMakeFolderAndCollisions)
{
    const fs::path archive = make("plain.7z", {{"docs/a.txt", "A"}, {"docs/sub/b.txt", "B"}, {"c.txt", "C"}}, "-ms=off");
    const fs::path added = tmp / "new" / "c.txt";
    fs::create_directories(added.parent_path());
    writeFile(added, "new C");

    // The order matters: "papers" must exist before anything is put below it, and c.txt has to
    // move away before a new c.txt is added, otherwise the two would collide.
    const auto summary = apply(archive, {Change::rename("docs", "papers"), Change::makeFolder("papers/empty"),
                                         Change::rename("c.txt", "papers/sub/c.txt"), Change::add({added})});
    // The made folder counts as added, along with the file.
    EXPECT_EQ(summary.added, 2);
    // Four entries come from "docs": the folder, a.txt, sub and sub/b.txt; c.txt makes five.
    EXPECT_EQ(summary.renamed, 5); // the folder, everything below it, and c.txt
    EXPECT_EQ(sevenZipNames(archive), (Strings{"c.txt", "papers", "papers/a.txt", "papers/empty", "papers/sub", "papers/sub/b.txt",
                                               "papers/sub/c.txt"}));
    sevenZipExtract(archive, tmp / "x");
    EXPECT_EQ(readFile(tmp / "x/papers/sub/c.txt"), "C");
    EXPECT_EQ(readFile(tmp / "x/papers/sub/b.txt"), "B");
    EXPECT_EQ(readFile(tmp / "x/c.txt"), "new C");
    EXPECT_TRUE(fs::is_directory(tmp / "x/papers/empty"));

    // Keep both, then skip, on the name now taken.
    writeFile(added, "third C");
    apply(archive, {Change::add({added})}, {Collision::keepBoth, std::nullopt, 6});
    // The file on disk holds "third C" in both attempts, so c.txt still reading "new C" below
    // shows that neither one replaced it.
    EXPECT_EQ(apply(archive, {Change::add({added})}, {Collision::skip, std::nullopt, 6}).skipped, 1);
    sevenZipExtract(archive, tmp / "y");
    EXPECT_EQ(readFile(tmp / "y/c.txt"), "new C");
    EXPECT_EQ(readFile(tmp / "y/c (2).txt"), "third C");
}

TEST_F(EditSevenZip, AddIntoAnEncryptedArchiveTakesItsPassword)
{
    const fs::path archive = make("locked.7z", {{"old.txt", "old"}}, "-ppw");
    const fs::path added = tmp / "new" / "fresh.txt";
    fs::create_directories(added.parent_path());
    writeFile(added, "fresh");
    const std::string before = readFile(archive);
    const std::string oldPacked = packedBytes(archive, "pw").at("old.txt");

    // Unlike a delete or rename of separately packed files, adding needs the password even though
    // the names are readable, because the new data must be encrypted with it. A wrong one has to
    // be refused before writing, or the archive would end up with members under two passwords.
    EXPECT_EQ(failureKind([&] { apply(archive, {Change::add({added}, "in")}); }), Kind::needsPassword);
    EXPECT_EQ(failureKind([&] { apply(archive, {Change::add({added}, "in")}, withPassword("nope")); }), Kind::wrongPassword);
    EXPECT_EQ(readFile(archive), before);

    apply(archive, {Change::add({added}, "in")}, withPassword("pw"));
    EXPECT_EQ(packedBytes(archive, "pw").at("old.txt"), oldPacked);
    EXPECT_NE(run("7zz t -bso0 -bse0 -p- " + quote(archive)), 0) << "data readable without the password";
    // One password has to open both the copied member and the new one.
    sevenZipExtract(archive, tmp / "x", "pw");
    EXPECT_EQ(readFile(tmp / "x/in/fresh.txt"), "fresh");
    EXPECT_EQ(readFile(tmp / "x/old.txt"), "old");
}

// A bad change, a stop and a damaged archive: the original stays as it was, nothing beside it.
TEST_F(EditSevenZip, FailuresLeaveTheOriginal)
{
    const fs::path archive = make("keep.7z", {{"a.bin", randomBytes(3 << 20, 5)}, {"b.txt", "b"}}, "-mx=1");
    const std::string before = readFile(archive);

    EXPECT_EQ(failureKind([&] { apply(archive, {Change::remove("missing.txt")}); }), Kind::writeFailed);
    EXPECT_EQ(failureKind([&] { apply(archive, {Change::rename("b.txt", "../b.txt")}); }), Kind::unsafeEntry);
    int calls = 0;
    EXPECT_EQ(failureKind([&] {
                  // The callback returns true on the first call and false on the second, so the
                  // edit is stopped after it has begun; this needs at least two progress reports.
                  ArchiveEditor().apply(archive, {Change::remove("b.txt")}, {}, [&](const ArchiveEditor::Progress &) { return ++calls < 2; });
              }),
              Kind::cancelled);
    EXPECT_EQ(readFile(archive), before);
    EXPECT_EQ(neighbours(archive), Strings{});

    // Cut short: the members past the cut cannot be kept.
    const fs::path cut = tmp / "out" / "cut.7z";
    // Takes 100 bytes out of the middle and joins the rest: of 1000 bytes, 0 to 499 and 600 to 999
    // would stay. Both ends of the file remain, but what follows the gap is no longer where the
    // start header says.
    writeFile(cut, before.substr(0, before.size() / 2) + before.substr(before.size() / 2 + 100));
    // nullopt would mean that the edit succeeded; which kind of failure is reported is left open.
    EXPECT_NE(failureKind([&] { apply(cut, {Change::remove("b.txt")}); }), std::nullopt);
    EXPECT_EQ(readFile(cut).size(), before.size() - 100);
}

} // namespace

TEST_F(EditSevenZip, NamesSevenZipStoredAsBytesSurviveEveryEdit)
{
    // 7zz keeps a name that is not UTF-8 (GBK here) as U+EF00 + byte; extraction writes the bytes.
    const std::string gbk = "\xd6\xd0\xce\xc4.txt";
    for (const std::string change : {"add", "remove"}) {
        SCOPED_TRACE(change);
        const fs::path archive = make(change + ".7z", {{gbk, "legacy"}, {"a.txt", compressibleText(1000, 1)}, {"b.txt", "bee"}}, "-ms=on");
        writeFile(tmp / "new.txt", "new");
        // A removal from the solid folder packs the members it keeps again, from disk.
        apply(archive, {change == "add" ? Change::add({tmp / "new.txt"}) : Change::remove("b.txt")});
        const fs::path out = tmp / ("x-" + change);
        sevenZipExtract(archive, out);
        EXPECT_EQ(readFile(out / gbk), "legacy");
        EXPECT_EQ(readFile(out / "a.txt"), compressibleText(1000, 1));
        // One condition serves both files: after the add, new.txt is there and b.txt untouched;
        // after the removal, new.txt was never added and b.txt is gone.
        EXPECT_EQ(fs::exists(out / "new.txt"), change == "add");
        EXPECT_EQ(fs::exists(out / "b.txt"), change == "add");
    }
}
