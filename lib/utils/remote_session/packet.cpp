#include "packet.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto.h"
#include "profile.h"
#include "ssh_errors.h"

namespace sshclock::ssh {

namespace {

constexpr std::size_t kMaxMacBytes = 64;

void putUint32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::uint32_t getUint32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// The padding the sending rule gives for a payload of `len` bytes. `covered` is the number of
// bytes in front of the payload that count toward the block multiple: 5 (packet_length and
// padding length byte) normally, 1 (padding length byte only) for encrypt-then-MAC.
std::size_t paddingFor(std::size_t len, std::size_t covered, std::size_t block) {
    std::size_t pad = block - ((len + covered) % block);
    if (pad < profile::kMinPadding)
        pad += block;
    return pad;
}

std::string decimalList(ByteView b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(b[i]);
    }
    return s + "]";
}

// The working state built from one DirectionKeys: the cipher stream and the HMAC object live
// as long as the key set, so nothing is set up again per packet.
struct Protection {
    const CipherSpec* cipher = nullptr;
    const MacSpec* mac = nullptr;
    std::optional<crypto::AesCipher> aes;
    std::optional<crypto::Hmac> hmac;

    bool etm() const { return mac && mac->encryptThenMac; }
    std::size_t macBytes() const { return mac ? mac->macBytes : 0; }
    // Block size of the padding rule: 8 in clear text, else max(8, cipher block). For
    // encrypt-then-MAC it is the cipher's block itself.
    std::size_t paddingBlock() const {
        if (!cipher)
            return 8;
        return etm() ? cipher->blockBytes : std::max<std::size_t>(8, cipher->blockBytes);
    }

    void install(DirectionKeys& keys, bool encrypt) {
        aes.reset();
        hmac.reset();
        cipher = keys.cipher;
        mac = keys.mac;
        if (cipher) {
            if (keys.encryptionKey.size() != cipher->keyBytes || keys.iv.size() < cipher->ivBytes)
                throw CryptoError("key material of the wrong size for " +
                                  std::string(cipher->name));
            aes.emplace(cipher->mode, keys.encryptionKey, ByteView(keys.iv).first(cipher->ivBytes),
                        encrypt);
        }
        if (mac) {
            if (mac->macBytes > kMaxMacBytes || keys.integrityKey.size() != mac->keyBytes)
                throw CryptoError("key material of the wrong size for " + std::string(mac->name));
            hmac.emplace(mac->hash, keys.integrityKey);
        }
    }
};

} // namespace

// ---- sending ------------------------------------------------------------------------------

struct PacketSealer::Impl {
    Protection prot;
    std::uint32_t seq = 0;
};

PacketSealer::PacketSealer() : _impl(std::make_unique<Impl>()) {}
PacketSealer::~PacketSealer() = default;
PacketSealer::PacketSealer(PacketSealer&&) noexcept = default;
PacketSealer& PacketSealer::operator=(PacketSealer&&) noexcept = default;

void PacketSealer::setKeys(DirectionKeys keys) {
    _impl->prot.install(keys, true);
}
std::uint32_t PacketSealer::sequenceNumber() const {
    return _impl->seq;
}
void PacketSealer::setSequenceNumber(std::uint32_t n) {
    _impl->seq = n;
}

void PacketSealer::seal(ByteView payload, Bytes& out) {
    Protection& prot = _impl->prot;
    const bool etm = prot.etm();
    const std::size_t block = prot.paddingBlock();
    const std::size_t pad = paddingFor(payload.size(), etm ? 1 : 5, block);
    const std::size_t packetLength = payload.size() + pad + 1;
    // What we send must pass the same limit we hold the server to.
    if (packetLength > profile::kMaxPacketLength)
        throw PacketError("Packet too long: " + std::to_string(packetLength));
    const std::size_t macLen = prot.macBytes();

    // Frame straight into the caller's buffer: length, padding length, payload, padding, MAC.
    const std::size_t start = out.size();
    out.resize(start + 4 + packetLength + macLen);
    std::uint8_t* p = out.data() + start;
    putUint32(p, std::uint32_t(packetLength));
    p[4] = std::uint8_t(pad);
    if (!payload.empty())
        std::memcpy(p + 5, payload.data(), payload.size());
    // Random padding; the receiver does not look at it.
    crypto::randomBytes(p + 5 + payload.size(), pad);

    std::uint8_t seq[4];
    putUint32(seq, _impl->seq);
    std::uint8_t* macOut = p + 4 + packetLength;
    if (etm) {
        if (prot.aes)
            prot.aes->update(p + 4, p + 4, packetLength);
        prot.hmac->compute({ByteView(seq, 4), ByteView(p, 4 + packetLength)}, macOut, macLen);
    } else {
        if (prot.hmac)
            prot.hmac->compute({ByteView(seq, 4), ByteView(p, 4 + packetLength)}, macOut, macLen);
        if (prot.aes)
            prot.aes->update(p, p, 4 + packetLength);
    }
    ++_impl->seq; // unsigned: wraps from 4294967295 to 0
}

