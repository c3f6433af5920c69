#pragma once

// The home screen's actions on one server, apart from any screen: each takes the services and
// the server's settings by value, runs to its end, and throws the failure the notice names.
// The screen state (date_times.h) runs them for the one saved server, and the rows
// (server_rows.h) for every checked row at once through the fleet engine (server_fleet.h);
// each turns their outcomes into notices and row texts.

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QString>

#include "clock_probe.h"
#include "error.h"
#include "screen_services.h"

namespace sshclock {

// `date` ran but ended with a non-zero exit status: the server's clock was not set.
SSHCLOCK_ERROR_KIND(RemoteCommandError);

// The saved settings for a sync, always set: their host, port and user name go to the log,
// and no settings at all is the failure the notice names.
QCoro::Task<SSHConfig>
loadSyncSettings(std::function<QCoro::Task<std::optional<SSHConfig>>()> load);
// Logs the three lines a sync writes for the server it is about to change.
void logSyncTarget(const SSHConfig& config);

// Sets the server's clock to `text` (the date-time text form) with `date -s "TEXT"`, through
// sudo for a login other than root or with the hardware clock; succeeds only when the server
// confirmed it. Gives the hardware clock's outcome when it was asked for.
// Every call runs under `control` (withCallControl): its cancel hangs up.
QCoro::Task<std::optional<clock::HwclockOutcome>>
setPickedTime(ScreenServices h, SSHConfig config, QString text, bool hwclock,
              std::shared_ptr<RemoteCommandControl> control);

// A fresh reading (handed to `onBefore` as soon as it is there), the set to this computer's
// clock, the read-back; logs the command and the residual.
QCoro::Task<ClockSetResult> setToLocalNow(ScreenServices h, SSHConfig config, bool hwclock,
                                          std::function<void(const ClockReading&)> onBefore,
                                          std::shared_ptr<RemoteCommandControl> control);

// The failure's text after "同步失败: " as each sync has always written it: a sudo refusal as
// its own sentence; the picked-time sync every other failure in its "Kind(message)" form, the
// set to now as the exception describes itself.
QString pickedFailureText(std::exception_ptr caught);
QString nowFailureText(std::exception_ptr caught);

// A failure that came before the command was sent (no connection, the login refused or
// abandoned, a fleet run cancelled while the call waited for its turn): nothing ran.
bool endedBeforeLogin(std::exception_ptr failure);

// The jump a picked-time set applied: the time set against where the server's clock was by
// the reading before (to within the time the command took to reach the server's date).
std::optional<std::int64_t> pickedJump(const std::optional<ClockReading>& before,
                                       const QString& text, std::int64_t setStartNs);

// The record's line ("操作记录") of a picked-time set, and of a set relative to the server's
// own clock (`action`: "set-now", "undo"); nothing when the services record nothing.
void recordPickedSet(const ScreenServices& h, const SSHConfig& server,
                     const std::optional<ClockReading>& before, const QString& text,
                     const QString& failure, const std::optional<clock::HwclockOutcome>& hwclock);
void recordNowSet(const ScreenServices& h, const SSHConfig& server, const char* action,
                  const std::optional<ClockReading>& before,
                  const std::optional<ClockSetResult>& result, const QString& failure);

} // namespace sshclock
