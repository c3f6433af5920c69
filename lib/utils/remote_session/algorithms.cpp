#include "algorithms.h"

#include <array>

#include "profile.h"

namespace sshclock::ssh {

namespace {

using crypto::CipherMode;
using crypto::HashAlg;

// One row per offered name, in the profile's order; the names are the profile's own strings.
constexpr std::array<CipherSpec, 4> kCipherSpecs = {{
    {profile::kCiphers[0], CipherMode::Ctr, 16, 16, 16}, // aes128-ctr
    {profile::kCiphers[1], CipherMode::Cbc, 16, 16, 16}, // aes128-cbc
    {profile::kCiphers[2], CipherMode::Ctr, 32, 16, 16}, // aes256-ctr
    {profile::kCiphers[3], CipherMode::Cbc, 32, 16, 16}, // aes256-cbc
}};

constexpr std::array<MacSpec, 8> kMacSpecs = {{
    {profile::kMacs[0], HashAlg::Sha256, 32, 12, false}, // hmac-sha2-256-96
    {profile::kMacs[1], HashAlg::Sha512, 64, 12, false}, // hmac-sha2-512-96
    {profile::kMacs[2], HashAlg::Sha256, 32, 32, true},  // hmac-sha2-256-etm@openssh.com
    {profile::kMacs[3], HashAlg::Sha512, 64, 64, true},  // hmac-sha2-512-etm@openssh.com
    {profile::kMacs[4], HashAlg::Sha1, 20, 20, false},   // hmac-sha1
    {profile::kMacs[5], HashAlg::Sha256, 32, 32, false}, // hmac-sha2-256
    {profile::kMacs[6], HashAlg::Sha512, 64, 64, false}, // hmac-sha2-512
    {profile::kMacs[7], HashAlg::Md5, 16, 16, false},    // hmac-md5
}};

// The rows above rely on the profile's order; a reordered profile must fail to build here.
static_assert(profile::kCiphers[0] == "aes128-ctr" && profile::kCiphers[1] == "aes128-cbc" &&
              profile::kCiphers[2] == "aes256-ctr" && profile::kCiphers[3] == "aes256-cbc");
static_assert(profile::kMacs[0] == "hmac-sha2-256-96" && profile::kMacs[1] == "hmac-sha2-512-96" &&
              profile::kMacs[2] == "hmac-sha2-256-etm@openssh.com" &&
              profile::kMacs[3] == "hmac-sha2-512-etm@openssh.com" &&
              profile::kMacs[4] == "hmac-sha1" && profile::kMacs[5] == "hmac-sha2-256" &&
              profile::kMacs[6] == "hmac-sha2-512" && profile::kMacs[7] == "hmac-md5");

} // namespace

const CipherSpec* findCipher(std::string_view name) {
    for (const CipherSpec& c : kCipherSpecs)
        if (c.name == name)
            return &c;
    return nullptr;
}

const MacSpec* findMac(std::string_view name) {
    for (const MacSpec& m : kMacSpecs)
        if (m.name == name)
            return &m;
    return nullptr;
}

} // namespace sshclock::ssh
