// Feeds arbitrary bytes to a PacketOpener under every protection the profile can negotiate
// (clear text, and each cipher with each MAC, both MAC placements) with fixed keys, and checks:
//  - only sshclock::Error comes out (anything else escapes and aborts the run);
//  - the input fed whole and fed one byte at a time gives the same packets, the same failure
//    and the same number of unread bytes;
//  - the input sealed as a payload opens back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "algorithms.h"
#include "error.h"
#include "packet.h"
#include "profile.h"

using namespace sshclock::ssh;

namespace {

struct Suite {
    const CipherSpec* cipher;
    const MacSpec* mac;
};

const std::vector<Suite>& suites() {
    static const std::vector<Suite> all = [] {
        std::vector<Suite> v{{nullptr, nullptr}};
        for (auto c : profile::kCiphers)
            for (auto m : profile::kMacs)
                v.push_back({findCipher(c), findMac(m)});
        return v;
    }();
    return all;
}

SecretBytes fixed(std::size_t n, std::uint8_t seed) {
    SecretBytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(seed ^ (i * 29));
    return b;
}

DirectionKeys keysFor(const Suite& s) {
    DirectionKeys k;
    k.cipher = s.cipher;
    k.mac = s.mac;
    if (s.cipher) {
        k.iv = fixed(s.cipher->ivBytes, 0x11);
        k.encryptionKey = fixed(s.cipher->keyBytes, 0x22);
    }
    if (s.mac)
        k.integrityKey = fixed(s.mac->keyBytes, 0x33);
    return k;
}

PacketOpener openerFor(const Suite& s) {
    PacketOpener o;
    if (s.cipher)
        o.setKeys(keysFor(s));
    return o;
}

struct Outcome {
    std::vector<Bytes> packets;
    std::string error;
    std::size_t leftover = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome whole(const Suite& s, const std::uint8_t* data, std::size_t size) {
    Outcome out;
    PacketOpener o = openerFor(s);
    Bytes in(data, data + size);
    try {
        while (auto p = o.open(in))
            out.packets.push_back(std::move(*p));
    } catch (const sshclock::Error& e) {
        out.error = e.what();
    }
    out.leftover = in.size();
    return out;
}

Outcome trickle(const Suite& s, const std::uint8_t* data, std::size_t size) {
    Outcome out;
    PacketOpener o = openerFor(s);
    Bytes in;
    try {
        for (std::size_t i = 0; i < size; ++i) {
            in.push_back(data[i]);
            while (auto p = o.open(in))
                out.packets.push_back(std::move(*p));
        }
    } catch (const sshclock::Error& e) {
        out.error = e.what();
    }
    out.leftover = in.size();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    for (const Suite& s : suites()) {
        const Outcome a = whole(s, data, size);
        const Outcome b = trickle(s, data, size);
        // After a failure the two may have stopped with different amounts buffered; before
        // one, they must agree byte for byte. After an invalid length under encrypt-and-MAC
        // CBC each opener reads on for an amount of its own random choosing before it fails,
        // so there one of them may still be reading when the other has failed.
        const auto readingOn = [](const Outcome& o) {
            return o.error.find("after an invalid packet length") != std::string::npos;
        };
        const bool sameError = a.error == b.error || (readingOn(a) && b.error.empty()) ||
                               (readingOn(b) && a.error.empty()) || (readingOn(a) && readingOn(b));
        if (a.packets != b.packets || !sameError ||
            (a.error.empty() && b.error.empty() && a.leftover != b.leftover))
            std::abort();

        PacketSealer sealer;
        if (s.cipher)
            sealer.setKeys(keysFor(s));
        Bytes wire;
        sealer.seal(ByteView(data, size), wire);
        PacketOpener o = openerFor(s);
        std::optional<Bytes> back = o.open(wire);
        if (!back || *back != Bytes(data, data + size) || !wire.empty())
            std::abort();
    }
    return 0;
}
