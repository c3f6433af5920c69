// Key files: the openssh-key-v1 container (OpenSSH's PROTOCOL.key) with bcrypt-pbkdf, and
// PEM / PKCS#8 through OpenSSL's decoders; signing through EVP.
//
// Blowfish's initial state (the P-array and S-boxes) is the fractional part of pi in hex; it
// is computed once with OpenSSL's big numbers rather than typed in as a table, and the cipher
// rounds run on OpenSSL's Blowfish block function over a state this file fills itself (the
// "expensive key schedule" of bcrypt is not something OpenSSL offers).

// BF_encrypt and the BF_KEY layout are deprecated in OpenSSL 3 but still the plain block
// function this needs.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "private_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "crypto.h"
#include "ossl_handles.h"
#include "ssh_errors.h"
#include "wire.h"

namespace sshclock::ssh {

namespace {

// One owner per OpenSSL handle type (ossl_handles.h).
using namespace ossl;

// OpenSSL's own reason could quote nothing secret, but it is not needed either: a failure
// names the step only.
[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    throw KeyFileError(what);
}
void check(int rc, const char* what) {
    if (rc != 1)
        fail(std::string(what) + " failed");
}
template <class T> T* checkPtr(T* p, const char* what) {
    if (!p)
        fail(std::string(what) + " failed");
    return p;
}

BnPtr bnFrom(ByteView magnitude) {
    return BnPtr(
        checkPtr(BN_bin2bn(magnitude.data(), int(magnitude.size()), nullptr), "BN_bin2bn"));
}

Bytes bnBytes(const BIGNUM* bn) {
    Bytes out(std::size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// ---- text armour ---------------------------------------------------------------------------

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Whitespace is skipped; '=' ends the data; anything else is refused.
SecretBytes base64Decode(std::string_view text) {
    SecretBytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    bool ended = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        if (c == '=') {
            ended = true;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || ended)
            fail("Malformed key file: bad base64");
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
        }
    }
    acc = 0;
    return out;
}

// The openssh-key-v1 binary inside its armour, or nothing when the text has no such armour.
std::optional<SecretBytes> opensshBinary(std::string_view text) {
    const std::size_t begin = text.find(kOpensshBegin);
    if (begin == std::string_view::npos)
        return std::nullopt;
    const std::size_t body = begin + kOpensshBegin.size();
    const std::size_t end = text.find(kOpensshEnd, body);
    if (end == std::string_view::npos)
        fail("Malformed key file: no end line");
    return base64Decode(text.substr(body, end - body));
}

// ---- Blowfish and bcrypt-pbkdf --------------------------------------------------------------

// The first 18 + 1024 32-bit words of pi's fractional part: Blowfish's initial state.
const BF_KEY& blowfishInitialState() {
    static BF_KEY state;
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int kWords = BF_ROUNDS + 2 + 4 * 256;
        constexpr int kBits = kWords * 32;
        constexpr int kGuard = 64;
        const int scale = kBits + kGuard;
        BnCtxPtr ctx(checkPtr(BN_CTX_new(), "BN_CTX_new"));
        // atan(1/x) * 2^scale = sum (-1)^k 2^scale / ((2k+1) x^(2k+1)), in integers.
        auto arctanInverse = [&](BN_ULONG x) {
            BnPtr sum(checkPtr(BN_new(), "BN_new"));
            BnPtr power(checkPtr(BN_new(), "BN_new"));
            BnPtr term(checkPtr(BN_new(), "BN_new"));
            BN_zero(sum.get());
            check(BN_set_word(power.get(), 1), "BN_set_word");
            check(BN_lshift(power.get(), power.get(), scale), "BN_lshift");
            BN_div_word(power.get(), x);
            for (BN_ULONG k = 0; !BN_is_zero(power.get()); ++k) {
                checkPtr(BN_copy(term.get(), power.get()), "BN_copy");
                BN_div_word(term.get(), 2 * k + 1);
                if (k % 2 == 0)
                    check(BN_add(sum.get(), sum.get(), term.get()), "BN_add");
                else
                    check(BN_sub(sum.get(), sum.get(), term.get()), "BN_sub");
                BN_div_word(power.get(), x * x);
            }
            return sum;
        };
        // Machin: pi = 16 atan(1/5) - 4 atan(1/239).
        BnPtr a = arctanInverse(5);
        BnPtr b = arctanInverse(239);
        check(BN_mul_word(a.get(), 16), "BN_mul_word");
        check(BN_mul_word(b.get(), 4), "BN_mul_word");
        BnPtr pi(checkPtr(BN_new(), "BN_new"));
        check(BN_sub(pi.get(), a.get(), b.get()), "BN_sub");
        check(BN_rshift(pi.get(), pi.get(), kGuard), "BN_rshift");
        BN_mask_bits(pi.get(), kBits); // drops the integer part, 3
        std::array<std::uint8_t, kBits / 8> digits{};
        if (BN_bn2binpad(pi.get(), digits.data(), int(digits.size())) != int(digits.size()))
            fail("BN_bn2binpad failed");
        auto word = [&](int i) {
            const std::uint8_t* p = &digits[std::size_t(i) * 4];
            return static_cast<BF_LONG>(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                        std::uint32_t(p[2]) << 8 | p[3]);
        };
        for (int i = 0; i < BF_ROUNDS + 2; ++i)
            state.P[i] = word(i);
        for (int i = 0; i < 4 * 256; ++i)
            state.S[i] = word(BF_ROUNDS + 2 + i);
    });
    return state;
}

