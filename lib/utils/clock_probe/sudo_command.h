#pragma once

// Clock-setting commands for a login that is not root: every set runs through sudo, the login
// password going to sudo on the command's standard input (never on the command line), and the
// answers sudo gives when it will not run the command, in plain words. Also the optional
// hardware-clock write that follows a set. Qt-free like clock_math.h: commands in, text out.
//
// The commands themselves are written in remote_script.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshclock::clock {

// The login is not root: its sets need sudo.
bool needsSudo(std::string_view username);

// "sudo -S -p '' ": reads the password from standard input, prints no prompt. With no password
// needed (NOPASSWD, or a cached one) sudo leaves the line unread. The home screen's plain
// picked-time command uses it as it is; inside a remote script it is written with "".
inline constexpr std::string_view kSudoPrefix = "sudo -S -p '' ";

// How the hardware-clock step ended, read from the command's output lines (its markers:
// remote_script.h).
struct HwclockOutcome {
    bool ran = false;          // its begin marker is in the output
    std::optional<int> status; // from the end marker; none: the output stopped before it
    std::string firstLine;     // the first non-empty line hwclock (or its sudo) printed, escaped
    bool ok() const { return ran && status && *status == 0; }
};
HwclockOutcome parseHwclockOutcome(const std::vector<std::string>& lines);

// Why sudo did not run the command.
enum class SudoFailure {
    None,            // not a sudo refusal (the command itself failed, or nothing failed)
    NotAllowed,      // "… is not in the sudoers file", "… is not allowed to run/execute …"
    PasswordRefused, // "… incorrect password attempt", "Sorry, try again."
    PasswordMissing, // "no password was provided" / "a password is required" with no wrong
                     // attempt before it: sudo wanted a password that was not given
    NeedsTerminal,   // requiretty: "sorry, you must have a tty to run sudo"
    NotInstalled,    // the shell found no sudo (exit status 127)
};

// From the command's exit status and its output lines. Only meaningful for a command that
// went through sudo.
SudoFailure classifySudoFailure(std::optional<int> exitStatus,
                                const std::vector<std::string>& lines);

// The plain sentence for each failure (UTF-8; empty for None).
std::string sudoFailureSentence(SudoFailure failure);

// The first non-empty line, trimmed and cut to 200 bytes on a character boundary.
std::string firstNonEmptyLine(const std::vector<std::string>& lines);

// The sentence and the server's first line, as the notice and the tool show them:
// "SENTENCE（服务器: LINE）", or the sentence alone when the server printed nothing.
std::string sudoFailureText(SudoFailure failure, const std::vector<std::string>& lines);

// Why the hardware-clock write failed: hwclock's first line, or its status.
std::string hwclockReason(const HwclockOutcome& outcome);
// The sentence for a hardware-clock write that failed after the system time was set, with
// the reason: "系统时间已设置，但硬件时钟未写入: REASON".
std::string hwclockFailureText(const HwclockOutcome& outcome);

} // namespace sshclock::clock
