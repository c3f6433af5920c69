#include "async_mutex.h"

#include <QTimer>

namespace sshclock {

void AsyncMutex::unlock() {
    if (_waiters.empty()) {
        _locked = false;
        return;
    }
    // The lock stays taken: it passes to the first waiter.
    const std::coroutine_handle<> next = _waiters.front();
    _waiters.pop_front();
    QTimer::singleShot(0, [next] { next.resume(); });
}

} // namespace sshclock
