#pragma once

#include <stdexcept>
#include <string>

namespace sshclock {

// Why a failure happened, where the code that raised it knows more than its kind says: the
// screens explain a failure from its kind and cause (failure_explanation.h). The text form
// never shows it, so adding a cause changes no message anyone sees.
enum class Cause {
    Unspecified,
    // Reaching the server.
    ConnectionRefused, // nothing listens on the port
    HostUnreachable,   // no route, or the connect gave up
    NameNotResolved,   // the host name is not known
    TimedOut,          // the server stopped answering
    // Before authentication.
    HostKeyChanged,    // the server presented another key than the one on record
    HostKeyRefused,    // the known-host check refused for another reason (file, lock, line)
    NoCommonAlgorithm, // key exchange impossible: no algorithm both sides offer
    ServerClosed,      // the server closed the connection
    ServerSilent,      // the server accepted the connection but never sent a byte
    HostNameInvalid,   // the host text cannot name a host (white space around it, …)
    KnownHostsLocked,  // another program held the known_hosts lock past its bound
    // The login.
    KeysRefused, // a key or agent login: no key offered was taken, and no password got in
    // After authentication.
    ConnectionLost, // the connection broke while the command ran or was being started
    OutcomeUnknown, // the command may or may not have run to its end
    // What the clock-setting command answered.
    NotPermitted,        // the login user may not set the clock
    DateRejected,        // `date` did not accept the date-time text
    SudoNotAllowed,      // not in the sudoers file, or not allowed to run the command
    SudoPasswordRefused, // sudo refused the password
    SudoPasswordMissing, // sudo wanted a password and none was given (a key login without one)
    SudoNeedsTerminal,   // sudo wants a terminal (requiretty)
    SudoNotInstalled,    // the shell found no sudo (exit status 127)
};

// Every failure the tool raises carries a kind and a message. Its text form, which the
// screens show after their own prefix, is "Kind(message)".
class Error : public std::runtime_error {
public:
    Error(std::string kind, std::string message, Cause cause = Cause::Unspecified)
        : std::runtime_error(kind + "(" + message + ")"), _kind(std::move(kind)),
          _message(std::move(message)), _cause(cause) {}

    const std::string& kind() const noexcept { return _kind; }
    const std::string& message() const noexcept { return _message; }
    Cause cause() const noexcept { return _cause; }
    std::string text() const { return what(); }

private:
    std::string _kind;
    std::string _message;
    Cause _cause;
};

// Declares a named error kind: `SSHCLOCK_ERROR_KIND(PacketError);` gives a class whose
// text form is "PacketError(message)".
#define SSHCLOCK_ERROR_KIND(Name)                                                                  \
    class Name : public ::sshclock::Error {                                                        \
    public:                                                                                        \
        explicit Name(std::string message,                                                         \
                      ::sshclock::Cause cause = ::sshclock::Cause::Unspecified)                    \
            : ::sshclock::Error(#Name, std::move(message), cause) {}                               \
    }

// A text that should hold a number (int_reader.h) or the settings record (the settings file)
// does not: "FormatException(message)". The home screen's "Exception:
// 请先在SSH设置页面配置连接信息" is not one of these; date_times.cpp throws that text as it stands.
SSHCLOCK_ERROR_KIND(FormatException);

} // namespace sshclock
