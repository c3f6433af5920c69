// Client-side cost of each key exchange method and of packet protection per cipher x MAC,
// to compare against the crypto floor (what OpenSSL needs for the same primitives).

#include <benchmark/benchmark.h>

#include <string>

#include "algorithms.h"
#include "crypto.h"
#include "packet.h"
#include "profile.h"

using namespace sshclock::ssh;

namespace {

// Key agreement: our ephemeral key pair plus the shared secret with a peer's public value.
void BM_KexX25519(benchmark::State& state) {
    crypto::X25519KeyPair peer;
    const Bytes peerPub = peer.publicKey();
    for (auto _ : state) {
        crypto::X25519KeyPair ours;
        benchmark::DoNotOptimize(ours.publicKey());
        benchmark::DoNotOptimize(ours.sharedSecret(peerPub));
    }
}
BENCHMARK(BM_KexX25519)->Name("kex/curve25519-sha256@libssh.org");

void BM_KexEcdh(benchmark::State& state, crypto::Curve curve) {
    crypto::EcdhKeyPair peer(curve);
    const Bytes peerPub = peer.publicPoint();
    for (auto _ : state) {
        crypto::EcdhKeyPair ours(curve);
        benchmark::DoNotOptimize(ours.publicPoint());
        benchmark::DoNotOptimize(ours.sharedSecret(peerPub));
    }
}
BENCHMARK_CAPTURE(BM_KexEcdh, p521, crypto::Curve::P521)->Name("kex/ecdh-sha2-nistp521");
BENCHMARK_CAPTURE(BM_KexEcdh, p384, crypto::Curve::P384)->Name("kex/ecdh-sha2-nistp384");
BENCHMARK_CAPTURE(BM_KexEcdh, p256, crypto::Curve::P256)->Name("kex/ecdh-sha2-nistp256");

void BM_KexDh(benchmark::State& state, int group, int secretBits) {
    const ByteView p = group == 14 ? crypto::modpGroup14Prime() : crypto::modpGroup1Prime();
    const std::uint8_t g[] = {2};
    crypto::DhKeyPair peer(p, g, secretBits);
    const Bytes f = peer.publicValue();
    for (auto _ : state) {
        crypto::DhKeyPair ours(p, g, secretBits);
        benchmark::DoNotOptimize(ours.publicValue());
        benchmark::DoNotOptimize(ours.sharedSecret(f));
    }
}
// Group exchange against OpenSSH gets a 2048-bit group for n = 2048 at these sizes, so group 14
// stands in for its compute; the secret sizes follow the hash of each method.
BENCHMARK_CAPTURE(BM_KexDh, gex_sha256, 14, 512)->Name("kex/diffie-hellman-group-exchange-sha256");
BENCHMARK_CAPTURE(BM_KexDh, g14_sha256, 14, 512)->Name("kex/diffie-hellman-group14-sha256");
BENCHMARK_CAPTURE(BM_KexDh, g14_sha1, 14, 320)->Name("kex/diffie-hellman-group14-sha1");
BENCHMARK_CAPTURE(BM_KexDh, gex_sha1, 14, 320)->Name("kex/diffie-hellman-group-exchange-sha1");
BENCHMARK_CAPTURE(BM_KexDh, g1_sha1, 1, 320)->Name("kex/diffie-hellman-group1-sha1");

DirectionKeys keysFor(std::string_view cipher, std::string_view mac) {
    DirectionKeys k;
    k.cipher = findCipher(cipher);
    k.mac = findMac(mac);
    k.iv.assign(16, 0x11);
    k.encryptionKey.assign(k.cipher->keyBytes, 0x22);
    k.integrityKey.assign(k.mac->keyBytes, 0x33);
    return k;
}

// Seal and open one channel-data sized payload (32 KiB) per iteration.
void BM_Packet(benchmark::State& state, std::string cipher, std::string mac) {
    PacketSealer sealer;
    PacketOpener opener;
    sealer.setKeys(keysFor(cipher, mac));
    opener.setKeys(keysFor(cipher, mac));
    const Bytes payload(std::size_t(state.range(0)), 0x5a);
    Bytes wire;
    for (auto _ : state) {
        wire.clear();
        sealer.seal(payload, wire);
        auto out = opener.open(wire);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void registerPacketBenchmarks() {
    for (std::string_view c : profile::kCiphers)
        for (std::string_view m : profile::kMacs)
            benchmark::RegisterBenchmark(
                ("packet/" + std::string(c) + "/" + std::string(m)).c_str(), BM_Packet,
                std::string(c), std::string(m))
                ->Arg(32768)
                ->Arg(64);
}

} // namespace

int main(int argc, char** argv) {
    registerPacketBenchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