// The next big-endian word of `data`, read cyclically.
std::uint32_t streamWord(ByteView data, std::size_t& at) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= data.size())
            at = 0;
        w = (w << 8) | data[at++];
    }
    return w;
}

// Blowfish's key schedule with an optional salt mixed into the running block (bcrypt's
// "expandstate"; without salt, "expand0state").
void expandState(BF_KEY& s, ByteView salt, ByteView key) {
    std::size_t at = 0;
    for (int i = 0; i < BF_ROUNDS + 2; ++i)
        s.P[i] ^= streamWord(key, at);
    at = 0;
    BF_LONG block[2] = {0, 0};
    auto next = [&] {
        if (!salt.empty()) {
            block[0] ^= streamWord(salt, at);
            block[1] ^= streamWord(salt, at);
        }
        BF_encrypt(block, &s);
    };
    for (int i = 0; i < BF_ROUNDS + 2; i += 2) {
        next();
        s.P[i] = block[0];
        s.P[i + 1] = block[1];
    }
    for (int i = 0; i < 4 * 256; i += 2) {
        next();
        s.S[i] = block[0];
        s.S[i + 1] = block[1];
    }
}

// bcrypt's hash of the SHA-512 digests of the passphrase and of the salt: 32 bytes.
std::array<std::uint8_t, 32> bcryptHash(ByteView sha2pass, ByteView sha2salt) {
    BF_KEY s = blowfishInitialState();
    expandState(s, sha2salt, sha2pass);
    for (int i = 0; i < 64; ++i) {
        expandState(s, {}, sha2salt);
        expandState(s, {}, sha2pass);
    }
    constexpr std::string_view kMagic = "OxychromaticBlowfishSwatDynamite";
    BF_LONG words[8];
    std::size_t at = 0;
    for (auto& w : words)
        w = streamWord(view(kMagic), at);
    for (int round = 0; round < 64; ++round)
        for (int i = 0; i < 8; i += 2)
            BF_encrypt(&words[i], &s);
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i) {
        out[std::size_t(4 * i + 3)] = std::uint8_t(words[i] >> 24);
        out[std::size_t(4 * i + 2)] = std::uint8_t(words[i] >> 16);
        out[std::size_t(4 * i + 1)] = std::uint8_t(words[i] >> 8);
        out[std::size_t(4 * i + 0)] = std::uint8_t(words[i]);
    }
    OPENSSL_cleanse(&s, sizeof s);
    OPENSSL_cleanse(words, sizeof words);
    return out;
}

// ---- building EVP keys from their parts ---------------------------------------------------

PkeyPtr fromParams(const char* type, OSSL_PARAM_BLD* bld) {
    ParamPtr params(checkPtr(OSSL_PARAM_BLD_to_param(bld), "OSSL_PARAM_BLD_to_param"));
    PkeyCtxPtr ctx(
        checkPtr(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), "EVP_PKEY_CTX_new"));
    check(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), "Building the key");
    return PkeyPtr(raw);
}