// ---- receiving ----------------------------------------------------------------------------

struct PacketOpener::Impl {
    Protection prot;
    std::uint32_t seq = 0;
    // Encrypt-and-MAC under a cipher: the first block of the packet at the front of the input
    // has been decrypted in place and packetLength read from it.
    bool firstBlockDone = false;
    std::uint32_t packetLength = 0;
    bool failed = false;
    // Encrypt-and-MAC under CBC, after a decrypted length that cannot be right: the bytes up
    // to discardUntil (counted from the packet's start) are read and dropped, and then the
    // packet fails as a MAC failure. Failing at once would tell a network observer that the
    // length check, not the MAC, refused the block: the oracle of the 2008 CBC plaintext
    // recovery attack. The amount is random, at most kMaxDiscard in all.
    std::size_t discardUntil = 0;
    std::string discardCause;
    static constexpr std::size_t kMaxDiscard = 256 * 1024;

    [[noreturn]] void fail(std::string message) {
        failed = true;
        throw PacketError(std::move(message));
    }

    void checkMac(const std::uint8_t* packet, std::size_t packetBytes, const std::uint8_t* got) {
        const std::size_t macLen = prot.macBytes();
        std::uint8_t seqBytes[4];
        putUint32(seqBytes, seq);
        std::uint8_t expected[kMaxMacBytes];
        prot.hmac->compute({ByteView(seqBytes, 4), ByteView(packet, packetBytes)}, expected,
                           macLen);
        if (!crypto::constantTimeEqual(ByteView(expected, macLen), ByteView(got, macLen)))
            fail("MAC mismatch, expected: " + decimalList(ByteView(expected, macLen)) +
                 ", actual: " + decimalList(ByteView(got, macLen)));
    }

    void checkLength(std::uint32_t n) {
        if (n > profile::kMaxPacketLength)
            fail("Packet too long: " + std::to_string(n));
    }

    std::optional<ByteView> openEtm(std::span<std::uint8_t> in, std::size_t& consumed);
    std::optional<ByteView> openEam(std::span<std::uint8_t> in, std::size_t& consumed);
    ByteView take(std::span<std::uint8_t> in, std::size_t payloadLen, std::size_t total,
                  std::size_t& consumed);
};

PacketOpener::PacketOpener() : _impl(std::make_unique<Impl>()) {}
PacketOpener::~PacketOpener() = default;
PacketOpener::PacketOpener(PacketOpener&&) noexcept = default;
PacketOpener& PacketOpener::operator=(PacketOpener&&) noexcept = default;

void PacketOpener::setKeys(DirectionKeys keys) {
    // Keys change only between packets (after NEWKEYS was returned); a half-read packet here
    // would have its first block decrypted under the old keys.
    if (_impl->firstBlockDone)
        throw ProtocolError("new keys set in the middle of a packet");
    _impl->prot.install(keys, false);
}
std::uint32_t PacketOpener::sequenceNumber() const {
    return _impl->seq;
}
void PacketOpener::setSequenceNumber(std::uint32_t n) {
    _impl->seq = n;
}

std::optional<ByteView> PacketOpener::open(std::span<std::uint8_t> in, std::size_t& consumed) {
    consumed = 0;
    if (_impl->failed)
        throw PacketError("Packet reader used after a failure");
    return _impl->prot.etm() ? _impl->openEtm(in, consumed) : _impl->openEam(in, consumed);
}

std::optional<Bytes> PacketOpener::open(Bytes& in) {
    std::size_t consumed = 0;
    const std::optional<ByteView> payload = open(std::span<std::uint8_t>(in), consumed);
    if (!payload)
        return std::nullopt;
    Bytes copy(payload->begin(), payload->end());
    in.erase(in.begin(), in.begin() + std::ptrdiff_t(consumed));
    return copy;
}

ByteView PacketOpener::Impl::take(std::span<std::uint8_t> in, std::size_t payloadLen,
                                  std::size_t total, std::size_t& consumed) {
    consumed = total;
    firstBlockDone = false;
    ++seq;
    return ByteView(in.data() + 5, payloadLen);
}

