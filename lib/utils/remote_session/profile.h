#pragma once

// The client's one fixed profile: every algorithm name it offers, in its order of
// preference, and every limit. The rest of the code reads these tables and nothing else.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sshclock::ssh::profile {

// "SSH-2.0-" + this token + CR LF. Printable ASCII without spaces or hyphens.
inline constexpr std::string_view kSoftwareVersion = "sshclock_0.1";

inline constexpr std::array<std::string_view, 9> kKexAlgorithms = {
    "curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp521",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp256",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group-exchange-sha1",
    "diffie-hellman-group1-sha1",
};

// Strict key exchange markers: ours goes after the kex names of the first KEXINIT only.
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

inline constexpr std::array<std::string_view, 7> kHostKeyAlgorithms = {
    "ssh-ed25519",         "rsa-sha2-512",        "rsa-sha2-256",        "ssh-rsa",
    "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
};

inline constexpr std::array<std::string_view, 4> kCiphers = {
    "aes128-ctr",
    "aes128-cbc",
    "aes256-ctr",
    "aes256-cbc",
};

inline constexpr std::array<std::string_view, 8> kMacs = {
    "hmac-sha2-256-96",
    "hmac-sha2-512-96",
    "hmac-sha2-256-etm@openssh.com",
    "hmac-sha2-512-etm@openssh.com",
    "hmac-sha1",
    "hmac-sha2-256",
    "hmac-sha2-512",
    "hmac-md5",
};

inline constexpr std::string_view kCompression = "none";

// Group exchange sizes, sent in this order and hashed in this order.
inline constexpr std::uint32_t kGexMin = 1024;
inline constexpr std::uint32_t kGexPreferred = 2048;
inline constexpr std::uint32_t kGexMax = 8192;

// Receive limits.
inline constexpr std::size_t kMaxIdentificationBuffer = 10240;
inline constexpr std::uint32_t kMaxPacketLength = 35000;
inline constexpr std::size_t kMinPadding = 4;

// The session channel.
inline constexpr std::uint32_t kLocalChannel = 0;
inline constexpr std::uint32_t kInitialWindow = 2097152;
inline constexpr std::uint32_t kMaxPacket = 32768;
// What a call without an output sink keeps of the command's output; the rest is counted.
inline constexpr std::size_t kMaxCollectedOutput = 1 << 20;

// Keep-alive after authentication.
inline constexpr std::string_view kKeepAliveRequest = "keepalive@openssh.com";
inline constexpr std::chrono::milliseconds kKeepAliveInterval{10000};

// Bounds on every wait of a call. A real server on a slow link never comes near them; a
// command may run for minutes as long as the connection itself is alive.
struct Timeouts {
    // From the TCP connect to the end of authentication (identification, key exchange,
    // service request, both authentication methods).
    std::chrono::milliseconds handshake{30000};
    // Waiting for the answer to the channel open or to the exec request.
    std::chrono::milliseconds channelReply{30000};
    // While the command runs: the longest time without any byte from the server.
    std::chrono::milliseconds commandIdle{120000};
    // From the exec request to the command's end, whatever arrives meanwhile (keep-alive
    // answers reset the idle bound, never this one); zero: no such bound. The clock probe
    // bounds each of its calls with it.
    std::chrono::milliseconds commandTotal{0};
    // After the server's EOF: how long to keep reading for its exit status and CLOSE.
    std::chrono::milliseconds linger{3000};
};

} // namespace sshclock::ssh::profile
