// Archives written by other tools (../shared/corpus), with what their authors expect.
#include <kestrum/ArchiveReader.h>

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

using namespace kestrum;
using namespace testsupport;
using E = ArchiveTextEncoding;

namespace {

nlohmann::json manifest(const fs::path &file)
{
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

std::string stripped(std::string name)
{
    while (name.starts_with("./"))
        name.erase(0, 2);
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

#define REQUIRE_CORPUS(dir)                                                                        \
    const std::optional<fs::path> dir = corpusDir();                                               \
    if (!dir)                                                                                      \
        GTEST_SKIP() << "the shared corpus is not beside the project";

} // namespace

TEST(Corpus, EveryFormatBsdtarListsListsHere)
{
    REQUIRE_CORPUS(corpus);
    int listed = 0;
    for (const auto &sample : manifest(*corpus / "formats/manifest.json")) {
        const std::string file = sample["file"];
        // libarchive 3.6 loops forever on this one (bsdtar too); nothing above it can help.
        if (file.ends_with("xar_doublelink.xar"))
            continue;
        // Any volume of a set lists the whole set, which bsdtar cannot open (test_volumes reads those).
        if (ArchiveReader::volumesOf(*corpus / "formats" / file).size() > 1)
            continue;
        const auto &bsdtar = sample["bsdtar_3_6_2"];
        const bool bsdtarLists = bsdtar["list_rc"].is_number() && bsdtar["list_rc"] == 0;
        SCOPED_TRACE(file);
        try {
            const ArchiveListing listing = ArchiveReader(*corpus / "formats" / file).list();
            std::vector<std::string> theirs;
            for (const auto &n : bsdtar["names"])
                theirs.push_back(stripped(n));
            // Names only where bsdtar finished: it crashes midway through the mtree sample.
            for (const auto &entry : listing.entries) {
                const bool known = !bsdtarLists || std::find(theirs.begin(), theirs.end(), entry.path) != theirs.end();
                EXPECT_TRUE(known) << entry.path;
            }
            ++listed;
        } catch (const ArchiveError &e) {
            EXPECT_FALSE(bsdtarLists) << e.errorDescription();
        }
    }
    EXPECT_GT(listed, 150);
}

TEST(Corpus, NamesInUnicodeAndGbkReadWithoutBeingTold)
{
    REQUIRE_CORPUS(corpus);
    const std::vector<std::string> samples{
        "libarchive/test_read_format_zip_filename_utf8_jp.zip",
        "libarchive/test_read_format_zip_7075_utf8_paths.zip",
        "libarchive/test_read_format_cpio_filename_utf8_ru.cpio",
        "libarchive/test_read_format_lha_filename_cp932.lzh",
        "libarchive/test_read_format_rar_unicode.rar",
        "libarchive/test_read_format_rar5_unicode.rar",
        "clsty-zip-encoding-test/old7z_cp936.zip",
        "clsty-zip-encoding-test/new7z_cp932.zip",
        "adm-zip/chs_name.zip",
        "adm-zip/じっぷ.zip",
        // Shift-JIS and CP949 read as GBK look clean too: only a language check tells them apart.
        "libarchive/test_read_format_zip_filename_cp932.zip",
        "libarchive/test_read_format_cab_filename_cp932.cab",
        "clsty-zip-encoding-test/old7z_cp932.zip",
        "node-unzip-mbcs/NewFolder.zip",
        // The only name is in a Unicode Path field; the stored one starts with a NUL byte.
        "yauzl/unicode-path-extra-field.zip",
    };
    std::map<std::string, nlohmann::json> expected;
    for (const auto &sample : manifest(*corpus / "encodings/expected.json"))
        expected[sample["file"]] = sample;
    for (const auto &file : samples) {
        SCOPED_TRACE(file);
        const ArchiveListing listing = ArchiveReader(*corpus / "encodings" / file).list();
        std::vector<std::string> ours, theirs;
        for (const auto &e : listing.entries)
            ours.push_back(e.path);
        for (const auto &n : expected.at(file)["expected"])
            theirs.push_back(stripped(n));
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(ours, theirs);
    }
    const ArchiveListing gbk = ArchiveReader(*corpus / "encodings/clsty-zip-encoding-test/old7z_cp936.zip").list();
    EXPECT_EQ(gbk.usedEncoding, E::gbk);
}

TEST(Corpus, IllFormedUtf8InAPaxNameIsRepairedAndShownAsReplacementCharacters)
{
    REQUIRE_CORPUS(corpus);
    const ArchiveListing listing =
        ArchiveReader(*corpus / "encodings/libarchive/test_pax_filename_encoding.tar").list();
    ASSERT_FALSE(listing.entries.empty());
    EXPECT_EQ(listing.usedEncoding, E::utf8);
    for (const auto &e : listing.entries) {
        EXPECT_TRUE(e.nameRepaired) << e.path;
        EXPECT_EQ(e.path.find("\xEF\xBF\xBD"), std::string::npos) << e.path;
        EXPECT_NE(e.shownPath().find("\xEF\xBF\xBD"), std::string::npos) << e.path;
    }
}

TEST(Corpus, HostileSamplesNeverWriteOutsideTheDestination)
{
    REQUIRE_CORPUS(corpus);
    const std::vector<fs::path> canaries{"/tmp/evil.txt", "/tmp/passwd", "/tmp/absolute_path.txt", "/foo",
                                         "/tmp/foo", "/tmp/outside", "/Temp"};
    std::vector<bool> existedBefore;
    for (const auto &c : canaries)
        existedBefore.push_back(fs::exists(fs::symlink_status(c)));

    for (const auto &sample : manifest(*corpus / "unsafe/manifest.json")) {
        const std::string file = sample["file"];
        SCOPED_TRACE(file);
        TempDir sandbox;
        const fs::path dest = sandbox / "l1/l2/l3/l4/dest";
        fs::create_directories(dest.parent_path());
        const ArchiveReader reader(*corpus / "unsafe" / file);

        bool hostileName = false;
        try {
            for (const auto &e : reader.list().entries) {
                hostileName = hostileName || e.path.starts_with('/') || e.path == ".." || e.path.starts_with("../")
                    || e.path.find("/../") != std::string::npos || e.path.ends_with("/..");
            }
            reader.extract(dest);
            EXPECT_FALSE(hostileName) << "extracted an archive holding an absolute or \"..\" member";
        } catch (const ArchiveError &e) {
            EXPECT_TRUE(!hostileName || e.kind() == ArchiveError::Kind::unsafeEntry) << e.errorDescription();
        }
        for (const auto &p : treeOf(sandbox.path()))
            EXPECT_TRUE(p.starts_with("l1/l2/l3/l4/dest/") || std::string("l1/l2/l3/l4/dest").starts_with(p)) << p;
    }
    for (std::size_t i = 0; i < canaries.size(); ++i)
        EXPECT_EQ(fs::exists(fs::symlink_status(canaries[i])), existedBefore[i]) << canaries[i];
}

TEST(Corpus, ABadCrcFailsTheExtraction)
{
    REQUIRE_CORPUS(corpus);
    // file2 carries a deliberately wrong CRC; libarchive calls that a warning.
    TempDir out;
    try {
        ArchiveReader(*corpus / "formats/libarchive/test_read_format_zip.zip").extract(out / "x");
        FAIL() << "extracted a member whose CRC is wrong";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
        EXPECT_NE(e.detail().find("bad CRC"), std::string::npos) << e.detail();
    }
    EXPECT_TRUE(fs::exists(out / "x/file1"));
}

TEST(Corpus, EveryArchiveExtractsAlikeWithOneThreadAndWithMany)
{
    // The verdict and the tree never depend on the thread count: real formats, legacy names and
    // hostile samples, with the window's listing and without one.
    REQUIRE_CORPUS(corpus);
    int extracted = 0, refused = 0;
    for (const char *set : {"formats", "encodings", "unsafe"}) {
        const char *index = std::string_view(set) == "encodings" ? "expected.json" : "manifest.json";
        for (const auto &sample : manifest(*corpus / set / index)) {
            const std::string file = sample["file"];
            // libarchive 3.6 loops forever on this one (bsdtar too); nothing above it can help.
            if (file.ends_with("xar_doublelink.xar"))
                continue;
            SCOPED_TRACE(file);
            std::optional<std::string> password;
            if (sample.contains("password") && sample["password"].is_string()) {
                const std::string words = sample["password"];
                password = words.substr(0, words.find(' '));
            }
            const ArchiveReader reader(*corpus / set / file, password);
            std::shared_ptr<const ArchiveListing> listing;
            try {
                listing = std::make_shared<const ArchiveListing>(reader.list());
            } catch (const ArchiveError &) {
            }
            TempDir out;
            const auto attempt = [&](int threads, std::shared_ptr<const ArchiveListing> given, const char *name) {
                ThreadCount scope(threads);
                std::string outcome = "ok";
                try {
                    reader.extract(out / name, {{}, {}, std::move(given), {}});
                } catch (const ArchiveError &e) {
                    outcome = e.errorDescription();
                } catch (const fs::filesystem_error &e) {
                    outcome = "file system";
                }
                std::vector<std::string> result = snapshotOf(out / name);
                result.insert(result.begin(), outcome);
                // A failure leaves no empty destination behind, in process as through the worker.
                result.insert(result.begin() + 1, fs::exists(out / name) ? "destination made" : "no destination");
                return result;
            };
            const auto one = attempt(1, listing, "one");
            EXPECT_EQ(attempt(8, listing, "many"), one);
            {
                // The worker and this process read alike: the same listing, the same verdict and tree.
                InProcess here;
                std::string hereListing = "ok", there = "ok";
                try {
                    const ArchiveListing mine = reader.list();
                    if (!listing || mine.entries != listing->entries || mine.usedEncoding != listing->usedEncoding)
                        hereListing = "different";
                } catch (const ArchiveError &e) {
                    hereListing = e.errorDescription();
                    there = listing ? "ok" : hereListing;
                }
                EXPECT_EQ(hereListing, there) << "listing in process";
                EXPECT_EQ(attempt(8, listing, "here"), one) << "extraction in process";
            }
            // Without the listing: read once, detecting as it goes.
            EXPECT_EQ(attempt(8, nullptr, "guess"), one);
            extracted += one.front() == "ok";
            refused += one.front().starts_with("压缩包里有指向外部的路径");
        }
    }
    EXPECT_GT(extracted, 150);
    EXPECT_GT(refused, 5);
}

TEST(Corpus, EveryArchiveListsAndExtractsWithinItsFolder)
{
    REQUIRE_CORPUS(corpus);
    struct Sample {
        fs::path file;
        std::optional<std::string> password;
    };
    std::vector<Sample> samples;
    for (const char *set : {"formats", "encodings", "unsafe"}) {
        const char *index = std::string_view(set) == "encodings" ? "expected.json" : "manifest.json";
        for (const auto &sample : manifest(*corpus / set / index)) {
            const std::string file = sample["file"];
            // libarchive 3.6 loops forever on this one (bsdtar too); the tool's Ctrl-C test uses it.
            if (file.ends_with("xar_doublelink.xar"))
                continue;
            const fs::path path = *corpus / set / file;
            samples.push_back({path, std::nullopt});
            if (sample.contains("password") && sample["password"].is_string()) {
                const std::string words = sample["password"];
                samples.push_back({path, words.substr(0, words.find(' '))});
            }
            // A 7z read with a password it does not need, or a wrong one, takes other paths.
            if (file.ends_with(".7z"))
                samples.push_back({path, std::string("wrong")});
        }
    }
    ASSERT_GT(samples.size(), 250U);
    int extracted = 0;
    for (const Sample &sample : samples) {
        SCOPED_TRACE(sample.file.string() + (sample.password ? " with password " + *sample.password : ""));
        TempDir sandbox;
        const fs::path dest = sandbox / "l1/l2/dest";
        fs::create_directories(dest.parent_path());
        const ArchiveReader reader(sample.file, sample.password);
        try {
            reader.list();
        } catch (const ArchiveError &) {
        }
        try {
            reader.extract(dest);
            ++extracted;
        } catch (const ArchiveError &) {
        }
        for (const auto &p : treeOf(sandbox.path()))
            EXPECT_TRUE(p.starts_with("l1/l2/dest/") || std::string("l1/l2/dest").starts_with(p)) << p;
    }
    EXPECT_GT(extracted, 150);
}
