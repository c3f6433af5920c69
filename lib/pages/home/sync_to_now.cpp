// "同步为本机当前时间" on one server: a fresh reading, the set relative to the server's own
// clock, the read-back.

#include "log.h"
#include "server_actions.h"

namespace sshclock {

// Rethrows the stored exception to choose the text by its type, so `caught` must hold one; a
// thrown value outside std::exception gives only the general text.
QString nowFailureText(std::exception_ptr caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const SudoError& e) {
        return QString::fromStdString(e.message());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

QCoro::Task<ClockSetResult> setToLocalNow(ScreenServices h, SSHConfig config, bool hwclock,
                                          std::function<void(const ClockReading&)> onBefore,
                                          std::shared_ptr<RemoteCommandControl> control) {
    // A reference into `h`, which the coroutine owns as a by-value parameter, so it stays valid
    // across both awaits.
    const auto& set = hwclock ? h.setClockToNowWithHwclock : h.setClockToNow;
    if (!h.readClock || !set)
        throw Error("NotBuilt", "this build has no clock probe");
    const ClockReading before =
        co_await withCallControl(control, [&] { return h.readClock(config); });
    // Called before the set, so the caller has the old offset even when the set then throws.
    if (onBefore)
        onBefore(before);
    ClockSetResult result = co_await withCallControl(control, [&] { return set(config, before); });
    logLine(QStringLiteral("command: ") + result.command);
    logLine(QStringLiteral("residual: %1 ms").arg(double(result.residualNs) / 1e6, 0, 'f', 3));
    co_return result;
}

} // namespace sshclock
