// Binary packet protection: round trips for every cipher x MAC, the framing rules checked
// against an independent decryption of what the sealer wrote, and the receive checks with
// crafted packets.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "algorithms.h"
#include "crypto.h"
#include "packet.h"
#include "profile.h"
#include "ssh_errors.h"

using namespace sshclock::ssh;

namespace {

// cipher and mac are either both set or both null, and two nulls mean clear text. The helpers rely
// on this pairing: name() looks only at cipher before it reads through mac, and craft() does the
// same.
struct Suite {
    const CipherSpec* cipher;
    const MacSpec* mac;
    std::string name() const {
        if (!cipher)
            return "clear";
        return std::string(cipher->name) + "+" + std::string(mac->name);
    }
};

// gtest finds this through argument-dependent lookup, so a failing parameter is shown as its suite
// name instead of the raw bytes of two pointers.
void PrintTo(const Suite& s, std::ostream* os) {
    *os << s.name();
}

// Every combination the profile can negotiate, and clear text first.
std::vector<Suite> allSuites() {
    std::vector<Suite> out{{nullptr, nullptr}};
    for (auto c : profile::kCiphers)
        for (auto m : profile::kMacs)
            out.push_back({findCipher(c), findMac(m)});
    return out;
}

// The bytes depend only on n and seed, so two separate calls give equal keys. With seed 1 they run
// 1, 8, 15 and so on, modulo 256; the step is odd, so no value repeats within 256 bytes.
SecretBytes filled(std::size_t n, std::uint8_t seed) {
    SecretBytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(seed + i * 7);
    return b;
}

// Sealers, openers, craft() and the checks each call this for themselves and still agree, because
// the result depends on nothing but the suite and the seed. The offsets keep the three secrets
// apart: with seed 1 the IV starts at 1, the encryption key at 51 and the integrity key at 101, so
// mixing them up would show. For clear text the three stay empty.
DirectionKeys keysFor(const Suite& s, std::uint8_t seed = 1) {
    DirectionKeys k;
    k.cipher = s.cipher;
    k.mac = s.mac;
    if (s.cipher) {
        k.iv = filled(s.cipher->ivBytes, seed);
        k.encryptionKey = filled(s.cipher->keyBytes, seed + 50);
    }
    if (s.mac)
        k.integrityKey = filled(s.mac->keyBytes, seed + 100);
    return k;
}

// The pattern runs 5, 36, 67 and on, and does not repeat within 256 bytes, so a payload that comes
// back shifted or cut short does not compare equal.
Bytes payloadOf(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(i * 31 + 5);
    return b;
}

// Network byte order, most significant byte first: 35001 becomes 00 00 88 B9.
void putU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Builds the wire form of a packet whose clear fields are given as they are (so they can be
// wrong): packet_length, then `sent` bytes (the padding length byte first, when sent >= 1,
// the rest filler), encrypted and MACed for the suite with sequence number `seq`. Under CBC
// filler is added to reach a whole block, as a real stream would carry further bytes.
Bytes craft(const Suite& s, std::uint32_t packetLength, std::uint8_t paddingLength,
            std::size_t sent, std::uint32_t seq = 0) {
    // The filler serves as both payload and padding, since the size comes from `sent` and not from
    // packetLength; the two may disagree.
    Bytes plain(4 + sent, 0xAB);
    putU32(plain.data(), packetLength);
    if (sent >= 1)
        plain[4] = paddingLength;
    // Clear text has no MAC, and everything below reads through s.mac.
    if (!s.cipher)
        return plain;
    if (s.cipher->mode == crypto::CipherMode::Cbc) {
        // Encrypt-then-MAC leaves the length field in clear, so block alignment counts from byte
        // 4; otherwise the length is encrypted too and counts. With sent = 13 and plain
        // encrypt-and-MAC, the 17 bytes grow to 32. The filler goes in before the MAC is computed,
        // so the MAC covers it.
        const std::size_t from = s.mac->encryptThenMac ? 4 : 0;
        while ((plain.size() - from) % 16)
            plain.push_back(0xAB);
    }
    const DirectionKeys k = keysFor(s);
    // A fresh cipher starts at the IV, so a crafted packet decrypts properly only as the first one
    // after setKeys().
    crypto::AesCipher aes(s.cipher->mode, k.encryptionKey, k.iv, true);
    crypto::Hmac hmac(s.mac->hash, k.integrityKey);
    std::uint8_t seqBytes[4];
    putU32(seqBytes, seq);
    Bytes mac(s.mac->macBytes);
    Bytes wire = plain;
    if (s.mac->encryptThenMac) {
        // Encryption must come first here: the MAC covers the sequence number, the clear length
        // and the ciphertext, all read from wire.
        aes.update(wire.data() + 4, wire.data() + 4, wire.size() - 4);
        hmac.compute({ByteView(seqBytes, 4), wire}, mac.data(), mac.size());
    } else {
        // The MAC covers the unencrypted packet, read from plain, which the in-place encryption of
        // wire leaves alone.
        hmac.compute({ByteView(seqBytes, 4), plain}, mac.data(), mac.size());
        aes.update(wire.data(), wire.data(), wire.size());
    }
    wire.insert(wire.end(), mac.begin(), mac.end());
    return wire;
}

// The same, one byte at a time: the outcome must not depend on how the bytes arrive.
std::string openErrorBytewise(const Suite& s, const Bytes& wire) {
    // One opener sees the same growing buffer on each call, so it must keep its progress between
    // calls without decrypting any byte twice. The loop ends at the first packet or error, and
    // later bytes are then not fed in.
    PacketOpener o;
    if (s.cipher)
        o.setKeys(keysFor(s));
    Bytes in;
    try {
        for (std::uint8_t b : wire) {
            in.push_back(b);
            if (o.open(in))
                return "opened";
        }
        return "incomplete";
    } catch (const PacketError& e) {
        return e.what();
    }
}

// Reduces a single open() call to text the tests can compare. "incomplete" means that the opener
// wants more bytes, which is how a check that fires too late shows up. The buffer is taken by
// value because open() removes what it consumes.
std::string openError(const Suite& s, Bytes wire) {
    PacketOpener o;
    if (s.cipher)
        o.setKeys(keysFor(s));
    try {
        auto r = o.open(wire);
        return r ? "opened" : "incomplete";
    } catch (const PacketError& e) {
        return e.what();
    }
}

} // namespace

class EverySuite : public ::testing::TestWithParam<Suite> {};

// The generator calls name() for each parameter, so every suite is a separate test that can be
// filtered on its own.
INSTANTIATE_TEST_SUITE_P(Packet, EverySuite, ::testing::ValuesIn(allSuites()),
                         [](const auto& info) {
                             // gtest does not accept characters such as '-', '+', '@' or '.' in a
                             // parameter name, so aes128-ctr+hmac-sha1 becomes
                             // aes128_ctr_hmac_sha1. The names must still differ after the
                             // replacement.
                             std::string n = info.param.name();
                             // The cast to unsigned char matters because isalnum is undefined for
                             // negative values other than EOF.
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

// The sealer's output decrypted here with a separate cipher object: the framing rules hold
// for every payload length, and the MAC sits over the right bytes for its placement.
TEST_P(EverySuite, SealedPacketsFollowTheFramingRules) {
    const Suite s = GetParam();
    PacketSealer sealer;
    if (s.cipher)
        sealer.setKeys(keysFor(s));
    const DirectionKeys k = keysFor(s);
    std::optional<crypto::AesCipher> aes;
    std::optional<crypto::Hmac> hmac;
    if (s.cipher) {
        // This one decrypting cipher serves all the packets below. Its CTR counter or CBC chain
        // carries on from packet to packet, so each encrypted byte must pass through it exactly
        // once and in order.
        aes.emplace(s.cipher->mode, k.encryptionKey, k.iv, false);
        hmac.emplace(s.mac->hash, k.integrityKey);
    }
    const bool etm = s.mac && s.mac->encryptThenMac;
    const std::size_t macLen = s.mac ? s.mac->macBytes : 0;
    // Without a cipher the SSH framing still aligns packets to 8 bytes; AES raises that to its own
    // block of 16.
    const std::size_t block = s.cipher ? 16 : 8;

    std::vector<std::size_t> lengths;
    // 41 consecutive lengths cover each remainder modulo 16 at least twice, so each possible
    // amount of padding comes up for both block sizes.
    for (std::size_t n = 0; n <= 40; ++n)
        lengths.push_back(n);
    for (std::size_t n : {100u, 1000u, 32768u})
        lengths.push_back(n);
    std::uint32_t seq = 0;
    for (std::size_t len : lengths) {
        const Bytes payload = payloadOf(len);
        Bytes wire = {0xEE}; // the sealer appends after what is already there
        sealer.seal(payload, wire);
        ASSERT_EQ(wire[0], 0xEE);
        wire.erase(wire.begin());
        // This has to be an ASSERT: a shorter result would make the subtraction below wrap around
        // and the iterators run past the buffer.
        ASSERT_GE(wire.size(), 4 + macLen);
        const std::size_t packetBytes = wire.size() - macLen;
        Bytes plain(wire.begin(), wire.begin() + std::ptrdiff_t(packetBytes));
        const ByteView gotMac(wire.data() + packetBytes, macLen);
        std::uint8_t seqBytes[4];
        putU32(seqBytes, seq);
        Bytes wantMac(macLen);
        // plain still holds the bytes as sent at this point. Under encrypt-then-MAC the MAC must
        // be computed before they are decrypted in place; in the other branch decryption has to
        // come first, because that MAC covers the clear packet.
        if (etm) {
            hmac->compute({ByteView(seqBytes, 4), plain}, wantMac.data(), macLen);
            aes->update(plain.data() + 4, plain.data() + 4, plain.size() - 4);
            // Only the part after the length field is encrypted, so only that part has to fill
            // whole blocks.
            EXPECT_EQ((plain.size() - 4) % block, 0u) << len;
        } else {
            if (aes)
                aes->update(plain.data(), plain.data(), plain.size());
            if (hmac)
                hmac->compute({ByteView(seqBytes, 4), plain}, wantMac.data(), macLen);
            EXPECT_EQ(plain.size() % block, 0u) << len;
        }
        EXPECT_EQ(Bytes(gotMac.begin(), gotMac.end()), wantMac) << len;
        const std::uint32_t packetLength =
            (std::uint32_t(plain[0]) << 24) | (plain[1] << 16) | (plain[2] << 8) | plain[3];
        const std::size_t pad = plain[4];
        EXPECT_EQ(packetLength, plain.size() - 4);
        EXPECT_EQ(packetLength, len + pad + 1);
        EXPECT_GE(pad, 4u);
        // Padding is the smallest amount of at least 4 that reaches alignment, so the worst case
        // is a gap of 3 plus a whole block. Under encrypt-then-MAC a payload of 12 gives 1 + 12 =
        // 13, a gap of 3, and thus a padding of 19.
        EXPECT_LE(pad, block + 3);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), plain.begin() + 5)) << len;
        // The number is never sent; both sides count packets, and clear packets count as well.
        ++seq;
    }
    EXPECT_EQ(sealer.sequenceNumber(), seq);
}

