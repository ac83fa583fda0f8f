#pragma once

// Decoding an encoded (compressed, perhaps encrypted) header down to the plain one.

#include "Aes.h"
#include "HeaderModel.h"

#include "read/Volumes.h"

namespace kestrum::detail::sevenzip {

// Decodes LZMA or LZMA2 data to exactly outSize bytes; data that will not decode that far
// throws needsPassword, since behind AES the usual cause is the password.
Bytes lzmaDecode(const Coder &coder, const Bytes &input, std::uint64_t outSize);

// Decodes a folder whose coders form one chain from a single packed stream (what headers use).
Bytes decodeChain(const Folder &f, Bytes data, KeyRing &keys);

// The archive's header, decoded from an encoded header as often as it is encoded.
struct ParsedArchive {
    Header header;
    bool headerEncrypted = false;
};

ParsedArchive parseArchive(const JoinedFile &fd, KeyRing &keys);

} // namespace kestrum::detail::sevenzip
