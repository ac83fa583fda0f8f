// kestrum: the archive library from the command line, for scripts and for benchmarks.
// A thin layer over ArchiveReader, ArchiveWriter and ArchiveEditor; no archive logic of its own.
#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>
#include <kestrum/Isolation.h>
#include <kestrum/Kestrum.h>

#include "Interrupt.h"
#include "ListingOutput.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace kestrum;
namespace fs = std::filesystem;

namespace {

enum Exit { success = 0, failure = 1, usage = 2, passwordNeeded = 3, stopped = 4 };

constexpr const char *kUsage =
    "usage: kestrum list    [--encoding=ENC] [--password-stdin] [--json] ARCHIVE\n"
    "       kestrum extract [--encoding=ENC] [--password-stdin] [--member=PATH]... ARCHIVE DEST\n"
    "       kestrum test    [--encoding=ENC] [--password-stdin] ARCHIVE\n"
    "       kestrum create  [--format=zip|7z|tar.gz|tar.xz] [--level=0..9] [--password-stdin] [--volume-size=SIZE] OUTPUT SOURCE...\n"
    "       kestrum add     [--to=FOLDER] [--on-conflict=replace|keep-both|skip] [--level=0..9] [--password-stdin] ARCHIVE SOURCE...\n"
    "       kestrum delete  [--password-stdin] ARCHIVE MEMBER...\n"
    "       kestrum rename  [--password-stdin] ARCHIVE FROM TO\n"
    "       kestrum mkdir   [--password-stdin] ARCHIVE FOLDER\n"
    "       kestrum version | --version\n"
    "       kestrum --help\n"
    "ENC is auto (the default) or one of utf8, gbk, big5, shiftJIS, cp949.\n"
    "SIZE is bytes or a number with k, m or g (powers of 1024), e.g. 100m: OUTPUT.001, OUTPUT.002, ...\n"
    "add, delete, rename and mkdir change a zip, 7z or tar (.tar, .tar.gz, .tar.xz, .tar.zst, .tar.bz2) in place;\n"
    "the archive is replaced only when the new one is complete.\n"
    "ARCHIVE may be any volume of a split set (name.7z.001, name.part1.rar, name.r00...).\n"
    "extract: when it fails or is stopped, the member being written is removed and the members\n"
    "finished before it stay. Device files are never created (the summary counts them as\n"
    "skipped) and set-user-ID and set-group-ID bits are cleared.\n"
    "create: FIFOs, sockets and device files below a source are left out, each named on stderr.\n";

struct UsageError {
    std::string message;
};

const char *caseName(ArchiveTextEncoding e)
{
    static constexpr const char *names[] = {"utf8", "gbk", "big5", "shiftJIS", "cp949"};
    return names[e.value()];
}

struct Arguments {
    std::string command;
    std::optional<ArchiveTextEncoding> encoding;
    bool passwordStdin = false;
    bool json = false;
    std::vector<std::string> members;
    ArchiveFormat format = ArchiveFormat::zip;
    int level = 6;
    std::optional<std::int64_t> volumeSize;
    std::string to;
    ArchiveEditor::Collision onConflict = ArchiveEditor::Collision::replace;
    std::vector<std::string> operands;
};

bool takeValue(const std::string &arg, const char *flag, std::string &value)
{
    const std::string prefix = std::string(flag) + "=";
    if (!arg.starts_with(prefix))
        return false;
    value = arg.substr(prefix.size());
    return true;
}

Arguments parse(int argc, char **argv)
{
    if (argc < 2)
        throw UsageError{"no command"};
    Arguments a;
    a.command = argv[1];
    if (a.command == "--version")
        a.command = "version";
    // Asking for help anywhere before "--" gets it, as with most tools.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h" || (i == 1 && std::string(argv[i]) == "help")) {
            a.command = "help";
            return a;
        }
    bool operandsOnly = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (operandsOnly || !arg.starts_with("--")) {
            a.operands.push_back(arg);
        } else if (arg == "--") {
            operandsOnly = true;
        } else if (arg == "--password-stdin") {
            a.passwordStdin = true;
        } else if (arg == "--json" && a.command == "list") {
            a.json = true;
        } else if (takeValue(arg, "--encoding", value) && a.command != "create") {
            if (value == "auto") {
                a.encoding.reset();
                continue;
            }
            bool found = false;
            for (auto e : ArchiveTextEncoding::allCases())
                if (value == caseName(e))
                    a.encoding = e, found = true;
            if (!found)
                throw UsageError{"unknown encoding: " + value};
        } else if (takeValue(arg, "--member", value) && a.command == "extract") {
            a.members.push_back(value);
        } else if (takeValue(arg, "--format", value) && a.command == "create") {
            bool found = false;
            for (auto f : ArchiveFormat::allCases())
                if (value == f.fileExtension())
                    a.format = f, found = true;
            if (!found)
                throw UsageError{"unknown format: " + value};
        } else if (takeValue(arg, "--to", value) && a.command == "add") {
            a.to = value;
        } else if (takeValue(arg, "--on-conflict", value) && a.command == "add") {
            if (value == "replace")
                a.onConflict = ArchiveEditor::Collision::replace;
            else if (value == "keep-both")
                a.onConflict = ArchiveEditor::Collision::keepBoth;
            else if (value == "skip")
                a.onConflict = ArchiveEditor::Collision::skip;
            else
                throw UsageError{"--on-conflict is replace, keep-both or skip: " + value};
        } else if (takeValue(arg, "--level", value) && (a.command == "create" || a.command == "add")) {
            if (value.size() != 1 || value[0] < '0' || value[0] > '9')
                throw UsageError{"the level is a digit from 0 to 9"};
            a.level = value[0] - '0';
        } else if (takeValue(arg, "--volume-size", value) && a.command == "create") {
            a.volumeSize = ArchiveWriter::parseVolumeSize(value);
            if (!a.volumeSize)
                throw UsageError{"the volume size is at least 1k, e.g. 100m: " + value};
        } else {
            throw UsageError{"unknown option: " + arg};
        }
    }
    const std::size_t need = a.command == "list" || a.command == "test"                                        ? 1
                             : a.command == "extract" || a.command == "create" || a.command == "add"        ? 2
                             : a.command == "delete" || a.command == "mkdir"                              ? 2
                             : a.command == "rename"                                                      ? 3
                                                                                                          : 0;
    const bool variadic = a.command == "create" || a.command == "add" || a.command == "delete";
    if (a.command == "version" ? !a.operands.empty()
                               : need == 0 || a.operands.size() < need || (!variadic && a.operands.size() > need))
        throw UsageError{a.command == "version" || need ? "wrong number of operands" : "unknown command: " + a.command};
    return a;
}