TEST_P(EverySuite, RoundTripWholeAndByteByByte) {
    const Suite s = GetParam();
    PacketSealer sealer;
    // Two openers, because each one's cipher state moves on with the stream it has read.
    PacketOpener whole, bytewise;
    if (s.cipher) {
        sealer.setKeys(keysFor(s));
        whole.setKeys(keysFor(s));
        bytewise.setKeys(keysFor(s));
    }
    std::vector<Bytes> payloads;
    Bytes stream;
    // 15 and 27 are the lengths that are aligned before any padding: 1 + 15 = 16 under
    // encrypt-then-MAC and 4 + 1 + 27 = 32 otherwise. They must still get a whole block of
    // padding. The packets lie back to back in one buffer, so the opener has to stop exactly at
    // each end.
    for (std::size_t len : {0u, 1u, 15u, 16u, 27u, 300u, 4097u}) {
        payloads.push_back(payloadOf(len));
        sealer.seal(payloads.back(), stream);
    }

    std::vector<Bytes> got;
    Bytes in = stream;
    // Each call gives one packet and takes its bytes off the front of the buffer; an empty result
    // ends the loop.
    while (auto p = whole.open(in))
        got.push_back(*p);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(got, payloads);

    std::vector<Bytes> gotBytewise;
    Bytes trickle;
    for (std::uint8_t b : stream) {
        trickle.push_back(b);
        // After each packet the loop calls open() again on the drained buffer, which must report
        // nothing instead of failing.
        while (auto p = bytewise.open(trickle))
            gotBytewise.push_back(*p);
    }
    EXPECT_TRUE(trickle.empty());
    EXPECT_EQ(gotBytewise, payloads);
    EXPECT_EQ(whole.sequenceNumber(), payloads.size());
    EXPECT_EQ(bytewise.sequenceNumber(), payloads.size());
}

