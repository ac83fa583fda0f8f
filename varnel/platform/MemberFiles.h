#pragma once

#include <QString>

#include <functional>

// Members taken out of an archive for the desktop (opened in their application or dragged to a
// file manager) go to one private folder per window, under $XDG_RUNTIME_DIR (else the cache
// folder), mode 0700, removed with everything in it when the window goes.
class MemberWorkspace {
public:
    MemberWorkspace() = default;
    ~MemberWorkspace();
    MemberWorkspace(const MemberWorkspace &) = delete;
    MemberWorkspace &operator=(const MemberWorkspace &) = delete;

    // A new empty folder inside the private one (made on first use); empty with `error` set
    // to an errno when it cannot be made.
    QString freshFolder(int *error = nullptr);
    // The private folder, empty before first use or after removal.
    const QString &root() const { return root_; }
    void remove();

private:
    QString root_;
    int next_ = 0;
};

// Opens a file with the desktop's default application.
namespace MemberOpener {
// False when the desktop has no program for it that can run without a terminal.
bool open(const QString &path);
// Replaces what open() does (tests observe it); an empty function restores the default.
void setHandler(std::function<bool(const QString &)> handler);
} // namespace MemberOpener
