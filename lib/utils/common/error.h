#pragma once

#include <stdexcept>
#include <string>

namespace sshclock {

// Every failure the tool raises carries a kind and a message. Its text form, which the
// screens show after their own prefix, is "Kind(message)".
class Error : public std::runtime_error {
public:
    Error(std::string kind, std::string message)
        : std::runtime_error(kind + "(" + message + ")"), _kind(std::move(kind)),
          _message(std::move(message)) {}

    const std::string& kind() const noexcept { return _kind; }
    const std::string& message() const noexcept { return _message; }
    std::string text() const { return what(); }

private:
    std::string _kind;
    std::string _message;
};

// Declares a named error kind: `SSHCLOCK_ERROR_KIND(PacketError);` gives a class whose
// text form is "PacketError(message)".
#define SSHCLOCK_ERROR_KIND(Name)                                                                  \
    class Name : public ::sshclock::Error {                                                        \
    public:                                                                                        \
        explicit Name(std::string message) : ::sshclock::Error(#Name, std::move(message)) {}       \
    }

// The generic failure used where a plain exception is wanted: "Exception(message)" is not
// what the home screen shows for missing settings, so that one is built by hand there.
SSHCLOCK_ERROR_KIND(FormatException);

} // namespace sshclock