TEST_P(EverySuite, SequenceNumberWrapsAndIsPartOfTheMac) {
    const Suite s = GetParam();
    PacketSealer sealer;
    PacketOpener opener;
    if (s.cipher) {
        sealer.setKeys(keysFor(s));
        opener.setKeys(keysFor(s));
    }
    // The first packet uses 0xFFFFFFFF and wraps the counter to 0; the second uses 0 and leaves it
    // at 1.
    sealer.setSequenceNumber(0xFFFFFFFFu);
    opener.setSequenceNumber(0xFFFFFFFFu);
    Bytes wire;
    sealer.seal(payloadOf(10), wire);
    sealer.seal(payloadOf(11), wire);
    EXPECT_EQ(sealer.sequenceNumber(), 1u);
    EXPECT_EQ(opener.open(wire), payloadOf(10));
    EXPECT_EQ(opener.sequenceNumber(), 0u);
    EXPECT_EQ(opener.open(wire), payloadOf(11));
    EXPECT_EQ(opener.sequenceNumber(), 1u);

    if (s.mac) {
        PacketOpener offByOne;
        offByOne.setKeys(keysFor(s));
        // The packet is sealed with number 0 and opened with 1. The number enters only the MAC and
        // not the encryption, so length and padding decrypt correctly and the MAC is the one thing
        // that can differ.
        offByOne.setSequenceNumber(1);
        Bytes w;
        PacketSealer at0;
        at0.setKeys(keysFor(s));
        at0.seal(payloadOf(3), w);
        try {
            offByOne.open(w);
            ADD_FAILURE() << "a packet MACed with another sequence number was accepted";
        } catch (const PacketError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("PacketError(MAC mismatch, expected: ["))
                << e.what();
        }
    }
}

