#pragma once

// The client side of the nine key-exchange methods of the profile, one object per exchange,
// and the key derivation of RFC 4253 section 7.2. Sans-I/O: a ClientKex builds the messages
// to send and takes the server's replies as payloads; the transport frames them.
//
// Every peer value is checked before it is used: DH f in 1 < f < p-1 and K not 1 or p-1, a
// group-exchange prime between the sizes asked for, X25519 and EC points through the crypto
// layer. A failed check throws KeyExchangeError; a message out of place or too short throws
// ProtocolError.

#include <memory>
#include <optional>
#include <string_view>

#include "algorithms.h"
#include "bytes.h"
#include "crypto.h"
#include "packet.h"

namespace sshclock::ssh {

enum class KexFamily {
    Curve25519, // RFC 8731: 30 ECDH_INIT, 31 ECDH_REPLY
    Ecdh,       // RFC 5656: same messages, NIST curves
    DhGroup,    // RFC 4253 / 8268: 30 KEXDH_INIT, 31 KEXDH_REPLY, fixed group
    DhGex,      // RFC 4419: 34 GEX_REQUEST, 31 GEX_GROUP, 32 GEX_INIT, 33 GEX_REPLY
};

struct KexMethod {
    std::string_view name;
    KexFamily family;
    crypto::HashAlg hash;
    crypto::Curve curve; // Ecdh only
    int group;           // DhGroup only: 14 or 1
};

// nullptr for a name that is not one of the profile's methods.
const KexMethod* findKexMethod(std::string_view name);

// Message numbers of the key-exchange replies and requests.
namespace kexmsg {
inline constexpr std::uint8_t kKexInit = 20;
inline constexpr std::uint8_t kNewKeys = 21;
inline constexpr std::uint8_t kEcdhInit = 30;  // also KEXDH_INIT
inline constexpr std::uint8_t kEcdhReply = 31; // also KEXDH_REPLY and GEX_GROUP
inline constexpr std::uint8_t kGexInit = 32;
inline constexpr std::uint8_t kGexReply = 33;
inline constexpr std::uint8_t kGexRequest = 34;
} // namespace kexmsg

// What a completed exchange hands to the transport.
struct KexOutcome {
    Bytes hostKey;            // K_S, the server's host key blob as sent
    Bytes signature;          // the signature blob over exchangeHash
    SecretBytes exchangeHash; // H
    SecretBytes sharedSecret; // K encoded as an mpint (uint32 length + bytes), as hashed
    crypto::HashAlg hash = crypto::HashAlg::Sha256;
};

class ClientKex {
public:
    // The identification lines come without CR LF; the KEXINIT payloads exactly as sent and
    // received. They are hashed at once, so the views need not outlive the constructor.
    ClientKex(const KexMethod& method, std::string_view clientId, std::string_view serverId,
              ByteView clientKexInit, ByteView serverKexInit);
    ~ClientKex();
    ClientKex(const ClientKex&) = delete;
    ClientKex& operator=(const ClientKex&) = delete;

    const KexMethod& method() const;

    // The client's first message (KEX_ECDH_INIT, KEXDH_INIT or GEX_REQUEST). Call once.
    Bytes start();
    // Takes one server message of this exchange (numbers 30-49). Returns the client's next
    // message when the method has one (GEX_INIT after GEX_GROUP). After the final reply,
    // complete() is true and outcome() holds the result.
    std::optional<Bytes> handle(ByteView payload);
    bool complete() const;
    const KexOutcome& outcome() const;
    // One-line summary of a message of this method for the trace log (fields, never secrets).
    std::string describe(ByteView payload) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended with
// HASH(K || H || K1 || ... ) until `length` bytes are there. K is the mpint encoding.
SecretBytes deriveKey(crypto::HashAlg hash, ByteView sharedSecretMpint, ByteView exchangeHash,
                      char letter, ByteView sessionId, std::size_t length);

struct SessionKeys {
    DirectionKeys clientToServer; // letters A, C, E
    DirectionKeys serverToClient; // letters B, D, F
};

SessionKeys deriveSessionKeys(const KexOutcome& outcome, ByteView sessionId,
                              const CipherSpec& cipherC2S, const MacSpec& macC2S,
                              const CipherSpec& cipherS2C, const MacSpec& macS2C);

} // namespace sshclock::ssh
