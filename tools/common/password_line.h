#pragma once

// The command-line tools read the login password as one line from standard input.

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
// flowing meanwhile. The bytes read are wiped once they are in the returned text.
QCoro::Task<std::optional<QString>> readPasswordLine();

// A failure's text for the tools' last line. A login refused after standard input held no
// password line says so ("NoPasswordError(…)"), not which methods the server refused.
QString failureLine(const std::exception& e, bool passwordMissing);

} // namespace sshclock::tools