TEST(Packet, CounterRunsOnAcrossNewKeys) {
    const Suite s{findCipher("aes256-ctr"), findMac("hmac-sha2-512-etm@openssh.com")};
    PacketSealer sealer;
    PacketOpener opener;
    Bytes wire;
    // No keys are set yet, so these three packets go out in clear and bring both counters to 3.
    for (int i = 0; i < 3; ++i)
        sealer.seal(payloadOf(5), wire);
    // Draining the buffer matters: the encrypted packet sealed later must be at its front when the
    // keys change.
    while (opener.open(wire))
        ;
    sealer.setKeys(keysFor(s));
    opener.setKeys(keysFor(s));
    // Checked directly, because if both sides restarted at 0 the round trip below would still
    // succeed.
    EXPECT_EQ(sealer.sequenceNumber(), 3u);
    EXPECT_EQ(opener.sequenceNumber(), 3u);
    sealer.seal(payloadOf(9), wire);
    EXPECT_EQ(opener.open(wire), payloadOf(9));
    EXPECT_EQ(opener.sequenceNumber(), 4u);
}

TEST(Packet, ReceiveChecksGiveTheirExactTexts) {
    const Suite clear{nullptr, nullptr};
    // ctr and cbc encrypt the length field, so the opener needs a whole block to read it: 4 + 12 =
    // 16 bytes in the cases below. clear and the two EtM suites show the length as it is, so 5
    // bytes are enough there.
    const Suite ctr{findCipher("aes128-ctr"), findMac("hmac-sha1")};
    const Suite cbc{findCipher("aes128-cbc"), findMac("hmac-sha2-256")};
    const Suite etm{findCipher("aes256-ctr"), findMac("hmac-sha2-256-etm@openssh.com")};
    const Suite etmCbc{findCipher("aes256-cbc"), findMac("hmac-sha2-512-etm@openssh.com")};
    struct Case {
        const char* what;
        Suite suite;
        std::uint32_t packetLength;
        // Without EtM, the value a message calls "expected" is the least padding allowed for the
        // implied payload. Length 12 with padding 3 implies 8 payload bytes; 4 + 1 + 8 = 13 needs
        // 3 more to reach 16, which is below 4, so the minimum is 11. More than the minimum is
        // accepted.
        std::uint8_t padding;
        std::size_t sent;
        std::string expected;
    };
    // `sent`: bytes after the length field that are actually on the wire. A packet whose
    // length field lies is sent with only its real bytes: a check that needs no more must
    // fire without waiting for bytes that never come.
    const std::vector<Case> cases = {
        {"too long, clear", clear, 35001, 4, 1, "PacketError(Packet too long: 35001)"},
        {"too long, first block under CTR", ctr, 35001, 4, 12,
         "PacketError(Packet too long: 35001)"},
        {"too long, huge", ctr, 0xFFFFFFFFu, 4, 12, "PacketError(Packet too long: 4294967295)"},
        {"too long, EtM", etm, 35001, 4, 1, "PacketError(Packet too long: 35001)"},
        {"length 35000 is read", clear, 35000, 12, 35000, "opened"},
        {"length 35000 is read, CTR", ctr, 35000, 20, 35000, "opened"},
        {"short padding, clear", clear, 8, 4, 8,
         "PacketError(Invalid padding length: 4, expected: 8)"},
        {"short padding, CTR", ctr, 17, 5, 17,
         "PacketError(Invalid padding length: 5, expected: 16)"},
        {"padding 3, clear", clear, 12, 3, 12,
         "PacketError(Invalid padding length: 3, expected: 11)"},
        {"padding = packet length, clear", clear, 12, 12, 12,
         "PacketError(Padding length too large: 12 (packet length is 12))"},
        {"padding > packet length, CBC", cbc, 28, 200, 28,
         "PacketError(Padding length too large: 200 (packet length is 28))"},
        {"length below 5", clear, 4, 3, 4,
         "PacketError(Packet length 4 is too small (minimum is 5))"},
        {"packet shorter than one block", ctr, 8, 4, 12,
         "PacketError(Packet length 8 is shorter than block size 16)"},
        {"EtM not block aligned", etm, 20, 4, 20,
         "PacketError(Encrypted payload length 20 is not a multiple of block size 16)"},
        {"EtM padding 3", etm, 16, 3, 16,
         "PacketError(Padding length too small: 3 (minimum is 4))"},
        {"EtM padding 0", etmCbc, 32, 0, 32,
         "PacketError(Padding length too small: 0 (minimum is 4))"},
        {"EtM padding = length", etm, 16, 16, 16,
         "PacketError(Padding length too large: 16 (packet length is 16))"},
        {"EtM empty", etm, 0, 0, 0,
         "PacketError(Packet length 0 leaves no room for the padding length)"},
        {"EtM with larger padding is fine", etm, 32, 20, 32, "opened"},
        {"EaM with larger padding is fine", cbc, 44, 30, 44, "opened"},
    };
    for (const Case& c : cases) {
        Bytes wire = craft(c.suite, c.packetLength, c.padding, c.sent);
        EXPECT_EQ(openError(c.suite, wire), c.expected) << c.what;
        EXPECT_EQ(openErrorBytewise(c.suite, wire), c.expected) << c.what << ", byte by byte";
    }
}

