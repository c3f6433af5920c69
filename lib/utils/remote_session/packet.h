#pragma once

// Binary packet protection, one object per direction (RFC 4253 section 6, and the
// encrypt-then-MAC layout of the "-etm@openssh.com" MACs). Each keeps its own sequence number,
// which counts every packet from the first clear-text one and wraps at 2^32. New keys are
// switched in with setKeys exactly at NEWKEYS; the counter goes on.

#include <memory>
#include <optional>

#include "algorithms.h"
#include "bytes.h"

namespace sshclock::ssh {

struct DirectionKeys {
    const CipherSpec* cipher = nullptr;
    const MacSpec* mac = nullptr;
    SecretBytes iv;
    SecretBytes encryptionKey;
    SecretBytes integrityKey;
};

class PacketSealer {
public:
    PacketSealer();
    ~PacketSealer();
    PacketSealer(PacketSealer&&) noexcept;
    PacketSealer& operator=(PacketSealer&&) noexcept;

    // Frames, pads, encrypts and MACs one payload and appends the wire bytes to `out`.
    void seal(ByteView payload, Bytes& out);
    void setKeys(DirectionKeys keys);
    std::uint32_t sequenceNumber() const;
    // Tests and fuzzers start the counter elsewhere to reach the wrap.
    void setSequenceNumber(std::uint32_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

class PacketOpener {
public:
    PacketOpener();
    ~PacketOpener();
    PacketOpener(PacketOpener&&) noexcept;
    PacketOpener& operator=(PacketOpener&&) noexcept;

    // Reads one packet from the front of `in` when it is all there: returns its payload and
    // erases the packet's bytes from `in`. Returns nothing (and keeps any partial decryption
    // state) when more bytes are needed. Throws PacketError with the exact texts of the
    // receive checks ("Packet too long: 35001", "MAC mismatch, expected: [..], actual: [..]",
    // ...). Once it has thrown, the opener must not be used again.
    std::optional<Bytes> open(Bytes& in);
    void setKeys(DirectionKeys keys);
    std::uint32_t sequenceNumber() const;
    void setSequenceNumber(std::uint32_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace sshclock::ssh
