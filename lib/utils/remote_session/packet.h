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

    // Reads one packet from the front of `in` when it is all there, decrypting it in place:
    // returns its payload as a view into `in` and sets `consumed` to the packet's size on the
    // wire (the caller drops that many bytes from the front before the next call). Returns
    // nothing (consumed = 0) when more bytes are needed; the caller then calls again with the
    // same bytes at the front and more after them (they may have moved in memory), because
    // the first block may already be decrypted in place. Throws PacketError with the exact
    // texts of the receive checks ("Packet too long: 35001", "MAC mismatch, expected: [..],
    // actual: [..]", ...). Once it has thrown, the opener must not be used again.
    std::optional<ByteView> open(std::span<std::uint8_t> in, std::size_t& consumed);
    // The same on a growing buffer: returns a copy of the payload and erases the packet's
    // bytes from the front of `in`. For tests and fuzzers; the transport uses the view form.
    std::optional<Bytes> open(Bytes& in);
    void setKeys(DirectionKeys keys);
    std::uint32_t sequenceNumber() const;
    void setSequenceNumber(std::uint32_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace sshclock::ssh