TEST(Packet, MacMismatchNamesBothMacsInDecimal) {
    for (const char* macName : {"hmac-sha2-256-96", "hmac-md5", "hmac-sha2-512-etm@openssh.com"}) {
        const Suite s{findCipher("aes128-ctr"), findMac(macName)};
        // Length 28 and padding 10 are valid for the first two suites, so only the MAC can fail.
        // For the EtM suite 28 is not a multiple of 16, so the expected text also requires the MAC
        // check to come before the alignment check.
        Bytes wire = craft(s, 28, 10, 28);
        const std::size_t macLen = s.mac->macBytes;
        const Bytes good(wire.end() - std::ptrdiff_t(macLen), wire.end());
        // One flipped bit in the last byte shows that the whole MAC is compared; the good copy was
        // taken before this.
        wire.back() ^= 0x01;
        auto list = [](ByteView b) {
            std::string t = "[";
            for (std::size_t i = 0; i < b.size(); ++i)
                t += (i ? ", " : "") + std::to_string(b[i]);
            return t + "]";
        };
        const Bytes bad(wire.end() - std::ptrdiff_t(macLen), wire.end());
        EXPECT_EQ(openError(s, wire), "PacketError(MAC mismatch, expected: " + list(good) +
                                          ", actual: " + list(bad) + ")")
            << macName;
    }
}

TEST(Packet, LengthIsCheckedAsSoonAsTheFirstBlockArrives) {
    const Suite s{findCipher("aes256-ctr"), findMac("hmac-sha2-512")};
    Bytes wire = craft(s, 35001, 4, 12);
    PacketOpener o;
    o.setKeys(keysFor(s));
    // The length field is complete after 4 bytes, but under encrypt-and-MAC it can only be read
    // once a block of 16 has arrived. Byte 15 must therefore give no result, and byte 16 must fail
    // without waiting for the other 34989.
    Bytes in(wire.begin(), wire.begin() + 15);
    EXPECT_FALSE(o.open(in));
    in.push_back(wire[15]);
    EXPECT_THROW(o.open(in), PacketError);
    // Once failed, it stays failed.
    EXPECT_THROW(o.open(in), PacketError);
}

