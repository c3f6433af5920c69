// The key-file reader and the agent's answers on arbitrary bytes. The first byte picks:
//   0    the rest as a key file's text: inspectKeyFile, then PrivateKey::fromFile without a
//        passphrase (an encrypted file stops at "Passphrase needed", so no input can make the
//        run spend its time in bcrypt-pbkdf), and a signature from what loaded;
//   1    the rest as an agent's answer to REQUEST_IDENTITIES and to SIGN_REQUEST, and as the
//        bytes read from the agent's socket.
// Only the declared kinds may come out (anything else escapes and aborts).

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_client.h"
#include "private_key.h"

using namespace sshclock;
using namespace sshclock::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const ByteView rest(data + 1, size - 1);
    switch (data[0] % 2) {
    case 0:
        try {
            const KeyFileInfo info = inspectKeyFile(rest);
            const PrivateKey key = PrivateKey::fromFile(rest, std::nullopt);
            if (key.publicBlob().empty())
                __builtin_trap();
            if (!info.encrypted && !info.publicBlob.empty() && info.publicBlob != key.publicBlob())
                __builtin_trap();
            key.sign(key.type() == "ssh-rsa" ? "rsa-sha2-256" : key.type(), rest);
        } catch (const KeyFileError&) {
        } catch (const KeyPassphraseError&) {
        }
        break;
    case 1: {
        try {
            agent::parseIdentities(rest);
        } catch (const agent::AgentError&) {
        }
        try {
            agent::parseSignResponse(rest, "ssh-ed25519");
        } catch (const agent::AgentError&) {
        }
        try {
            agent::AgentReader reader;
            reader.feed(rest);
            while (reader.next()) {
            }
        } catch (const agent::AgentError&) {
        }
        break;
    }
    }
    return 0;
}