struct CurveInfo {
    std::string_view sshName;        // "nistp256"
    const char* group;               // OpenSSL's group name
    std::string_view otherGroupName; // the same curve's SEC / X9.62 name, as keys report it
    const EVP_MD* (*md)();
};
constexpr std::array<CurveInfo, 3> kCurves = {{
    {"nistp256", "P-256", "prime256v1", EVP_sha256},
    {"nistp384", "P-384", "secp384r1", EVP_sha384},
    {"nistp521", "P-521", "secp521r1", EVP_sha512},
}};

const CurveInfo* curveBySshName(std::string_view name) {
    for (const CurveInfo& c : kCurves)
        if (c.sshName == name)
            return &c;
    return nullptr;
}

PkeyPtr ecKey(const CurveInfo& curve, ByteView point, ByteView d) {
    BnPtr priv = bnFrom(d);
    ParamBldPtr bld(checkPtr(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    check(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0),
          "OSSL_PARAM_BLD_push_utf8_string");
    check(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                           point.size()),
          "OSSL_PARAM_BLD_push_octet_string");
    check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()),
          "OSSL_PARAM_BLD_push_BN");
    return fromParams("EC", bld.get());
}

PkeyPtr rsaKey(ByteView n, ByteView e, ByteView d, ByteView iqmp, ByteView p, ByteView q) {
    BnPtr bn = bnFrom(n), be = bnFrom(e), bd = bnFrom(d), bi = bnFrom(iqmp), bp = bnFrom(p),
          bq = bnFrom(q);
    BnPtr dmp1(checkPtr(BN_new(), "BN_new")), dmq1(checkPtr(BN_new(), "BN_new")),
        t(checkPtr(BN_new(), "BN_new"));
    BnCtxPtr ctx(checkPtr(BN_CTX_new(), "BN_CTX_new"));
    if (BN_is_zero(bp.get()) || BN_is_zero(bq.get()) || BN_is_zero(bn.get()))
        fail("Malformed RSA key");
    checkPtr(BN_copy(t.get(), bp.get()), "BN_copy");
    check(BN_sub_word(t.get(), 1), "BN_sub_word");
    check(BN_mod(dmp1.get(), bd.get(), t.get(), ctx.get()), "BN_mod");
    checkPtr(BN_copy(t.get(), bq.get()), "BN_copy");
    check(BN_sub_word(t.get(), 1), "BN_sub_word");
    check(BN_mod(dmq1.get(), bd.get(), t.get(), ctx.get()), "BN_mod");
    ParamBldPtr bld(checkPtr(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    const std::pair<const char*, BIGNUM*> parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, bn.get()},           {OSSL_PKEY_PARAM_RSA_E, be.get()},
        {OSSL_PKEY_PARAM_RSA_D, bd.get()},           {OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bi.get()},
    };
    for (const auto& [name, value] : parts)
        check(OSSL_PARAM_BLD_push_BN(bld.get(), name, value), "OSSL_PARAM_BLD_push_BN");
    return fromParams("RSA", bld.get());
}

// The SSH public blob and type of an EVP key.
std::pair<std::string, Bytes> publicOf(EVP_PKEY* key) {
    Writer w;
    std::string type;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: {
        std::array<std::uint8_t, 32> pub{};
        std::size_t len = pub.size();
        check(EVP_PKEY_get_raw_public_key(key, pub.data(), &len), "Reading the public key");
        type = "ssh-ed25519";
        w.string(type).string(ByteView(pub.data(), len));
        break;
    }
    case EVP_PKEY_EC: {
        char group[64] = {};
        std::size_t len = 0;
        check(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                             &len),
              "Reading the curve");
        const CurveInfo* curve = nullptr;
        for (const CurveInfo& c : kCurves)
            if (std::string_view(group) == c.group || std::string_view(group) == c.otherGroupName)
                curve = &c;
        if (!curve)
            fail("Unsupported curve: " + escapeText(group));
        EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       "uncompressed");
        std::uint8_t point[1 + 2 * 66];
        check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof point, &len),
              "Reading the public point");
        type = "ecdsa-sha2-" + std::string(curve->sshName);
        w.string(type).string(curve->sshName).string(ByteView(point, len));
        break;
    }
    case EVP_PKEY_RSA: {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), "Reading the modulus");
        BnPtr nOwner(n);
        check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), "Reading the exponent");
        BnPtr eOwner(e);
        if (BN_num_bits(n) < 1024)
            fail("RSA key shorter than 1024 bits");
        type = "ssh-rsa";
        w.string(type).mpintUnsigned(bnBytes(e)).mpintUnsigned(bnBytes(n));
        break;
    }
    default:
        fail("Unsupported key type");
    }
    return {type, w.take()};
}

