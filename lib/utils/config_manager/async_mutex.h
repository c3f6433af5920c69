#pragma once

// A lock for coroutines on the one event loop.
//
// A save is two writes with a wait in between, and a load is two reads with a wait in
// between. Interleaved, a load could pair one record's file with another's password, or two
// saves could leave one's password beside the other's file. Every load and save therefore
// holds this lock for its whole run. A waiter is a suspended coroutine in a FIFO queue, and
// unlocking hands the lock straight to the first waiter (resumed from the event loop, not
// from inside the unlocker's frame), so overlapping operations run one after another in the
// order they were started. No threads are involved: this only orders coroutines.

#include <coroutine>
#include <deque>
#include <utility>

namespace sshclock {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : _mutex(mutex) {}
        Guard(Guard&& other) noexcept : _mutex(std::exchange(other._mutex, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (_mutex)
                _mutex->unlock();
        }

    private:
        AsyncMutex* _mutex;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(AsyncMutex& mutex) : _mutex(mutex) {}
        bool await_ready() noexcept {
            if (_mutex._locked)
                return false;
            _mutex._locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { _mutex._waiters.push_back(waiter); }
        Guard await_resume() noexcept { return Guard(&_mutex); }

    private:
        AsyncMutex& _mutex;
    };

    LockAwaiter lock() { return LockAwaiter(*this); }

private:
    void unlock();

    bool _locked = false;
    std::deque<std::coroutine_handle<>> _waiters;
};

} // namespace sshclock
