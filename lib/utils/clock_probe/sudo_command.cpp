/*
 * Turns the output of a remote command into short texts that say why sudo or the hardware-clock
 * step failed. For sudo, classifySudoFailure picks one SudoFailure from the exit status and the
 * lines, and sudoFailureText joins its fixed sentence with the server's first non-blank line. For
 * the hardware clock, parseHwclockOutcome keeps what parseProbeOutput found between the markers,
 * and hwclockReason words it. Both paths quote server text through firstNonEmptyLine, which trims,
 * cuts and escapes it.
 */
#include "sudo_command.h"

#include <cstdlib>

#include "remote_script.h"
#include "wire.h"

namespace sshclock::clock {

namespace {

// Counted before escaping, so the quoted text can come out longer: one control byte becomes the
// four characters \xHH.
constexpr std::size_t kMaxLineBytes = 200;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// A server line for an error text: cut to at most `max` bytes without splitting a UTF-8
// sequence, then escaped (control characters, NUL and invalid UTF-8 as \xHH), so that it
// can reach a terminal, JSON or a notice as it stands.
std::string quotedLine(std::string_view s, std::size_t max) {
    if (s.size() > max) {
        std::size_t end = max;
        // s[end] is the first byte to be dropped. With max 200 and a three-byte character at bytes
        // 199 to 201, s[200] is a continuation byte, so end steps back to 199 and the whole
        // character goes.
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
            --end;
        s = s.substr(0, end);
    }
    return ssh::escapeText(s);
}

} // namespace

bool needsSudo(std::string_view username) {
    return username != "root";
}

HwclockOutcome parseHwclockOutcome(const std::vector<std::string>& lines) {
    std::vector<StampedLine> stamped;
    stamped.reserve(lines.size());
    // The arrival time can be 0 because parseProbeOutput only copies it and none of the hwclock
    // fields depend on it.
    for (const std::string& line : lines)
        stamped.push_back({line, 0});
    const ProbeOutput parsed = parseProbeOutput(stamped);
    HwclockOutcome out;
    out.ran = parsed.hwclockBegan;
    out.status = parsed.hwclockStatus;
    out.firstLine = firstNonEmptyLine(parsed.hwclockLines);
    return out;
}

SudoFailure classifySudoFailure(std::optional<int> exitStatus,
                                const std::vector<std::string>& lines) {
    // Success wins over the text: a "Sorry, try again." followed by status 0 is no failure.
    if (!exitStatus || *exitStatus == 0)
        return SudoFailure::None;
    // sh: "sh: 1: sudo: not found", bash: "bash: sudo: command not found".
    if (*exitStatus == 127) {
        for (const std::string& line : lines)
            if (contains(line, "sudo") && contains(line, "not found"))
                return SudoFailure::NotInstalled;
        // Status 127 with other output, such as "hwclock: not found", means another program was
        // missing, so sudo is blamed only when nothing was printed.
        return lines.empty() ? SudoFailure::NotInstalled : SudoFailure::None;
    }
    // sudo's own messages (sudo 1.8 and 1.9, in the C locale the server's sshd session has).
    bool wrong = false, missing = false;
    // The first two checks return at once, while the password ones are only noted until all lines
    // are read.
    for (const std::string& line : lines) {
        if (contains(line, "is not in the sudoers file") ||
            contains(line, "is not allowed to run sudo") ||
            contains(line, "is not allowed to execute") || contains(line, "may not run sudo"))
            return SudoFailure::NotAllowed;
        if (contains(line, "must have a tty to run sudo") ||
            contains(line, "a terminal is required"))
            return SudoFailure::NeedsTerminal;
        wrong = wrong || contains(line, "incorrect password attempt") ||
                contains(line, "Sorry, try again.");
        missing = missing || contains(line, "sudo: no password was provided") ||
                  contains(line, "sudo: a password is required");
    }
    // Refused outranks missing: after a wrong password sudo may ask again and meet the end of its
    // input, so both messages can appear in one output.
    if (wrong)
        return SudoFailure::PasswordRefused;
    if (missing)
        return SudoFailure::PasswordMissing;
    return SudoFailure::None;
}

std::string sudoFailureSentence(SudoFailure failure) {
    switch (failure) {
    case SudoFailure::None:
        return {};
    case SudoFailure::NotAllowed:
        return "服务器不允许该用户通过 sudo 设置时间，请在服务器的 sudoers 中允许该用户运行 date";
    case SudoFailure::PasswordRefused:
        return "sudo 没有接受该用户的登录密码";
    case SudoFailure::PasswordMissing:
        return "sudo 需要该用户的密码，但没有提供密码（用密钥登录时请为该服务器保存该用户的密码）";
    case SudoFailure::NeedsTerminal:
        return "服务器的 sudo 要求终端 (requiretty)，无法在没有终端的连接中使用";
    case SudoFailure::NotInstalled:
        return "服务器上没有 sudo，请安装 sudo 或以 root 登录";
    }
    return {};
}

std::string firstNonEmptyLine(const std::vector<std::string>& lines) {
    for (const std::string& raw : lines) {
        const std::string_view line = trimmed(raw);
        if (!line.empty())
            return quotedLine(line, kMaxLineBytes);
    }
    return {};
}

std::string sudoFailureText(SudoFailure failure, const std::vector<std::string>& lines) {
    std::string out = sudoFailureSentence(failure);
    const std::string line = firstNonEmptyLine(lines);
    if (!line.empty())
        out += "（服务器: " + line + "）";
    return out;
}

std::string hwclockReason(const HwclockOutcome& outcome) {
    if (!outcome.firstLine.empty())
        return outcome.firstLine;
    // An empty status covers both an end marker that never came and one whose number was
    // unreadable.
    if (!outcome.ran)
        return "hwclock did not run";
    return outcome.status ? "hwclock exited with status " + std::to_string(*outcome.status)
                          : "the server sent no hwclock result";
}

std::string hwclockFailureText(const HwclockOutcome& outcome) {
    return "系统时间已设置，但硬件时钟未写入: " + hwclockReason(outcome);
}

} // namespace sshclock::clock