// ---- openssh-key-v1 -------------------------------------------------------------------------

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

struct Container {
    std::string cipher, kdf;
    Bytes kdfOptions;
    Bytes publicBlob;
    Bytes sealed;
};

Container readContainer(ByteView binary) {
    try {
        Reader r(binary, "key file");
        const ByteView magic = r.bytes(kMagic.size());
        if (asText(magic) != kMagic)
            fail("Not an openssh-key-v1 key file");
        Container c;
        c.cipher = r.text();
        c.kdf = r.text();
        const ByteView options = r.string();
        c.kdfOptions.assign(options.begin(), options.end());
        if (r.uint32() != 1)
            fail("Key files with more than one key are not supported");
        const ByteView pub = r.string();
        c.publicBlob.assign(pub.begin(), pub.end());
        const ByteView sealed = r.string();
        c.sealed.assign(sealed.begin(), sealed.end());
        r.expectEnd();
        return c;
    } catch (const ProtocolError&) {
        fail("Malformed key file: truncated");
    }
}

struct CipherChoice {
    crypto::CipherMode mode;
    std::size_t keyLen;
};

std::optional<CipherChoice> cipherFor(std::string_view name) {
    if (name == "aes256-ctr")
        return CipherChoice{crypto::CipherMode::Ctr, 32};
    if (name == "aes128-ctr")
        return CipherChoice{crypto::CipherMode::Ctr, 16};
    if (name == "aes256-cbc")
        return CipherChoice{crypto::CipherMode::Cbc, 32};
    if (name == "aes128-cbc")
        return CipherChoice{crypto::CipherMode::Cbc, 16};
    return std::nullopt;
}

SecretBytes unseal(const Container& c, std::optional<ByteView> passphrase) {
    if (c.cipher == "none") {
        if (c.kdf != "none")
            fail("Malformed key file: key derivation without a cipher");
        return SecretBytes(c.sealed.begin(), c.sealed.end());
    }
    const auto cipher = cipherFor(c.cipher);
    if (!cipher)
        fail("Unsupported key file cipher: " + escapeText(c.cipher));
    if (c.kdf != "bcrypt")
        fail("Unsupported key file key derivation: " + escapeText(c.kdf));
    if (!passphrase)
        throw KeyPassphraseError("Passphrase needed");
    ByteView salt;
    std::uint32_t rounds = 0;
    try {
        Reader r(c.kdfOptions, "key derivation options");
        salt = r.string();
        rounds = r.uint32();
        r.expectEnd();
    } catch (const ProtocolError&) {
        fail("Malformed key file: key derivation options");
    }
    // ssh-keygen uses 16 rounds by default and -a sets more; beyond this a hostile file
    // would only burn time.
    if (rounds == 0 || rounds > 4096 || salt.empty() || salt.size() > 1024)
        fail("Malformed key file: key derivation options");
    if (c.sealed.size() % 16 != 0)
        fail("Malformed key file: encrypted part is not whole blocks");
    SecretBytes keyIv(cipher->keyLen + 16);
    bcryptPbkdf(*passphrase, salt, rounds, keyIv.data(), keyIv.size());
    crypto::AesCipher aes(cipher->mode, ByteView(keyIv.data(), cipher->keyLen),
                          ByteView(keyIv.data() + cipher->keyLen, 16), false);
    SecretBytes plain(c.sealed.size());
    if (!plain.empty())
        aes.update(c.sealed.data(), plain.data(), plain.size());
    return plain;
}

