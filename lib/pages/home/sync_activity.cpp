/*
 * Keeps one process-wide record of the running syncs: start() makes a fresh control and timer and
 * raises the kind's flag, and setRunning(kind, false) lowers it.
 */
#include "sync_activity.h"

namespace sshclock {

SyncActivity* SyncActivity::instance() {
    static SyncActivity activity;
    return &activity;
}

std::shared_ptr<RemoteCommandControl> SyncActivity::start(Kind kind) {
    _control = std::make_shared<RemoteCommandControl>();
    _started.start();
    setRunning(kind, true);
    return _control;
}

int SyncActivity::elapsedSeconds() const {
    return anyRunning() && _started.isValid() ? int(_started.elapsed() / 1000) : -1;
}

void SyncActivity::cancel() {
    if (anyRunning() && _control)
        _control->cancel();
}

void SyncActivity::setRunning(Kind kind, bool running) {
    bool& flag = kind == Kind::PickedTime ? _picked : _now;
    // A repeated value stops here, so allEnded follows only a real change that leaves both flags
    // down.
    if (flag == running)
        return;
    flag = running;
    emit changed();
    if (!anyRunning())
        emit allEnded();
}

} // namespace sshclock
