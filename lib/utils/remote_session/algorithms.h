#pragma once

// What each negotiable name means: sizes and placement of ciphers and MACs. Looked up by the
// names of the profile table.

#include <optional>
#include <string_view>

#include "crypto.h"

namespace sshclock::ssh {

struct CipherSpec {
    std::string_view name;
    crypto::CipherMode mode;
    std::size_t keyBytes;
    std::size_t ivBytes;
    std::size_t blockBytes;
};

struct MacSpec {
    std::string_view name;
    crypto::HashAlg hash;
    std::size_t keyBytes;
    std::size_t macBytes;
    bool encryptThenMac;
};

const CipherSpec* findCipher(std::string_view name);
const MacSpec* findMac(std::string_view name);

} // namespace sshclock::ssh