PkeyPtr keyFromPrivateSection(ByteView plain, bool encrypted) {
    Reader r(plain, "private key");
    const std::uint32_t check1 = r.uint32();
    const std::uint32_t check2 = r.uint32();
    if (check1 != check2) {
        if (encrypted)
            throw KeyPassphraseError("Incorrect passphrase");
        fail("Malformed key file: check values differ");
    }
    const std::string type = r.text();
    PkeyPtr key;
    if (type == "ssh-ed25519") {
        const ByteView pub = r.string();
        const ByteView secret = r.string();
        if (pub.size() != 32 || secret.size() != 64)
            fail("Malformed Ed25519 key");
        key.reset(
            checkPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), 32),
                     "Building the key"));
    } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
        const std::string curveName = r.text();
        const ByteView point = r.string();
        const ByteView d = r.mpintUnsigned();
        const CurveInfo* curve = curveBySshName(curveName);
        if (!curve || type != "ecdsa-sha2-" + curveName)
            fail("Unsupported curve: " + escapeText(curveName));
        key = ecKey(*curve, point, d);
    } else if (type == "ssh-rsa") {
        const ByteView n = r.mpintUnsigned();
        const ByteView e = r.mpintUnsigned();
        const ByteView d = r.mpintUnsigned();
        const ByteView iqmp = r.mpintUnsigned();
        const ByteView p = r.mpintUnsigned();
        const ByteView q = r.mpintUnsigned();
        key = rsaKey(n, e, d, iqmp, p, q);
    } else {
        fail("Unsupported key type: " + escapeText(type));
    }
    r.string(); // comment
    // Padding 1, 2, 3, ... up to the cipher's block size.
    const ByteView padding = r.rest();
    for (std::size_t i = 0; i < padding.size(); ++i)
        if (padding[i] != std::uint8_t(i + 1))
            fail("Malformed key file: bad padding");
    return key;
}

// ---- PEM / PKCS#8 ---------------------------------------------------------------------------

struct PassphraseArg {
    std::optional<ByteView> passphrase;
    bool asked = false;
};

int pemPassphrase(char* buf, int size, int, void* arg) {
    auto* a = static_cast<PassphraseArg*>(arg);
    a->asked = true;
    if (!a->passphrase || a->passphrase->size() > std::size_t(size))
        return -1;
    std::memcpy(buf, a->passphrase->data(), a->passphrase->size());
    return int(a->passphrase->size());
}

bool looksEncryptedPem(std::string_view text) {
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

bool looksPem(std::string_view text) {
    return text.find("-----BEGIN ") != std::string_view::npos &&
           text.find("PRIVATE KEY-----") != std::string_view::npos;
}

PkeyPtr readPem(ByteView fileText, std::optional<ByteView> passphrase) {
    const std::string_view text = asText(fileText);
    const bool encrypted = looksEncryptedPem(text);
    if (encrypted && !passphrase)
        throw KeyPassphraseError("Passphrase needed");
    BioPtr bio(checkPtr(BIO_new_mem_buf(fileText.data(), int(fileText.size())), "BIO_new"));
    PassphraseArg arg{passphrase};
    EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, pemPassphrase, &arg);
    if (!raw) {
        ERR_clear_error();
        if (encrypted)
            throw KeyPassphraseError("Incorrect passphrase");
        fail("Malformed PEM key file");
    }
    return PkeyPtr(raw);
}

} // namespace

void bcryptPbkdf(ByteView passphrase, ByteView salt, unsigned rounds, std::uint8_t* out,
                 std::size_t outLen) {
    if (rounds == 0 || outLen == 0 || outLen > 32 * 32)
        throw KeyFileError("bcrypt-pbkdf: bad parameters");
    const std::size_t stride = (outLen + 31) / 32;
    std::size_t amount = (outLen + stride - 1) / stride;
    const SecretBytes sha2pass = crypto::hash(crypto::HashAlg::Sha512, passphrase);
    std::size_t left = outLen;
    for (std::uint32_t count = 1; left > 0; ++count) {
        Bytes countSalt(salt.begin(), salt.end());
        countSalt.push_back(std::uint8_t(count >> 24));
        countSalt.push_back(std::uint8_t(count >> 16));
        countSalt.push_back(std::uint8_t(count >> 8));
        countSalt.push_back(std::uint8_t(count));
        SecretBytes sha2salt = crypto::hash(crypto::HashAlg::Sha512, countSalt);
        std::array<std::uint8_t, 32> tmp = bcryptHash(sha2pass, sha2salt);
        std::array<std::uint8_t, 32> acc = tmp;
        for (unsigned i = 1; i < rounds; ++i) {
            sha2salt = crypto::hash(crypto::HashAlg::Sha512, tmp);
            tmp = bcryptHash(sha2pass, sha2salt);
            for (std::size_t j = 0; j < acc.size(); ++j)
                acc[j] ^= tmp[j];
        }
        amount = std::min(amount, left);
        std::size_t i = 0;
        for (; i < amount; ++i) {
            const std::size_t dest = i * stride + (count - 1);
            if (dest >= outLen)
                break;
            out[dest] = acc[i];
        }
        left -= i;
        OPENSSL_cleanse(tmp.data(), tmp.size());
        OPENSSL_cleanse(acc.data(), acc.size());
    }
}

