/*
 * Turns host key data into text that people read: a fingerprint, a short key kind, a shell-quoted
 * word and the full warning for a changed key. The warning builder takes both fingerprints
 * ready-made from its argument and uses the label and quoting helpers for the rest. The functions
 * share no state; a digest that cannot be computed throws.
 */
#include "fingerprint.h"

#include <openssl/evp.h>

#include "ssh_errors.h"

namespace sshclock::ssh {

std::string sha256Fingerprint(ByteView keyBlob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(keyBlob.data(), keyBlob.size(), digest, &digestSize, EVP_sha256(), nullptr) != 1)
        throw CryptoError("SHA-256 of a host key failed");
    // EVP_EncodeBlock writes 4 characters per started 3 bytes and a terminating NUL.
    unsigned char encoded[(EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1];
    // The returned length leaves out the terminating NUL. A 32-byte digest gives 44 characters,
    // the last of them '=', so 43 remain after the loop below.
    const int length = EVP_EncodeBlock(encoded, digest, int(digestSize));
    std::string text(reinterpret_cast<const char*>(encoded), std::size_t(length));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

std::string keyTypeLabel(std::string_view keyType) {
    if (keyType == "ssh-ed25519")
        return "ED25519";
    if (keyType == "ssh-rsa")
        return "RSA";
    if (keyType.starts_with("ecdsa-sha2-"))
        return "ECDSA";
    std::string label(keyType);
    // Plain ASCII arithmetic keeps the result independent of the process locale.
    for (char& c : label)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return label;
}

std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quoted word is closed, an escaped
        // quote added and a new one opened: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string hostKeyChangedWarning(const HostKeyChange& change) {
    // Known-hosts files list a host on another port as [host]:port, and ssh-keygen -R in the
    // command below has to be given that same form to find the entry.
    const std::string where =
        change.port == 22 ? change.host : "[" + change.host + "]:" + std::to_string(change.port);
    const std::string banner(59, '@');
    std::string title = "WARNING: THE HOST KEY OF " + where + " HAS CHANGED!";
    std::string out = banner + "\n@  " + title + "\n" + banner + "\n";
    out += "Someone may be intercepting this connection right now (a man-in-the-middle\n"
           "attack), unless the server was reinstalled or its host key replaced on purpose.\n";
    out += "The " + keyTypeLabel(change.recordedType) + " key on record is\n  " +
           change.recordedFingerprint + "\n";
    out += "The " + keyTypeLabel(change.presentedType) + " key the server sent is\n  " +
           change.presentedFingerprint + "\n";
    out += "The key on record is in " + change.knownHostsFile + ":" + std::to_string(change.line) +
           "\n";
    out += "Ask the server's administrator. If the new key is right, remove the old one with\n  "
           "ssh-keygen -R " +
           shellQuoted(where) + " -f " + shellQuoted(change.knownHostsFile) + "\n";
    out += "and connect again: the new key is then recorded.\n";
    return out;
}

} // namespace sshclock::ssh