// Encrypt-and-MAC under CBC: a decrypted length that cannot be right is not refused at once
// (that would tell an observer the length check fired, not the MAC); the opener reads on for
// a random amount, at most 256 KiB in all, and then fails as a MAC failure.
TEST(Packet, InvalidLengthUnderCbcEncryptAndMacReadsOnThenFailsAsAMacFailure) {
    struct Case {
        const char* what;
        Suite suite;
        std::uint32_t packetLength;
        const char* cause;
    } cases[] = {
        {"too long",
         {findCipher("aes128-cbc"), findMac("hmac-sha2-256")},
         35001,
         "Packet too long: 35001"},
        {"not block aligned",
         {findCipher("aes256-cbc"), findMac("hmac-sha1")},
         20,
         "Packet length 20 + 4 is not a multiple of block size 16"},
        {"too small",
         {findCipher("aes128-cbc"), findMac("hmac-md5")},
         4,
         "Packet length 4 is too small (minimum is 5)"},
    };
    constexpr std::size_t kMax = 256 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::size_t> amounts;
        for (int run = 0; run < 8; ++run) {
            Bytes wire = craft(c.suite, c.packetLength, 4, 12);
            // Cuts off the MAC and leaves just the first block, which holds the bad length.
            wire.resize(16);
            PacketOpener o;
            o.setKeys(keysFor(c.suite));
            Bytes in = wire;
            std::string error;
            // The limit ends the loop for an opener that never fails; error then stays empty and
            // the prefix check below reports it.
            while (error.empty() && in.size() <= kMax + 1024) {
                try {
                    EXPECT_FALSE(o.open(in));
                    // The buffer grows in steps of 1 KiB, and its size at the failure is the
                    // measure of how far the opener read on. This works because the opener leaves
                    // the bytes in the buffer while it waits.
                    in.resize(in.size() + 1024, 0x5a);
                } catch (const PacketError& e) {
                    error = e.text();
                }
            }
            EXPECT_TRUE(error.starts_with(std::string("PacketError(MAC mismatch after an "
                                                      "invalid packet length (") +
                                          c.cause + "; "))
                << error;
            // The extra 1024 allows for one growth step beyond the limit, as the size is only
            // known to the nearest step.
            EXPECT_LE(in.size(), kMax + 1024);
            amounts.insert(in.size());
        }
        EXPECT_GT(amounts.size(), 1u) << "the amount read on must be random";
    }
    // Under CTR and under encrypt-then-MAC the length is refused at once: there is no CBC
    // padding oracle to hide, and under EtM the MAC is checked before anything is decrypted.
    const Suite ctr{findCipher("aes128-ctr"), findMac("hmac-sha2-256")};
    Bytes wire = craft(ctr, 35001, 4, 12);
    EXPECT_EQ(openError(ctr, wire), "PacketError(Packet too long: 35001)");
}

TEST(Packet, CorruptedCiphertextIsCaughtByTheMacForEveryMac) {
    for (auto c : profile::kCiphers) {
        for (auto m : profile::kMacs) {
            const Suite s{findCipher(c), findMac(m)};
            PacketSealer sealer;
            sealer.setKeys(keysFor(s));
            Bytes wire;
            sealer.seal(payloadOf(40), wire);
            // Under CBC this garbles the second encrypted block and one bit of the third, while
            // the first block, with length and padding, stays intact. The failure must therefore
            // come from the MAC and not from a framing check.
            wire[20] ^= 0x80; // inside the payload, past the first block
            const std::string err = openError(s, wire);
            EXPECT_TRUE(err.starts_with("PacketError(MAC mismatch")) << s.name() << ": " << err;
        }
    }
}

TEST(Packet, WrongKeySizesAreRefused) {
    DirectionKeys k = keysFor({findCipher("aes256-ctr"), findMac("hmac-sha2-256")});
    // 16 bytes is a legal AES key size, only not for aes256-ctr, so the size must be checked
    // against the chosen cipher.
    k.encryptionKey.resize(16);
    PacketSealer sealer;
    EXPECT_THROW(sealer.setKeys(k), CryptoError);
}
