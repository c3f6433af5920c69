#pragma once

// Helpers shared by the fuzz targets: cutting one input into several messages, and driving a
// session to a chosen phase with well-formed server messages.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "session.h"
#include "wire.h"

namespace sshclock::fuzzing {

using ssh::Bytes;
using ssh::ByteView;

[[noreturn]] inline void fault(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::abort();
}

// Takes bytes from the front of an input. A part is a 16-bit big-endian length and that many
// bytes; a short last part takes what is left, so no input is wasted.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

    bool empty() const { return _pos >= _size; }
    std::uint8_t byte() { return empty() ? 0 : _data[_pos++]; }
    ByteView part() {
        const std::size_t hi = byte(), lo = byte();
        std::size_t n = (hi << 8) | lo;
        if (n > _size - _pos)
            n = _size - _pos;
        ByteView v(_data + _pos, n);
        _pos += n;
        return v;
    }
    ByteView rest() {
        ByteView v(_data + _pos, _size - _pos);
        _pos = _size;
        return v;
    }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _pos = 0;
};

// The phases a session can be driven to before the fuzzed messages arrive, in order.
enum class Stage : std::uint8_t {
    Fresh,            // transport not ready
    ServiceRequested, // waiting for SERVICE_ACCEPT
    PasswordAsked,    // AskPassword given, not answered
    PasswordSent,     // password request sent
    NoneSent,         // password refused, "none" sent
    ChannelOpening,   // authenticated, channel open sent
    CommandRequested, // channel open confirmed, exec sent
    Running,          // exec accepted
    Lingering,        // server EOF seen
    Count,
};

inline constexpr std::string_view kPassword = "Fz7hunterQpw2Lx9Vb";
inline constexpr std::string_view kUsername = "clockadmin";
// Standard input for the command (a sudo password line leads it), and the piece of it that
// must reach no log line.
inline constexpr std::string_view kInputMarker = "Sd9inputKq4pw";

struct SessionRig {
    std::vector<std::string> logLines;
    std::optional<ssh::Session> session;
    bool finishedSeen = false;

    // With standard input, the server's window opens at 0 and its packets hold 100 bytes, so
    // the fuzzed WINDOW_ADJUSTs decide what is sent when.
    bool withInput = false;

    explicit SessionRig(bool standardInput = false) : withInput(standardInput) {
        ssh::LogSinks log;
        log.debug = [this](const std::string& l) { logLines.push_back("debug: " + l); };
        log.trace = [this](const std::string& l) { logLines.push_back("trace: " + l); };
        ssh::Session::Options o{std::string(kUsername), "date -s \"2024-01-02 03:04:05\"",
                                "127.0.0.1:22", log};
        if (withInput) {
            std::string input = std::string(kInputMarker) + "\n";
            while (input.size() < 1000)
                input += "0123456789abcdef";
            o.standardInput = ssh::SecretBytes(input.begin(), input.end());
        }
        session.emplace(std::move(o));
    }

    // Drains the events; checks that nothing follows Finished and that Finished agrees with
    // the session's own state.
    void drain() {
        while (auto e = session->pollEvent()) {
            if (finishedSeen)
                fault("event after Finished");
            if (e->type == ssh::SessionEvent::Type::Finished) {
                finishedSeen = true;
                if (!session->finished())
                    fault("Finished event while the session is not finished");
                if (bool(e->error) != bool(session->failure()))
                    fault("Finished event and failure() disagree");
                if (auto f = session->failure()) {
                    try {
                        std::rethrow_exception(f);
                    } catch (const Error& err) {
                        if (err.text() != e->error->text())
                            fault("failure text differs from the Finished event's");
                    } catch (...) {
                        fault("failure is not an sshclock::Error");
                    }
                }
            }
        }
        if (session->finished() && !finishedSeen)
            fault("finished without a Finished event");
    }

    void feed(const Bytes& payload) {
        session->messageReceived(payload);
        drain();
    }

    void driveTo(Stage stage) {
        using ssh::Writer;
        auto at = [&](Stage s) {
            return !session->finished() && std::uint8_t(stage) >= std::uint8_t(s);
        };
        if (at(Stage::ServiceRequested)) {
            session->transportReady();
            drain();
        }
        if (at(Stage::PasswordAsked))
            feed(Writer(6).string("ssh-userauth").take());
        if (at(Stage::PasswordSent)) {
            session->passwordAnswered(ssh::SecretBytes(kPassword.begin(), kPassword.end()));
            drain();
        }
        if (stage == Stage::NoneSent && !session->finished())
            feed(Writer(51).nameList("password,publickey").boolean(false).take());
        if (at(Stage::ChannelOpening))
            feed(Writer(52).take());
        if (at(Stage::CommandRequested))
            feed(Writer(91)
                     .uint32(0)
                     .uint32(7)
                     .uint32(withInput ? 0 : 1 << 20)
                     .uint32(withInput ? 100 : 32768)
                     .take());
        if (at(Stage::Running))
            feed(Writer(99).uint32(0).take());
        if (at(Stage::Lingering))
            feed(Writer(96).uint32(0).take());
    }

    // The password and the standard input must not reach a log line unless the server
    // itself sent their text.
    void checkLogs(ByteView input) const {
        const std::string_view in = ssh::asText(input);
        for (const std::string_view secret : {kPassword, kInputMarker}) {
            if (in.find(secret) != std::string_view::npos)
                continue;
            for (const std::string& l : logLines)
                if (l.find(secret) != std::string::npos)
                    fault("secret in a log line: " + l);
        }
    }
};

} // namespace sshclock::fuzzing
