#pragma once

// The command-line tools read the login password (and other secrets) as one line: from the
// terminal with echo off when standard input is a terminal, else from standard input as it is.

#include <exception>
#include <optional>

#include <QCoroTask>
#include <QString>

namespace sshclock::tools {

// Call first thing in main, before anything opens a file: when standard input is closed, it
// puts /dev/null on fd 0 (so that no socket or file the program opens later takes fd 0 and is
// read as the password) and remembers that there is no password.
void guardStandardInput();
// Whether guardStandardInput found standard input closed.
bool standardInputWasClosed();

// The password line from stdin, without its line end (LF, or CR LF); nothing at end of input
// or when standard input was closed (then fd 0 is never read).
// The read waits on the event loop (a notifier on fd 0), so a connection's own events keep
// flowing meanwhile. The bytes read are kept in wiped memory; the returned text is the only
// other copy (sshclock::wipeText() it once used).
QCoro::Task<std::optional<QString>> readPasswordLine();

// A failure's text for the tools' last line. A login refused after standard input held no
// password line says so ("NoPasswordError(…)"), not which methods the server refused.
QString failureLine(const std::exception& e, bool passwordMissing);

// A secret typed by a person, as OpenSSH asks for one. With standard input a terminal:
// `prompt` (e.g. "USER@HOST's password: ") goes to the controlling terminal (/dev/tty, or
// standard input when there is none), one line is read from it with echo off and a line end
// is written after it; the terminal's settings are put back on every way out, a signal
// included (SIGINT, SIGTERM, SIGHUP, SIGQUIT end the program with echo back on; SIGTSTP,
// SIGTTIN and SIGTTOU stop it with echo on and turn echo off again when it continues).
// Otherwise (piped input) exactly readPasswordLine(): no prompt.
QCoro::Task<std::optional<QString>> promptSecret(QString prompt);

} // namespace sshclock::tools