// packet_length in the clear, MAC over the ciphertext, checked before anything is decrypted.
std::optional<ByteView> PacketOpener::Impl::openEtm(std::span<std::uint8_t> in,
                                                    std::size_t& consumed) {
    if (in.size() < 4)
        return std::nullopt;
    const std::uint32_t n = getUint32(in.data());
    checkLength(n);
    const std::size_t macLen = prot.macBytes();
    const std::size_t total = 4 + std::size_t(n) + macLen;
    if (in.size() < total)
        return std::nullopt;
    std::uint8_t* p = in.data();
    checkMac(p, 4 + n, p + 4 + n);
    const std::size_t block = prot.cipher ? prot.cipher->blockBytes : 8;
    if (n % block != 0)
        fail("Encrypted payload length " + std::to_string(n) + " is not a multiple of block size " +
             std::to_string(block));
    if (n == 0)
        fail("Packet length 0 leaves no room for the padding length");
    if (prot.aes)
        prot.aes->update(p + 4, p + 4, n);
    const std::uint8_t pad = p[4];
    if (pad < profile::kMinPadding)
        fail("Padding length too small: " + std::to_string(pad) + " (minimum is 4)");
    if (pad >= n)
        fail("Padding length too large: " + std::to_string(pad) + " (packet length is " +
             std::to_string(n) + ")");
    return take(in, n - pad - 1, total, consumed);
}

// Clear text and encrypt-and-MAC: the first block tells the length, the rest follows.
std::optional<ByteView> PacketOpener::Impl::openEam(std::span<std::uint8_t> in,
                                                    std::size_t& consumed) {
    const std::size_t cipherBlock = prot.cipher ? prot.cipher->blockBytes : 0;
    const std::size_t first = prot.cipher ? cipherBlock : 4;
    std::uint8_t* p = in.data();
    if (!firstBlockDone) {
        if (in.size() < first)
            return std::nullopt;
        if (prot.aes)
            prot.aes->update(p, p, first);
        firstBlockDone = true;
        packetLength = getUint32(p);
        const std::uint32_t n = packetLength;
        std::string invalid;
        if (n > profile::kMaxPacketLength)
            invalid = "Packet too long: " + std::to_string(n);
        else if (n < 1 + profile::kMinPadding)
            invalid = "Packet length " + std::to_string(n) + " is too small (minimum is 5)";
        else if (prot.cipher && 4 + std::size_t(n) < cipherBlock)
            // The decrypted first block must lie inside the packet, and CBC can only decrypt
            // whole blocks. The padding rule gives every valid packet both properties.
            invalid = "Packet length " + std::to_string(n) + " is shorter than block size " +
                      std::to_string(cipherBlock);
        else if (prot.cipher && prot.cipher->mode == crypto::CipherMode::Cbc &&
                 (4 + std::size_t(n)) % cipherBlock)
            invalid = "Packet length " + std::to_string(n) +
                      " + 4 is not a multiple of block size " + std::to_string(cipherBlock);
        if (!invalid.empty()) {
            if (!(prot.cipher && prot.cipher->mode == crypto::CipherMode::Cbc && prot.hmac))
                fail(std::move(invalid));
            const Bytes r = crypto::randomBytes(4);
            const std::size_t span = kMaxDiscard - first;
            discardUntil = first + 1 + std::size_t(getUint32(r.data())) % span;
            discardCause = std::move(invalid);
        }
    }
    if (discardUntil) {
        if (in.size() < discardUntil)
            return std::nullopt;
        fail("MAC mismatch after an invalid packet length (" + discardCause + "; " +
             std::to_string(discardUntil) + " bytes read)");
    }
    const std::uint32_t n = packetLength;
    const std::size_t macLen = prot.macBytes();
    const std::size_t total = 4 + std::size_t(n) + macLen;
    if (in.size() < total)
        return std::nullopt;
    if (prot.aes && 4 + std::size_t(n) > first)
        prot.aes->update(p + first, p + first, 4 + n - first);
    // Authenticate before looking inside the packet.
    if (prot.hmac)
        checkMac(p, 4 + n, p + 4 + n);
    const std::uint8_t pad = p[4];
    if (pad >= n)
        fail("Padding length too large: " + std::to_string(pad) + " (packet length is " +
             std::to_string(n) + ")");
    const std::size_t payloadLen = n - pad - 1;
    const std::size_t minimum = paddingFor(payloadLen, 5, prot.paddingBlock());
    if (pad < minimum)
        fail("Invalid padding length: " + std::to_string(pad) +
             ", expected: " + std::to_string(minimum));
    return take(in, payloadLen, total, consumed);
}

} // namespace sshclock::ssh
