// Writes the seed corpora of the fuzz targets: well-formed inputs in each target's own input
// layout, so that the fuzzers start from messages that get past the first checks.
//   build-fuzz/fuzz/make_fuzz_seeds fuzz/corpus
// Host keys and ephemeral keys are fresh on every run, so the files differ from run to run;
// commit them once, not on every run.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_server.h"
#include "kex.h"
#include "known_hosts.h"
#include "profile.h"

using namespace sshclock::ssh;
using namespace sshclock::ssh::testing;
namespace fs = std::filesystem;

namespace {

// Base directory for every write() below. It is empty until main() sets it from the argument, so
// no seed function may run earlier.
fs::path root;

// Puts one seed at root/target/name, making the directory when it isn't there yet. Opening the
// stream truncates, so a second seed with the same target and name replaces the first.
// create_directories throws on failure, and nothing here catches it, so the run stops.
void write(const std::string& target, const std::string& name, const Bytes& data) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
void write(const std::string& target, const std::string& name, std::string_view text) {
    write(target, name, toBytes(text));
}

// One part of a fuzz input: 16-bit big-endian length and the bytes.
void part(Bytes& out, ByteView b) {
    // High byte first: a 0x0123-byte part starts with 01 23. Only the low 16 bits of the size are
    // kept, so b must be at most 65535 bytes or the reader would lose its place.
    out.push_back(std::uint8_t(b.size() >> 8));
    out.push_back(std::uint8_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}

// A server KEXINIT without its message number, because fuzzKexInit puts the 20 in front itself; a
// caller that needs a whole message must prepend it, as the Reader seed does.
Bytes kexInitBody(const std::vector<std::string>& kex, const std::vector<std::string>& hostKey,
                  bool firstFollows = false) {
    Writer w;
    // The wire order is fixed: 16 cookie bytes, ten name-lists, a boolean and a uint32. The first
    // two lists are the caller's; the ciphers, MACs and compression methods follow as one list per
    // direction.
    w.raw(Bytes(16, 0x42)).nameList(kex).nameList(hostKey);
    w.nameList("aes128-ctr,aes256-cbc").nameList("aes128-ctr,aes256-cbc");
    w.nameList("hmac-sha2-256-etm@openssh.com,hmac-sha1")
        .nameList("hmac-sha2-256-etm@openssh.com,hmac-sha1");
    // The two empty lists at the end are the languages. They must still be written, since a reader
    // takes exactly ten lists before the flag.
    w.nameList("none,zlib@openssh.com").nameList("none").nameList("").nameList("");
    w.boolean(firstFollows).uint32(0);
    return w.take();
}

// Picks a key whose type fits the host-key name. The ECDSA tests match by prefix, and a name that
// none of the tests knows falls through to RSA, which is how ssh-rsa, rsa-sha2-256 and
// rsa-sha2-512 share one kind of key.
const HostKey& keyFor(std::string_view hostKeyName) {
    if (hostKeyName == "ssh-ed25519")
        return HostKey::get(HostKeyKind::Ed25519);
    if (hostKeyName.rfind("ecdsa-sha2-nistp256", 0) == 0)
        return HostKey::get(HostKeyKind::EcdsaP256);
    if (hostKeyName.rfind("ecdsa-sha2-nistp384", 0) == 0)
        return HostKey::get(HostKeyKind::EcdsaP384);
    if (hostKeyName.rfind("ecdsa-sha2-nistp521", 0) == 0)
        return HostKey::get(HostKeyKind::EcdsaP521);
    return HostKey::get(HostKeyKind::Rsa);
}

// The server's reply of a method: a real host key, a real public value, and a signature of
// the right form (over bytes that are not the exchange hash, which depends on the client's
// random key).
Bytes kexReply(const KexMethod& m, std::string_view hostKeyName, ByteView p) {
    const HostKey& key = keyFor(hostKeyName);
    const Bytes sig = key.sign(hostKeyName, Bytes(32, 7));
    // Group exchange has its own reply number because its server sends two messages, the group and
    // then the reply. The other families answer with a single message.
    const std::uint8_t number =
        m.family == KexFamily::DhGex ? kexmsg::kGexReply : kexmsg::kEcdhReply;
    // The fields go in the order the client reads them: host key blob, public value, signature.
    // Only the middle one differs between families: a string for the curve methods, an mpint for
    // Diffie-Hellman.
    Writer w(number);
    w.string(key.blob());
    switch (m.family) {
    case KexFamily::Curve25519:
        w.string(crypto::X25519KeyPair().publicKey());
        break;
    case KexFamily::Ecdh:
        w.string(crypto::EcdhKeyPair(m.curve).publicPoint());
        break;
    default: {
        static const std::uint8_t two[1] = {2};
        // p matters only on this branch. For group exchange it must be the same prime the caller
        // put in the group message, or the public value would belong to another group.
        w.mpintUnsigned(crypto::DhKeyPair(p, ByteView(two, 1), 256).publicValue());
    }
    }
    w.string(sig);
    return w.take();
}

// Each seed starts with the byte that LLVMFuzzerTestOneInput in fuzz_wire.cpp reduces modulo 13 to
// choose a decoder, and the rest follows that decoder's layout.
void wireSeeds() {
    // 0: the Reader running over a KEXINIT the way the transport reads it.
    {
        Bytes in{0};
        // Each op is taken modulo 12. 0 reads the message number; 0x88 is 136, and 136 % 12 = 4
        // reads 136 >> 4 = 8 bytes, so two of them cover the cookie; ten 9s read the name-lists,
        // then come the boolean, the uint32 and the check for the end. The count of 9s must follow
        // kexInitBody.
        const Bytes program = {0, 0x88, 0x88, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 11};
        part(in, program);
        Bytes msg{20};
        const Bytes body = kexInitBody({"curve25519-sha256@libssh.org"}, {"ssh-ed25519"});
        msg.insert(msg.end(), body.begin(), body.end());
        in.insert(in.end(), msg.begin(), msg.end());
        write("wire", "reader-kexinit", in);
        Bytes in2{0};
        // Ops 5, 6 and 7 use up the three fields written below. 8 and 3 then find nothing left and
        // take the failing path, where the reader must not move; 10 and 11 succeed on the empty
        // remainder.
        part(in2, Bytes{5, 6, 7, 8, 3, 10, 11});
        // The top bit of 0x80 is set, so the mpint gets a leading zero byte to stay positive and
        // is three bytes long on the wire.
        const Bytes data = Writer().string("abc").string("x").mpintUnsigned(Bytes{0x80, 1}).take();
        in2.insert(in2.end(), data.begin(), data.end());
        write("wire", "reader-fields", in2);
    }
    // 1: KEXINIT through the transport, followed by the matching reply.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"curve25519-sha256@libssh.org", "ssh-ed25519"},
        {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"diffie-hellman-group14-sha256", "rsa-sha2-256"},
        {"diffie-hellman-group-exchange-sha256", "rsa-sha2-512"},
    };
    int i = 0;
    for (const auto& [kexName, hostKeyName] : pairs) {
        const KexMethod& m = *findKexMethod(kexName);
        Bytes in{1};
        // This part has no message number, unlike the ones after it, which become packets as they
        // stand. ext-info-s is a marker and not a method that can be chosen. Only the second pair
        // (i == 1) sets the flag saying that a guessed key-exchange packet follows.
        part(in, kexInitBody({kexName, "ext-info-s"}, {hostKeyName, "ssh-rsa"}, i == 1));
        if (m.family == KexFamily::DhGex) {
            static const std::uint8_t two[1] = {2};
            // The group message of group exchange (prime, then generator 2) has the same number,
            // 31, as the ECDH reply, hence the constant's name here. It must come before the
            // reply.
            part(in, Writer(kexmsg::kEcdhReply)
                         .mpintUnsigned(crypto::modpGroup14Prime())
                         .mpintUnsigned(ByteView(two, 1))
                         .take());
        }
        part(in, kexReply(m, hostKeyName, crypto::modpGroup14Prime()));
        // NEWKEYS is nothing but its message number, and comes after the key-exchange reply.
        part(in, Bytes{21});
        write("wire", "kexinit-" + std::to_string(i++), in);
    }
    // 2-10: each method's replies.
    for (std::size_t k = 0; k < profile::kKexAlgorithms.size(); ++k) {
        // The harness looks the method up as kKexAlgorithms[mode - 2], so k = 0 is written as mode
        // 2 and k = 8 as mode 10. A tenth method would get 11, which is the host-key decoder.
        const KexMethod& m = *findKexMethod(profile::kKexAlgorithms[k]);
        const ByteView p = m.group == 1 ? crypto::modpGroup1Prime() : crypto::modpGroup14Prime();
        // Walks through the host-key names alongside the methods and starts again at the first
        // when they run out, so the replies carry different kinds of key.
        const std::string_view hk =
            profile::kHostKeyAlgorithms[k % profile::kHostKeyAlgorithms.size()];
        Bytes in{std::uint8_t(2 + k)};
        if (m.family == KexFamily::DhGex) {
            static const std::uint8_t two[1] = {2};
            part(
                in,
                Writer(kexmsg::kEcdhReply).mpintUnsigned(p).mpintUnsigned(ByteView(two, 1)).take());
        }
        part(in, kexReply(m, hk, p));
        // The name is cut to 40 characters for the file; two methods alike that far would
        // overwrite each other's seed.
        write("wire", "kex-" + std::string(m.name).substr(0, 40), in);
    }
    // 11: host-key and signature blobs of every kind.
    for (std::string_view hk : profile::kHostKeyAlgorithms) {
        const HostKey& key = keyFor(hk);
        const Bytes h(32, 9);
        Bytes in{11};
        part(in, key.blob());
        // Signed over the same h that ends the input, so the harness can get past verification to
        // its check that a changed hash is refused.
        part(in, key.sign(hk, h));
        // The hash has no length in front: fuzzHostKey takes whatever is left after the two parts.
        in.insert(in.end(), h.begin(), h.end());
        write("wire", "hostkey-" + std::string(hk), in);
    }
    // 12: session messages, each in the phase that expects it.
    const std::vector<std::pair<std::uint8_t, Bytes>> messages = {
        {1, Writer(6).string("ssh-userauth").take()},
        {3, Writer(53).string("Authorized use only\r\n").string("en").take()},
        {3, Writer(51).nameList("publickey,password").boolean(false).take()},
        {3, Writer(60).string("Password expired").string("").take()},
        {4, Writer(52).take()},
        {5, Writer(92).uint32(0).uint32(1).string("prohibited").string("").take()},
        {5, Writer(91).uint32(0).uint32(3).uint32(65536).uint32(16384).take()},
        {6, Writer(100).uint32(0).take()},
        {7, Writer(94).uint32(0).string("Tue Jan  2 03:04:05 UTC 2024\n").take()},
        {7, Writer(95).uint32(0).uint32(1).string("date: cannot set date\n").take()},
        {7, Writer(98).uint32(0).string("exit-status").boolean(false).uint32(1).take()},
        {7, Writer(98)
                .uint32(0)
                .string("exit-signal")
                .boolean(false)
                .string("KILL")
                .boolean(false)
                .string("")
                .string("")
                .take()},
        {7, Writer(93).uint32(0).uint32(0xfffffff0).take()},
        {7, Writer(80).string("hostkeys-00@openssh.com").boolean(true).take()},
        {7, Writer(90)
                .string("forwarded-tcpip")
                .uint32(5)
                .uint32(1024)
                .uint32(1024)
                .string("0.0.0.0")
                .uint32(80)
                .string("1.2.3.4")
                .uint32(999)
                .take()},
        {8, Writer(97).uint32(0).take()},
    };
    // Starts the file numbers again at session-0; the loop above left i at the number of pairs.
    i = 0;
    for (const auto& [stage, msg] : messages) {
        // After the mode byte comes the stage, which the harness reduces modulo Stage::Count. The
        // message then runs to the end of the input without a length, so a seed holds just one.
        Bytes in{12, stage};
        in.insert(in.end(), msg.begin(), msg.end());
        write("wire", "session-" + std::to_string(i++), in);
    }
}

void sessionSeeds() {
    // Appends a message step. Any step byte below 0xF0 means a message, so 0 will do; the 16-bit
    // length and the payload follow.
    auto msg = [](Bytes& in, const Bytes& m) {
        in.push_back(0);
        part(in, m);
    };
    { // a whole run: output, exit status, EOF, close
        // The low seven bits choose the stage and the top bit is clear, so the command gets no
        // standard input.
        Bytes in{7};
        msg(in, Writer(94).uint32(0).string("Tue Jan  2 03:04:05 UTC 2024\n").take());
        msg(in, Writer(95).uint32(0).uint32(1).string("warning\n").take());
        msg(in, Writer(98).uint32(0).string("exit-status").boolean(false).uint32(0).take());
        msg(in, Writer(96).uint32(0).take());
        msg(in, Writer(97).uint32(0).take());
        write("session", "run-to-close", in);
    }
    { // EOF first, status after it, linger runs out
        Bytes in{7};
        msg(in, Writer(96).uint32(0).take());
        // The true asks for a reply, unlike in the other exit-status seeds, and here it arrives
        // after the server's EOF.
        msg(in, Writer(98).uint32(0).string("exit-status").boolean(true).uint32(2).take());
        // Signals are single bytes with no length or payload; this one calls lingerExpired().
        in.push_back(0xF1);
        write("session", "linger", in);
    }
    { // authentication from the start: banner, password refused, none accepted
        Bytes in{1};
        msg(in, Writer(6).string("ssh-userauth").take());
        msg(in, Writer(53).string("Welcome").string("").take());
        // Calls passwordAnswered() with the rig's password. It stands before the failure message
        // so that the server's refusal comes after an answer.
        in.push_back(0xF5);
        msg(in, Writer(51).nameList("password").boolean(false).take());
        msg(in, Writer(52).take());
        // The last two numbers are the window and the largest packet. Both are 0, so the server
        // opens the channel but lets the client send no data on it.
        msg(in, Writer(91).uint32(0).uint32(1).uint32(0).uint32(0).take());
        msg(in, Writer(99).uint32(0).take());
        // The time limit runs out once the server has accepted the command.
        in.push_back(0xF0);
        write("session", "auth-none", in);
    }
    { // channel refused; exec refused
        Bytes in{5};
        msg(in, Writer(92).uint32(0).uint32(2).string("connect failed").string("en").take());
        write("session", "open-failure", in);
        Bytes in2{6};
        msg(in2, Writer(100).uint32(0).take());
        write("session", "exec-failure", in2);
    }
    { // standard input (top bit of the first byte): windows opened bit by bit, then the end
        // 0x87 in all: & 0x80 turns standard input on, & 0x7f leaves stage 7.
        Bytes in{0x80 | 7};
        msg(in, Writer(93).uint32(0).uint32(250).take());
        msg(in, Writer(94).uint32(0).string("Password: ").take());
        // SSH limits a window to 2^32 - 1, so adding this much goes past the limit if even one
        // byte of window is still open.
        msg(in, Writer(93).uint32(0).uint32(0xffffffffu).take());
        msg(in, Writer(98).uint32(0).string("exit-status").boolean(false).uint32(0).take());
        msg(in, Writer(96).uint32(0).take());
        msg(in, Writer(97).uint32(0).take());
        write("session", "standard-input", in);
    }
    { // traffic the session only answers or ignores
        Bytes in{7};
        msg(in, Writer(80).string("keepalive@openssh.com").boolean(true).take());
        msg(in, Writer(90).string("x11").uint32(1).uint32(0).uint32(0).take());
        msg(in, Writer(93).uint32(0).uint32(4096).take());
        msg(in, Writer(98).uint32(0).string("eow@openssh.com").boolean(false).take());
        msg(in, Writer(2).string("ignored").take());
        // The disconnect comes last because it ends the connection, and the messages before it
        // need a live session.
        msg(in, Writer(1).uint32(11).string("bye").string("").take());
        write("session", "misc", in);
    }
}

void knownHostsSeeds() {
    const auto ed = HostKey::get(HostKeyKind::Ed25519).blob();
    const auto rsa = HostKey::get(HostKeyKind::Rsa).blob();
    const auto p256 = HostKey::get(HostKeyKind::EcdsaP256).blob();
    namespace kh = known_hosts;
    std::string file = "# known hosts\n\n";
    file = kh::appendRecord(file, {"server.lan", 22, "ssh-ed25519", ed});
    file = kh::appendRecord(file, {"10.0.0.5", 2222, "ssh-rsa", rsa});
    // Lines written by hand for what the records above don't show: several names for one key, a
    // trailing comment and a CRLF ending, then a marker and a hashed name.
    file += "alias,server.lan,[server.lan]:2200 ecdsa-sha2-nistp256 " + kh::base64Encode(p256) +
            " root@server\r\n";
    file += "@revoked [10.0.0.5]:2222 ssh-ed25519 " + kh::base64Encode(ed) + "\n";
    file += "|1|abcdefghijklmnopqrstuvwxyz0=|ABCDEFGHIJKLMNOPQRSTUVWXYZ0= ssh-ed25519 " +
            kh::base64Encode(ed) + "\n";
    write("known_hosts", "mixed", file);
    write("known_hosts", "one", kh::formatRecord({"host", 22, "ssh-ed25519", ed}));
    // The forms OpenSSH reads: hashed names (the fuzzer's own example.org among them),
    // patterns, negation, other case, and the markers.
    const std::string edText = " ssh-ed25519 " + kh::base64Encode(ed);
    // A fixed salt gives a name the same hash on each run; only the keys in this seed change.
    const Bytes salt(20, 0x5a);
    write("known_hosts", "forms",
          kh::hashedHostField("example.org", 22, salt) + edText + "\n" +
              kh::hashedHostField("Example.ORG", 2222, salt) + " ssh-rsa " + kh::base64Encode(rsa) +
              "\n" + "[10.0.0.*]:2222,!10.0.0.9" + edText + "\n" + "host?.lan,*.example.org" +
              edText + "\nSERVER.LAN" + edText + "\n" + "@revoked *" + edText + "\n@revoked " +
              kh::hashedHostField("host", 22, salt) + edText + "\n@cert-authority *.corp" + edText +
              "\n@unknown server.lan" + edText + "\n" +
              kh::hashedHostField("server.lan", 22, salt) + " ssh-ed25519 AAAA\n");
    // In order: characters that are not base64, a line without a key, a good key among a tab and
    // extra blanks, and an RSA key labelled as Ed25519. The good line shows whether reading goes
    // on after a bad one.
    write("known_hosts", "damaged",
          "host ssh-ed25519 AAAA!!\n[host]:2022 ssh-rsa\n\thost  ssh-ed25519   " +
              kh::base64Encode(ed) + "  \n[::1]:22 ssh-ed25519 " + kh::base64Encode(rsa) + "\n");
}

// The same fixed keys as fuzz_packet_opener.cpp.
SecretBytes fixed(std::size_t n, std::uint8_t seed) {
    SecretBytes b(n);
    // The cast keeps the low byte. With seed 0x11, byte 0 is 0x11, byte 1 is 0x11 ^ 0x1D = 0x0C,
    // and byte 9 is 0x11 ^ 0x05 = 0x14, as 9 * 29 = 0x105. Changing the formula or the seeds would
    // make the keyed packets fail their MAC check in the opener's target.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(seed ^ (i * 29));
    return b;
}

void packetSeeds() {
    const Bytes payload = Writer(94).uint32(0).string("Tue Jan  2 03:04:05 UTC 2024\n").take();
    {
        // No keys are set, so both packets are sealed in the clear.
        PacketSealer s;
        Bytes wire;
        s.seal(payload, wire);
        s.seal(Bytes{2, 0, 0, 0, 0}, wire);
        write("packet_opener", "clear", wire);
    }
    // Between them the suites cover CTR and CBC, a MAC over the ciphertext (etm) and one cut to 96
    // bits.
    const std::vector<std::pair<std::string_view, std::string_view>> suites = {
        {"aes128-ctr", "hmac-sha2-256"},
        {"aes256-cbc", "hmac-sha2-512-etm@openssh.com"},
        {"aes128-cbc", "hmac-md5"},
        {"aes256-ctr", "hmac-sha2-256-96"},
    };
    for (const auto& [c, m] : suites) {
        DirectionKeys k;
        k.cipher = findCipher(c);
        k.mac = findMac(m);
        // The key and IV sizes come from the table entries, so both lookups above must succeed
        // before this point.
        k.iv = fixed(k.cipher->ivBytes, 0x11);
        k.encryptionKey = fixed(k.cipher->keyBytes, 0x22);
        k.integrityKey = fixed(k.mac->keyBytes, 0x33);
        PacketSealer s;
        s.setKeys(std::move(k));
        Bytes wire;
        s.seal(payload, wire);
        // The same sealer makes both packets, because the MAC covers a sequence number that counts
        // up and the cipher state carries on from the first.
        s.seal(Bytes{97, 0, 0, 0, 0}, wire);
        // Drops the part from '@' on, giving aes256-cbc-hmac-sha2-512-etm. Without an '@', find
        // returns npos and substr keeps the whole name.
        write("packet_opener", std::string(c) + "-" + std::string(m.substr(0, m.find('@'))), wire);
    }
}

void settingsSeeds() {
    write("settings_loader", "full", R"({"host":"192.168.1.10","port":"22","username":"root"})");
    // Has a byte order mark and a password, neither of which the harness expects in the file
    // written back.
    write("settings_loader", "old-password",
          "\xEF\xBB\xBF{\"host\":\"srv\",\"port\":\"2222\",\"username\":\"admin\",\"password\":"
          "\"x\"}");
    write("settings_loader", "nulls", R"({"host":null,"port":null,"extra":[1,2,{"a":true}]})");
    write("settings_loader", "unicode",
          "{\"host\":\"\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\",\"username\":"
          "\"\\u00e9\\ud83d\\ude00\"}");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 1;
    }
    // Must come before the calls below. Their own order is free, since each writes under a
    // different target directory.
    root = argv[1];
    wireSeeds();
    sessionSeeds();
    knownHostsSeeds();
    packetSeeds();
    settingsSeeds();
    return 0;
}
