#pragma once

// The syncs of the server's clock as the whole app sees them, outliving the home screen that
// started them. A sync goes on to its end after its screen is left; the next home screen shows
// it as running (its buttons busy), starts no second one beside it, and reads the server's
// clock once it has ended.

#include <QObject>

namespace sshclock {

class SyncActivity : public QObject {
    Q_OBJECT
public:
    enum class Kind { PickedTime, LocalNow };

    static SyncActivity* instance();

    bool running(Kind kind) const { return kind == Kind::PickedTime ? _picked : _now; }
    bool anyRunning() const { return _picked || _now; }
    void setRunning(Kind kind, bool running);

signals:
    void changed();
    // The last running sync has ended.
    void allEnded();

private:
    bool _picked = false;
    bool _now = false;
};

} // namespace sshclock
