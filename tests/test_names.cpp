// Names in legacy encodings: detection from one read of the headers.
#include <kestrum/ArchiveReader.h>

#include "TestSupport.h"
#include "names/Decoder.h"
#include "names/KoreanSyllables.h"
#include "names/RawBytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iconv.h>
#include <iostream>
#include <map>
#include <sstream>
#include <tuple>

using namespace kestrum;
using namespace testsupport;
using E = ArchiveTextEncoding;

namespace {

struct NameRow {
    std::string charset;
    std::vector<std::string> paths;
};

// tests/data/realistic-names.txt: "CHARSET<TAB>path | path | …".
std::vector<NameRow> realisticNames()
{
    std::ifstream in(fs::path(VARNEL_TEST_DATA) / "realistic-names.txt");
    std::vector<NameRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with('#'))
            continue;
        const std::size_t tab = line.find('\t');
        NameRow row{line.substr(0, tab), {}};
        std::string rest = line.substr(tab + 1);
        for (std::size_t at = 0;;) {
            const std::size_t bar = rest.find(" | ", at);
            row.paths.push_back(rest.substr(at, bar - at));
            if (bar == std::string::npos)
                break;
            at = bar + 3;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

E encodingOf(const std::string &charset)
{
    for (E e : E::allCases())
        if (e.charsetName() == charset)
            return e;
    ADD_FAILURE() << charset;
    return E::utf8;
}

std::vector<Member> membersOf(const std::vector<std::string> &paths)
{
    std::vector<Member> members;
    for (const auto &p : paths)
        members.push_back(p.ends_with('/') ? dir(p) : file(p));
    return members;
}

std::vector<std::string> sortedPaths(const ArchiveListing &listing)
{
    std::vector<std::string> paths;
    for (const auto &e : listing.entries)
        paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> shaped(std::vector<std::string> paths)
{
    for (auto &p : paths)
        while (p.ends_with('/'))
            p.pop_back();
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Bytes this process has read through read(2) and its kin so far.
long long bytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// `utf8` in `charset`, or none where it has no such characters.
std::optional<std::string> encoded(const std::string &utf8, const char *charset)
{
    iconv_t cd = iconv_open(charset, "UTF-8");
    std::string out(utf8.size() * 2 + 8, '\0');
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size(), outLeft = out.size();
    char *at = out.data();
    const bool ok = iconv(cd, &in, &inLeft, &at, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

class Names : public ::testing::Test {
protected:
    TempDir tmp;
};

} // namespace

TEST_F(Names, EverydayLegacyNamesReadRightInZipAndUstar)
{
    // Zip without the UTF-8 flag and ustar: the stored bytes are all there is to go on.
    std::map<std::string, std::pair<int, int>> tally; // charset → right, all
    int n = 0;
    for (const NameRow &row : realisticNames()) {
        for (const std::string format : {"zip", "ustar"}) {
            const fs::path archive = tmp / (std::to_string(n++) + "." + format);
            writeArchive(archive, format, membersOf(row.paths), format + ":hdrcharset=" + row.charset);
            const ArchiveListing listing = ArchiveReader(archive).list();
            const bool right = sortedPaths(listing) == shaped(row.paths) && listing.usedEncoding == encodingOf(row.charset);
            EXPECT_TRUE(right) << format << " " << row.charset << " " << row.paths[0] << " read as "
                               << listing.usedEncoding->rawValue() << ": " << listing.entries.at(0).path;
            auto &[good, all] = tally[row.charset + " " + format];
            good += right;
            ++all;
        }
    }
    for (const auto &[what, counts] : tally)
        std::cout << what << ": " << counts.first << "/" << counts.second << "\n";
}

TEST_F(Names, AutoListingIsThePassOfItsEncoding)
{
    // Whatever detection read in memory must be what libarchive gives under the chosen
    // hdrcharset: extraction reads the archive again with that option.
    std::vector<fs::path> archives;
    int n = 0;
    for (const NameRow &row : realisticNames()) {
        if (n % 5 == 0) {
            archives.push_back(tmp / (std::to_string(n) + ".zip"));
            writeArchive(archives.back(), "zip", membersOf(row.paths), "zip:hdrcharset=" + row.charset);
        }
        ++n;
    }
    // Mixed: UTF-8-flagged and legacy members in one zip, as 7-Zip writes them.
    archives.push_back(tmp / "flagged.zip");
    writeArchive(archives.back(), "zip", {file("Café ★.txt"), file("会议记录.txt")});
    if (const auto corpus = corpusDir()) {
        for (const auto &entry : fs::recursive_directory_iterator(*corpus / "encodings"))
            if (entry.is_regular_file() && entry.path().extension() != ".json" && entry.path().extension() != ".md")
                archives.push_back(entry.path());
    }
    for (const fs::path &archive : archives) {
        SCOPED_TRACE(archive.string());
        const ArchiveListing automatic = ArchiveReader(archive).list();
        const ArchiveListing forced = ArchiveReader(archive).list(*automatic.usedEncoding);
        EXPECT_EQ(automatic.entries, forced.entries);
        EXPECT_EQ(automatic.formatName, forced.formatName);
    }
}

TEST_F(Names, ManyNamesFollowTheRuleWhereverAReadingFails)
{
    // Detection works while the headers come in: the evidence once 256 legacy names are in, then
    // the leading reading name by name. A late name the leader cannot read hands the choice on,
    // as judging every name at the end would.
    const auto many = [](const std::string &stem, const char *charset) {
        std::vector<std::string> names;
        for (int k = 0; k < 300; ++k) {
            const std::string name = stem + std::to_string(k) + ".txt";
            names.push_back(charset ? *encoded(name, charset) : name);
        }
        return names;
    };
    std::vector<std::string> spoiled = many("工作报告", "CP936");
    spoiled.insert(spoiled.begin() + 270, "\xa4\x40.txt"); // 一 in Big5, no GBK at all
    std::vector<std::string> utf8First = many("图片", nullptr);
    utf8First.push_back(*encoded("工作报告.txt", "CP936"));
    const struct {
        const char *what;
        std::vector<std::string> names;
        E expected;
    } rows[] = {
        {"GBK", many("工作报告", "CP936"), E::gbk},
        {"GBK with a Big5 name after the evidence", spoiled, E::big5},
        {"UTF-8 names, then a GBK one", utf8First, E::gbk},
        {"CP949", many("업무 보고서", "CP949"), E::cp949},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<Member> members;
        for (const std::string &name : row.names) {
            Member m = file(name);
            m.rawPath = true;
            members.push_back(m);
        }
        const fs::path archive = tmp / "many.tar";
        writeArchive(archive, "ustar", members);
        const ArchiveListing automatic = ArchiveReader(archive).list();
        EXPECT_EQ(automatic.usedEncoding, row.expected);
        EXPECT_EQ(automatic.entries.size(), row.names.size());
        EXPECT_EQ(automatic.entries, ArchiveReader(archive).list(row.expected).entries);
    }
}

TEST_F(Names, DecoderMatchesLibarchivesHdrcharset)
{
    // Each realistic name's bytes in every charset, plus bytes no table maps, read by libarchive
    // under each candidate and by the decoder: same text, and unreadable for both alike.
    std::vector<std::string> stored;
    for (const NameRow &row : realisticNames()) {
        const std::string name = shaped({row.paths.back()}).front();
        for (const char *charset : {"CP936", "CP950", "CP932", "CP949"})
            if (std::optional<std::string> bytes = encoded(name, charset))
                stored.push_back(*bytes);
    }
    stored.push_back("\xff\xfe.txt");
    stored.push_back("\x81\x20\xa1.txt");
    stored.push_back("e\xcc\x81.txt"); // decomposed é: libarchive composes UTF-8 names
    std::vector<Member> members;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        Member m = file(std::to_string(i) + "/" + stored[i]);
        m.rawPath = true;
        members.push_back(m);
    }
    const fs::path archive = tmp / "raw.tar";
    writeArchive(archive, "ustar", members);
    for (E candidate : E::allCases()) {
        SCOPED_TRACE(std::string(candidate.rawValue()));
        // What libarchive read, and the names it could not read, repaired from their bytes.
        std::map<std::string, std::string> byLibarchive, repaired;
        for (const auto &e : ArchiveReader(archive).list(candidate).entries)
            (e.nameRepaired ? repaired : byLibarchive)[e.path.substr(0, e.path.find('/'))] = e.path.substr(e.path.find('/') + 1);
        detail::names::Decoder decoder(candidate);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const std::optional<std::string> ours = decoder.decode(stored[i]);
            const auto theirs = byLibarchive.find(std::to_string(i));
            ASSERT_EQ(ours.has_value(), theirs != byLibarchive.end()) << i;
            if (ours)
                EXPECT_EQ(*ours, theirs->second) << i;
            else
                EXPECT_EQ(decoder.repair(stored[i]), repaired[std::to_string(i)]) << i;
        }
    }
}

TEST_F(Names, LegacyNamesCostOneRead)
{
    InProcess inProcess; // counts this process's reads
    // Detection used to read the whole stream once per candidate tried (CP949: five times).
    std::string noise(4 << 20, '\0');
    std::uint32_t x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    for (const auto &[charset, name] : std::vector<std::pair<std::string, std::string>>{
             {"CP936", "工作报告.docx"}, {"CP949", "업무 보고서.docx"}}) {
        SCOPED_TRACE(charset);
        const fs::path archive = tmp / (charset + ".tar.gz");
        writeArchive(archive, "ustar", {file(name, noise)}, "ustar:hdrcharset=" + charset, {}, "gzip");
        // Once first: whatever a first use loads is no reading of the archive.
        ArchiveReader(archive).list();
        const long long before = bytesRead();
        const ArchiveListing listing = ArchiveReader(archive).list();
        const long long read = bytesRead() - before;
        EXPECT_EQ(listing.usedEncoding, encodingOf(charset));
        EXPECT_LT(read, static_cast<long long>(fs::file_size(archive)) * 3 / 2);
    }
}

TEST_F(Names, AFreshProcessListsLegacyNamesReadingOnlyTheArchive)
{
    // Whatever detection consults (Korean syllable frequencies, ICU's word break) is compiled in
    // or mapped, so the first listing of a process reads the archive and nothing else: reading
    // hunspell-ko's 2.8 MB word list cost every Korean listing 15 ms. A fresh process each, as
    // a first use would otherwise hide behind an earlier test's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InProcess inProcess; // counts this process's reads
    for (const auto &[charset, names] :
         {std::pair<std::string, std::vector<std::string>>{"CP949", {"업무 보고서.docx", "회의록/한국어 자료.txt"}},
          {"CP936", {"测数配具.c", "工作报告.docx"}}}) {
        SCOPED_TRACE(charset);
        const fs::path archive = tmp / (charset + ".tar");
        std::vector<Member> members;
        for (const std::string &name : names)
            members.push_back(file(name));
        writeArchive(archive, "ustar", members, "ustar:hdrcharset=" + charset);
        const auto allowed = static_cast<long long>(fs::file_size(archive)) + (64 << 10);
        EXPECT_EXIT(
            {
                const long long before = bytesRead();
                const bool right = ArchiveReader(archive).list().usedEncoding == encodingOf(charset);
                std::exit(!right ? 2 : bytesRead() - before > allowed ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(KoreanSyllables, CommonSyllablesAreTheDictionarysOwn)
{
    // The first and last syllables and bits inside one byte pin the table's order; characters
    // outside U+AC00..U+D7A3 (compatibility jamo, Han, the neighbours) are never syllables.
    for (const auto &[c, common] : std::vector<std::pair<char32_t, bool>>{
             {U'가', true}, {U'갂', false}, {U'힣', false}, {U'업', true}, {U'무', true}, {U'보', true},
             {U'국', true}, {U'이', true}, {U'쀍', false}, {U'뷁', false}, {U'똠', false},
             {U'\uABFF', false}, {U'\uD7A4', false}, {U'ㄱ', false}, {U'中', false}, {U'a', false}}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(detail::names::isCommonHangul(c), common);
    }
}

TEST(Decoder, DecodedNamesKeepNoSpareRoom)
{
    // A listing keeps every decoded name: one converted into a string sized for the worst case
    // (four bytes out per byte in) would keep that room too.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "中文";
    const std::optional<std::string> decoded = detail::names::Decoder(E::gbk).decode(*encoded(text, "CP936"));
    ASSERT_EQ(decoded, text);
    EXPECT_LT(decoded->capacity(), decoded->size() + 32);
}

TEST_F(Names, ListingAnswersCancelInsideAHugeMember)
{
    InProcess inProcess; // every progress call counts here
    const fs::path archive = tmp / "big.tar.gz";
    writeArchive(archive, "ustar", {file("a.txt", "a"), file("zeros.bin", std::string(256 << 20, '\0')), file("z.txt")},
                 "gzip:compression-level=1", {}, "gzip");
    for (const std::optional<E> encoding : {std::optional<E>(), std::optional<E>(E::gbk)}) {
        std::vector<ArchiveReader::Progress> calls;
        try {
            ArchiveReader(archive).list(encoding, [&](const ArchiveReader::Progress &p) {
                calls.push_back(p);
                return calls.size() < 3; // the header, the big one's header, then a tick inside it
            });
            FAIL() << "listing was not cancelled";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::cancelled);
        }
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1].currentPath, "zeros.bin");
        EXPECT_EQ(calls[2].completedFiles, 2);
        EXPECT_LT(calls[2].completedBytes, calls[2].totalBytes);
        EXPECT_EQ(calls[2].totalBytes, static_cast<std::int64_t>(fs::file_size(archive)));
    }
    // Without a stop, the same handler sees every member and the listing completes.
    int headers = 0;
    const ArchiveListing listing = ArchiveReader(archive).list(std::nullopt, [&](const ArchiveReader::Progress &p) {
        headers = static_cast<int>(p.completedFiles);
        return true;
    });
    EXPECT_EQ(headers, 3);
    EXPECT_EQ(listing.entries.size(), 3u);
}

TEST_F(Names, AForcedEncodingRepairsAndCountsTheNamesItCannotRead)
{
    const fs::path zip = tmp / "gbk.zip";
    writeArchive(zip, "zip", {file("工作报告.docx"), file("会议记录.txt"), file("plain.txt")}, "zip:hdrcharset=CP936");
    const ArchiveListing forced = ArchiveReader(zip).list(E::utf8);
    EXPECT_EQ(sortedPaths(forced), (std::vector<std::string>{"%B9%A4%D7%F7%B1%A8%B8%E6.docx", "%BB%E1%D2%E9%BC%C7\xC2\xBC.txt", "plain.txt"}));
    EXPECT_EQ(forced.unreadableNames, 2u);
    EXPECT_EQ(ArchiveReader(zip).list().unreadableNames, 0u);

    // cpio names are decoded after libarchive hands them over as stored: one that does not
    // convert is repaired and counted, never listed as raw bytes.
    const fs::path cpio = tmp / "gbk.cpio";
    writeArchive(cpio, "newc", {file("工作报告.docx"), file("plain.txt")}, "cpio:hdrcharset=CP936");
    const ArchiveListing forcedCpio = ArchiveReader(cpio).list(E::utf8);
    EXPECT_EQ(sortedPaths(forcedCpio), (std::vector<std::string>{"%B9%A4%D7%F7%B1%A8%B8%E6.docx", "plain.txt"}));
    EXPECT_EQ(forcedCpio.unreadableNames, 1u);
    EXPECT_EQ(sortedPaths(ArchiveReader(cpio).list()), (std::vector<std::string>{"plain.txt", "工作报告.docx"}));
}

// Bytes that do not decode become "%XX", and so does every "%" and control character, so the
// repaired text tells every two names apart and shows U+FFFD only where bytes were lost.
TEST(Repair, KeepsWhatDecodesAndEscapesTheRest)
{
    const struct {
        E encoding;
        std::string bytes, repaired, shown;
    } rows[] = {
        {E::utf8, "\xff.txt", "%FF.txt", "\uFFFD.txt"},
        {E::utf8, "\xfe.txt", "%FE.txt", "\uFFFD.txt"},
        {E::utf8, "100%\xff", "100%25%FF", "100%\uFFFD"},
        {E::utf8, "中\xe4\xb8", "中%E4%B8", "中\uFFFD\uFFFD"},
        {E::utf8, "a\x01\xff", "a%01%FF", "a\uFFFD\uFFFD"},
        {E::gbk, "\xd6\xd0\xff\xce\xc4", "中%FF文", "中\uFFFD文"},
        {E::gbk, "..\xff/x", "..%FF/x", "..\uFFFD/x"},
        {E::shiftJIS, "\x82\xa0\xb1\xfd", "あｱ%FD", "あｱ\uFFFD"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.bytes);
        detail::names::Decoder decoder(row.encoding);
        EXPECT_EQ(decoder.repair(row.bytes), row.repaired);
        ArchiveEntry entry;
        entry.path = row.repaired;
        entry.nameRepaired = true;
        EXPECT_EQ(entry.shownPath(), row.shown);
    }
}

// 7z names hold UTF-16 only: bytes outside well-formed UTF-8 go as U+EF00 + byte, and come back
// as bytes only where that escape is the one a writer makes, so no two names meet on disk.
TEST(RawBytes, EscapeAndBackNeverMerge)
{
    using detail::names::escapeRawBytes;
    using detail::names::rawBytesOf;
    const struct {
        std::string bytes, escaped;
    } rows[] = {
        {"plain/é.txt", "plain/é.txt"},
        {"\xff.txt", "\xee\xbf\xbf.txt"},
        {"\xd6\xd0\xce\xc4", "\xee\xbf\x96\xee\xbf\x90\xee\xbf\x8e\xee\xbf\x84"},
        {"\xe4\xb8/x", "\xee\xbf\xa4\xee\xbe\xb8/x"},       // a sequence cut short
        {"\xc3\xa9\xff", "\xc3\xa9\xee\xbf\xbf"},           // valid, then a lone byte
        {"\x80\xe4\xb8\xad", "\xee\xbe\x80\xe4\xb8\xad"},   // a lone byte, then 中
    };
    for (const auto &row : rows) {
        EXPECT_EQ(escapeRawBytes(row.bytes), row.escaped) << row.bytes;
        EXPECT_EQ(rawBytesOf(row.escaped), row.bytes) << row.bytes;
    }
    // U+EFC3 U+EFA9 would come back as "é", which no writer escapes: kept, so it cannot land on
    // the file of a member named "é"; each piece of a path is judged alone.
    EXPECT_EQ(rawBytesOf("\xee\xbf\x83\xee\xbe\xa9"), "\xee\xbf\x83\xee\xbe\xa9");
    EXPECT_EQ(rawBytesOf("\xee\xbf\xbf/\xee\xbf\x83\xee\xbe\xa9"), "\xff/\xee\xbf\x83\xee\xbe\xa9");
}

// A member whose name no encoding reads clean is still listed, tested and extracted: under a
// name that keeps what decodes and escapes the rest, one file per member, counted.
TEST_F(Names, NamesNoEncodingReadsAreRepairedNeverDropped)
{
    // 7zz's own zip of files named in GBK and with the lone bytes 0xff and 0xfe.
    fs::create_directories(tmp / "s");
    for (const char *name : {"\xd6\xd0\xce\xc4.txt", "\xfe.txt", "\xff.txt"})
        writeFile(tmp / "s" / name, name);
    const fs::path peerZip = tmp / "peer.zip";
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -bd -bso0 peer.zip s"), 0);
    struct Case {
        fs::path archive;
        std::vector<std::string> paths, shown;
    };
    // bsdtar's marks those names UTF-8, which they are not: libarchive then gives no name at all.
    const fs::path bsdtarZip = tmp / "bsdtar.zip";
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && LC_ALL=C.UTF-8 bsdtar -cf bsdtar.zip --format zip s"), 0);
    std::vector<Case> cases{{peerZip, {"s", "s/%FE.txt", "s/%FF.txt", "s/中文.txt"}, {"s", "s/中文.txt", "s/\uFFFD.txt", "s/\uFFFD.txt"}},
                            {bsdtarZip, {"s", "s/%FE.txt", "s/%FF.txt", "s/中文.txt"}, {"s", "s/中文.txt", "s/\uFFFD.txt", "s/\uFFFD.txt"}}};
    if (const auto corpus = corpusDir())
        cases.push_back({*corpus / "encodings/libarchive/test_read_format_zip_filename_cp866.zip",
                         {"%AF啜ⅴ%E2", "彁垈厭"}, {"彁垈厭", "\uFFFD啜ⅴ\uFFFD"}});
    else
        std::cout << "shared corpus absent: the cp866 zip is not read\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.archive.filename().string());
        const ArchiveListing listing = ArchiveReader(c.archive).list();
        EXPECT_EQ(sortedPaths(listing), c.paths);
        std::vector<std::string> shown;
        for (const auto &e : listing.entries)
            shown.push_back(e.shownPath());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(listing.unreadableNames, c.archive == peerZip || c.archive == bsdtarZip ? 2u : 1u);
        EXPECT_EQ(ArchiveReader(c.archive).test(), std::int64_t(listing.fileCount()));

        // With and without the listing, as the window and the tool extract.
        for (const bool withListing : {false, true}) {
            const fs::path to = tmp / ("x-" + c.archive.stem().string() + (withListing ? "-listed" : ""));
            ArchiveReader::ExtractOptions options;
            if (withListing)
                options.listing = std::make_shared<const ArchiveListing>(listing);
            const ArchiveReader::ExtractSummary summary = ArchiveReader(c.archive).extract(to, options);
            EXPECT_EQ(summary.written, std::int64_t(c.paths.size()));
            EXPECT_EQ(summary.repairedNames, std::int64_t(listing.unreadableNames));
            std::vector<std::string> written;
            for (const auto &entry : fs::recursive_directory_iterator(to))
                written.push_back(entry.path().lexically_relative(to).string());
            std::sort(written.begin(), written.end());
            EXPECT_EQ(written, c.paths);
        }
    }
    // Selected by its listed path, a repaired member extracts alone.
    EXPECT_EQ(ArchiveReader(peerZip).extract(tmp / "one", PathSet{"s/%FF.txt"}), 1);
    EXPECT_EQ(readFile(tmp / "one/s/%FF.txt"), "\xff.txt");
}
