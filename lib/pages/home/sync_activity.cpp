#include "sync_activity.h"

namespace sshclock {

SyncActivity* SyncActivity::instance() {
    static SyncActivity activity;
    return &activity;
}

void SyncActivity::setRunning(Kind kind, bool running) {
    bool& flag = kind == Kind::PickedTime ? _picked : _now;
    if (flag == running)
        return;
    flag = running;
    emit changed();
    if (!anyRunning())
        emit allEnded();
}

} // namespace sshclock
