#pragma once

// The command-line tools read the login password as one line from standard input.

#include <optional>

#include <QCoroTask>
#include <QString>

namespace sshclock::tools {

// The password line from stdin, without its line end (LF, or CR LF); nothing at end of input.
// The read waits on the event loop (a notifier on fd 0), so a connection's own events keep
// flowing meanwhile. The bytes read are wiped once they are in the returned text.
QCoro::Task<std::optional<QString>> readPasswordLine();

} // namespace sshclock::tools
