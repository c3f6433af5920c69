#pragma once

// The syncs of the server's clock as the whole app sees them, outliving the home screen that
// started them. A sync goes on to its end after its screen is left; the next home screen shows
// it as running (its buttons busy), starts no second one beside it, and reads the server's
// clock once it has ended.

#include <memory>

#include <QElapsedTimer>
#include <QObject>

#include "remote_command.h"

namespace sshclock {

class SyncActivity : public QObject {
    Q_OBJECT
public:
    enum class Kind { PickedTime, LocalNow };

    static SyncActivity* instance();

    bool running(Kind kind) const { return kind == Kind::PickedTime ? _picked : _now; }
    bool anyRunning() const { return _picked || _now; }
    // A sync starts with a fresh control for its 取消 (the one every screen's button reaches)
    // and its clock for the elapsed time; it ends with setRunning(kind, false).
    std::shared_ptr<RemoteCommandControl> start(Kind kind);
    void setRunning(Kind kind, bool running);
    // Whole seconds since the running sync started; -1 when none runs.
    int elapsedSeconds() const;
    // 取消: the running sync hangs up (RemoteCommandControl::cancel). Nothing when none runs.
    void cancel();

signals:
    void changed();
    // The last running sync has ended.
    void allEnded();

private:
    bool _picked = false;
    bool _now = false;
    std::shared_ptr<RemoteCommandControl> _control;
    QElapsedTimer _started;
};

} // namespace sshclock
