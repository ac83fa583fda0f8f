#include "Workspace.h"

namespace kestrum::detail::edit {

namespace {
Workspace current;
}

void setWorkspace(Workspace workspace)
{
    current = std::move(workspace);
}

const Workspace &workspace()
{
    return current;
}

} // namespace kestrum::detail::edit