bool interactive() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

std::string readLine(std::istream &in)
{
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Asks on the terminal with echo off.
std::optional<std::string> promptPassword()
{
    std::cerr << "密码：" << std::flush;
    termios saved{};
    const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tool::restoreTerminalOnExit(&saved);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password = readLine(std::cin);
    if (haveTerminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        tool::restoreTerminalOnExit(nullptr);
    }
    std::cerr << "\n";
    if (!std::cin || password.empty())
        return std::nullopt;
    return password;
}

class ProgressBar {
public:
    ProgressBar() : enabled_(isatty(STDERR_FILENO)) {}
    ~ProgressBar() { finish(); }
    void finish()
    {
        if (enabled_ && drawn_)
            std::fprintf(stderr, "\n");
        drawn_ = false;
    }
    void draw(double fraction, const std::string &label)
    {
        if (!enabled_)
            return;
        fraction = std::clamp(fraction, 0.0, 1.0);
        const int width = 30, filled = static_cast<int>(fraction * width);
        std::fprintf(stderr, "\r[%s%s] %3d%% %.40s\033[K", std::string(filled, '#').c_str(),
                     std::string(width - filled, ' ').c_str(), static_cast<int>(fraction * 100), label.c_str());
        drawn_ = true;
    }

private:
    bool enabled_;
    bool drawn_ = false;
};

// A reader of the archive; on a terminal it asks for a password when it meets the need, and
// goes on reading.
ArchiveReader readerFor(const Arguments &a, const std::optional<std::string> &password)
{
    ArchiveReader reader(a.operands[0], password);
    if (!a.passwordStdin && interactive())
        reader.setPasswordPrompt([](bool afterWrongPassword) {
            if (isatty(STDERR_FILENO))
                std::cerr << "\r\033[K";
            std::cerr << (afterWrongPassword ? ArchiveError::wrongPassword() : ArchiveError::needsPassword()).errorDescription() << "\n";
            return promptPassword();
        });
    return reader;
}

// Runs `operation` with the password; on a terminal, a needsPassword failure asks and retries,
// unless the operation's reader asked already (`asksItself`) and was given none.
template <typename Operation>
int withPassword(const Arguments &a, Operation operation, bool asksItself = false)
{
    std::optional<std::string> password;
    if (a.passwordStdin)
        password = readLine(std::cin);
    for (;;) {
        try {
            return operation(password);
        } catch (const ArchiveError &e) {
            if (e.kind() != ArchiveError::Kind::needsPassword)
                throw;
            if (a.passwordStdin || !interactive()) {
                std::cerr << e.errorDescription() << "\n";
                return passwordNeeded;
            }
            if (asksItself)
                return passwordNeeded;
            std::cerr << e.errorDescription() << "\n";
            password = promptPassword();
            if (!password)
                return passwordNeeded;
        }
    }
}

int list(const Arguments &a)
{
    return withPassword(a, [&](const std::optional<std::string> &password) {
        const ArchiveReader reader = readerFor(a, password);
        const auto keepGoing = [](const ArchiveReader::Progress &) { return !tool::stopRequested(); };
        ArchiveListing listing;
        std::size_t listed = 0;
        if (a.json) {
            {
                const tool::AnsweringProgress answering;
                listing = reader.list(a.encoding, keepGoing);
            }
            listed = listing.entries.size();
            tool::writeJsonListing(stdout, listing, caseName(*listing.usedEncoding));
        } else {
            // Printed as the members come. JSON cannot be: its encoding and encrypted flag,
            // known only at the end, come before its entries.
            tool::PlainListingWriter writer(stdout);
            {
                const tool::AnsweringProgress answering;
                listing = reader.list(a.encoding, keepGoing, [&writer](std::span<const ArchiveEntry> entries) { writer.write(entries); });
            }
            listed = writer.written();
        }
        if (listing.truncated)
            std::fprintf(stderr, "kestrum: 文件不完整（后面被截掉了），只列出前面完好的 %zu 项\n", listed);
        if (listing.unreadableNames > 0)
            std::cerr << "有 " << listing.unreadableNames << " 个名字解不出来，已用替代字符\n";
        return int(success);
    }, true);
}

int extract(const Arguments &a)
{
    std::optional<PathSet> selection;
    if (!a.members.empty())
        selection = PathSet(a.members.begin(), a.members.end());
    return withPassword(a, [&](const std::optional<std::string> &password) {
        ArchiveReader::ExtractSummary summary;
        {
            ProgressBar bar;
            const tool::AnsweringProgress answering;
            summary = readerFor(a, password)
                          .extract(a.operands[1], {selection, a.encoding, nullptr, [&](const ArchiveReader::Progress &p) {
                                                       bar.draw(p.totalBytes > 0 ? double(p.completedBytes) / double(p.totalBytes) : 1.0,
                                                                p.currentPath);
                                                       return !tool::stopRequested();
                                                   }});
        }
        std::cerr << "已解压 " << summary.written << " 项";
        if (summary.skippedDevices > 0)
            std::cerr << "，跳过 " << summary.skippedDevices << " 个设备文件（从不创建设备文件）";
        std::cerr << "\n";
        if (summary.repairedNames > 0)
            std::cerr << "有 " << summary.repairedNames << " 个名字解不出来，解不出的字节写成了 %XX\n";
        return int(success);
    }, true);
}

int create(const Arguments &a)
{
    ArchiveWriter::Options options{a.format, a.level, std::nullopt};
    if (a.passwordStdin)
        options.password = readLine(std::cin);
    std::vector<fs::path> sources(a.operands.begin() + 1, a.operands.end());
    ProgressBar bar;
    const tool::AnsweringProgress answering;
    const auto onProgress = [&](const ArchiveWriter::Progress &p) {
        bar.draw(p.totalBytes > 0 ? double(p.completedBytes) / double(p.totalBytes)
                 : p.totalFiles > 0 ? double(p.completedFiles) / double(p.totalFiles)
                                    : 1.0,
                 p.currentPath);
        return !tool::stopRequested();
    };
    const ArchiveWriter::CreateSummary summary
        = a.volumeSize ? ArchiveWriter().createVolumes(a.operands[0], sources, options, *a.volumeSize, onProgress)
                       : ArchiveWriter().create(a.operands[0], sources, options, onProgress);
    bar.finish();
    // A warning, as tar's "socket ignored": the archive holds everything it can hold.
    for (const std::string &path : summary.skippedSpecialFiles)
        std::cerr << "已跳过 " << path << "：不是普通文件（管道、套接字或设备文件）\n";
    return success;
}

// add, delete, rename, mkdir: one call of ArchiveEditor::apply.
int edit(const Arguments &a)
{
    std::vector<ArchiveEditor::Change> changes;
    const std::vector<std::string> rest(a.operands.begin() + 1, a.operands.end());
    if (a.command == "add")
        changes.push_back(ArchiveEditor::Change::add(std::vector<fs::path>(rest.begin(), rest.end()), a.to));
    else if (a.command == "delete")
        for (const auto &member : rest)
            changes.push_back(ArchiveEditor::Change::remove(member));
    else if (a.command == "rename")
        changes.push_back(ArchiveEditor::Change::rename(rest[0], rest[1]));
    else
        changes.push_back(ArchiveEditor::Change::makeFolder(rest[0]));
    return withPassword(a, [&](const std::optional<std::string> &password) {
        ProgressBar bar;
        const tool::AnsweringProgress answering;
        const ArchiveEditor::Options options{a.onConflict, password, a.level};
        const ArchiveEditor::Summary summary = ArchiveEditor().apply(a.operands[0], changes, options, [&](const ArchiveEditor::Progress &p) {
            bar.draw(p.totalBytes > 0 ? double(p.completedBytes) / double(p.totalBytes) : 1.0, p.currentPath);
            return !tool::stopRequested();
        });
        bar.finish();
        std::cerr << "已添加 " << summary.added << " 项，删除 " << summary.removed << " 项，改名 " << summary.renamed << " 项";
        if (summary.skipped > 0)
            std::cerr << "，跳过 " << summary.skipped << " 项（已经有同名的）";
        std::cerr << "\n";
        return int(success);
    });
}

// Reads every member through and says so; a damage names its member on stderr (status 1).
int test(const Arguments &a)
{
    return withPassword(a, [&](const std::optional<std::string> &password) {
        ProgressBar bar;
        const tool::AnsweringProgress answering;
        const std::int64_t files = readerFor(a, password).test(a.encoding, [&](const ArchiveReader::Progress &p) {
            bar.draw(p.totalBytes > 0 ? double(p.completedBytes) / double(p.totalBytes) : 1.0, p.currentPath);
            return !tool::stopRequested();
        });
        bar.finish();
        std::cout << "压缩包完好：" << files << " 个文件\n";
        return int(success);
    }, true);
}

} // namespace