KeyFileInfo inspectKeyFile(ByteView fileText) {
    const std::string_view text = asText(fileText);
    if (auto binary = opensshBinary(text)) {
        const Container c = readContainer(*binary);
        KeyFileInfo info;
        info.encrypted = c.cipher != "none";
        info.publicBlob = c.publicBlob;
        return info;
    }
    if (!looksPem(text))
        fail("Not a private key file");
    KeyFileInfo info;
    info.encrypted = looksEncryptedPem(text);
    if (!info.encrypted)
        info.publicBlob = PrivateKey::fromFile(fileText, std::nullopt).publicBlob();
    return info;
}

struct PrivateKey::Impl {
    PkeyPtr key;
    std::string type;
    Bytes publicBlob;
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

const std::string& PrivateKey::type() const {
    return _impl->type;
}
const Bytes& PrivateKey::publicBlob() const {
    return _impl->publicBlob;
}

PrivateKey PrivateKey::fromFile(ByteView fileText, std::optional<ByteView> passphrase) {
    auto impl = std::make_unique<Impl>();
    const std::string_view text = asText(fileText);
    if (auto binary = opensshBinary(text)) {
        const Container c = readContainer(*binary);
        const SecretBytes plain = unseal(c, passphrase);
        try {
            impl->key = keyFromPrivateSection(plain, c.cipher != "none");
        } catch (const ProtocolError&) {
            if (c.cipher != "none")
                throw KeyPassphraseError("Incorrect passphrase");
            fail("Malformed key file: truncated private part");
        }
        std::tie(impl->type, impl->publicBlob) = publicOf(impl->key.get());
        if (impl->publicBlob != c.publicBlob)
            fail("Malformed key file: the public and private keys do not match");
    } else {
        if (!looksPem(text))
            fail("Not a private key file");
        impl->key = readPem(fileText, passphrase);
        std::tie(impl->type, impl->publicBlob) = publicOf(impl->key.get());
    }
    return PrivateKey(std::move(impl));
}

Bytes PrivateKey::sign(std::string_view algorithm, ByteView data) const {
    const Impl& k = *_impl;
    const EVP_MD* md = nullptr;
    const bool ecdsa = k.type.rfind("ecdsa-sha2-", 0) == 0;
    if (k.type == "ssh-ed25519" && algorithm == k.type) {
        md = nullptr;
    } else if (ecdsa && algorithm == k.type) {
        md = curveBySshName(k.type.substr(11))->md();
    } else if (k.type == "ssh-rsa" && algorithm == "rsa-sha2-512") {
        md = EVP_sha512();
    } else if (k.type == "ssh-rsa" && algorithm == "rsa-sha2-256") {
        md = EVP_sha256();
    } else if (k.type == "ssh-rsa" && algorithm == "ssh-rsa") {
        md = EVP_sha1();
    } else {
        fail("A " + k.type + " key cannot sign with " + escapeText(algorithm));
    }
    MdCtxPtr ctx(checkPtr(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    check(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, k.key.get()), "EVP_DigestSignInit");
    std::size_t len = 0;
    check(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()), "EVP_DigestSign");
    Bytes sig(len);
    check(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()), "EVP_DigestSign");
    sig.resize(len);
    Writer w;
    w.string(algorithm);
    if (ecdsa) {
        const std::uint8_t* p = sig.data();
        ECDSA_SIG* parsed = checkPtr(d2i_ECDSA_SIG(nullptr, &p, long(sig.size())), "d2i_ECDSA_SIG");
        const BIGNUM* r = ECDSA_SIG_get0_r(parsed);
        const BIGNUM* s = ECDSA_SIG_get0_s(parsed);
        Writer inner;
        inner.mpintUnsigned(bnBytes(r)).mpintUnsigned(bnBytes(s));
        ECDSA_SIG_free(parsed);
        w.string(inner.data());
    } else {
        w.string(sig);
    }
    return w.take();
}

} // namespace sshclock::ssh
