#pragma once

#include <filesystem>

namespace kestrum::detail::edit {

// Where an edit writes when a worker does it: the parent made the new archive's temporary file
// and a nameless scratch file (descriptors handed over) and, for a 7z, a folder to unpack into,
// since the worker may create nothing beside the archive. Unset (the default) the editors make
// their own.
struct Workspace {
    int output = -1;
    int scratch = -1;
    std::filesystem::path folder;
};

void setWorkspace(Workspace workspace);
const Workspace &workspace();

} // namespace kestrum::detail::edit