int main(int argc, char **argv)
{
    // Read the zone once: with TZ unset glibc stats /etc/localtime on every local-time conversion.
    Kestrum::pinLocalTimeZone();
    Kestrum::userUmask();
    Arguments arguments;
    try {
        arguments = parse(argc, argv);
    } catch (const UsageError &e) {
        std::cerr << "kestrum: " << e.message << "\n" << kUsage;
        return usage;
    }
    // Ctrl-C answers false at the next progress call (inside a member too; what was finished stays), or ends the
    // process when no progress call answers.
    tool::installInterruptHandling(stopped);
    try {
        if (arguments.command == "help") {
            std::cout << kUsage;
            return success;
        }
        if (arguments.command == "version") {
            std::cout << "kestrum " << VARNEL_VERSION << " (" << Kestrum::libarchiveVersion() << ")\n"
                      << describeConfinement(probeConfinement()) << "\n";
            return success;
        }
        if (arguments.command == "list")
            return list(arguments);
        if (arguments.command == "extract")
            return extract(arguments);
        if (arguments.command == "test")
            return test(arguments);
        if (arguments.command == "add" || arguments.command == "delete" || arguments.command == "rename" ||
            arguments.command == "mkdir")
            return edit(arguments);
        return create(arguments);
    } catch (const ArchiveError &e) {
        std::cerr << e.errorDescription() << "\n";
        return e.kind() == ArchiveError::Kind::cancelled       ? stopped
               : e.kind() == ArchiveError::Kind::wrongPassword ? passwordNeeded
                                                                : failure;
    } catch (const fs::filesystem_error &e) {
        std::cerr << e.what() << "\n";
        return failure;
    }
}
