// The session layer fed arbitrary server messages and driver signals after being driven with
// well-formed messages to a phase the first byte picks (up to the running command and the
// linger after the server's EOF); its top bit gives the command standard input. The rest of the
// input is a list of steps: a step byte below 0xF0 is a message (16-bit length + payload), the
// others are the driver's signals. Checked: nothing escapes (the session throws nothing), no event
// follows Finished, Finished agrees with failure(), a failure is an sshclock::Error, and neither
// the password nor the standard input reaches a log line.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "ssh_errors.h"

using namespace sshclock;
using namespace sshclock::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024)
        return 0;
    Cursor in(data, size);
    const std::uint8_t first = in.byte();
    SessionRig rig((first & 0x80) != 0);
    rig.driveTo(Stage((first & 0x7f) % std::uint8_t(Stage::Count)));
    ssh::Session& s = *rig.session;

    while (!in.empty()) {
        const std::uint8_t step = in.byte();
        switch (step) {
        case 0xF0:
            s.timedOut();
            break;
        case 0xF1:
            s.lingerExpired();
            break;
        case 0xF2:
            s.transportEnded(std::nullopt);
            break;
        case 0xF3:
            s.transportEnded(ssh::PacketError("MAC mismatch"));
            break;
        case 0xF4:
            s.sendFailed(ssh::ConnectionStateError("Transport is closed"));
            break;
        case 0xF5:
            s.passwordAnswered(ssh::SecretBytes(kPassword.begin(), kPassword.end()));
            break;
        case 0xF6:
            s.passwordAnswered(std::nullopt);
            break;
        case 0xF7:
            s.passwordFailed("keyring locked");
            break;
        case 0xF8:
            s.transportReady();
            break;
        default: {
            const ByteView payload = in.part();
            s.messageReceived(payload);
            break;
        }
        }
        rig.drain();
        if (s.finished() != (s.phase() == ssh::Session::Phase::Finished))
            fault("finished() and phase() disagree");
    }
    // Whatever state it is in, the driver's end of the connection finishes it.
    s.transportEnded(std::nullopt);
    rig.drain();
    if (!rig.finishedSeen)
        fault("transport end did not finish the session");
    rig.checkLogs(ByteView(data, size));
    return 0;
}
