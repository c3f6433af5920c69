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

// A text that should hold a number (int_reader.h) or the settings record (the settings file)
// does not: "FormatException(message)". The home screen's "Exception:
// 请先在SSH设置页面配置连接信息" is not one of these; date_times.cpp throws that text as it stands.
SSHCLOCK_ERROR_KIND(FormatException);

} // namespace sshclock
