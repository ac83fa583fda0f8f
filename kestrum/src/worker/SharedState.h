#pragma once

#include <string>
#include <string_view>
#include <vector>

// A small memory page shared by a worker and its parent. The worker notes there which member it
// is on and which files it has open for writing; a worker that crashes or is killed can say
// neither, and the parent reads them to name the member and remove what was left half-written.
// Outside a worker every call below is a no-op.
namespace kestrum::detail::worker {

// Bytes the parent maps: a member name and a table of open files, each up to 4 KiB.
std::size_t sharedStateSize();

// Worker side: the page from the parent (an fd of sharedStateSize() bytes); false when it cannot be mapped.
bool attachSharedState(int fd);

// The member being read now.
void noteMember(std::string_view path);

// A file being written below the destination, by key; the token ends it.
int noteOpenFile(std::string_view key);
void noteClosedFile(int token);

// Test builds: called with the member's path after each block written to a file.
using WriteHook = void (*)(const std::string &memberPath);
void setWriteHook(WriteHook hook);
void afterWrite(const std::string &memberPath);

// Parent side: a view of a worker's page.
class SharedStateView {
public:
    explicit SharedStateView(const void *base) : base_(base) {}
    std::string member() const;
    std::vector<std::string> openFiles() const;

private:
    const void *base_;
};

} // namespace kestrum::detail::worker
