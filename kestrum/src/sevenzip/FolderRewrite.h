#pragma once

// Rewriting folder definitions for the decrypted view.

#include "HeaderModel.h"

#include <cstddef>

namespace kestrum::detail::sevenzip {

// Removes an AES coder that sits on a packed stream, so the stream it decrypts feeds the next
// coder directly. An AES coder that is the whole folder becomes a Copy coder.
void removeAes(Folder &f, std::size_t c);

} // namespace kestrum::detail::sevenzip
