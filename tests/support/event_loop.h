#pragma once

// Waiting in tests by running a real event loop. QTest::qWait/qWaitFor only make single
// non-blocking passes, in which some replies (the Secret Service's through GLib, for one)
// never arrive; these run QEventLoop::exec like the app does.

#include <QEventLoop>
#include <QTimer>

namespace sshclock::testing {

// Runs the event loop for `ms` milliseconds.
inline void spinFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done()` holds or `ms` milliseconds have passed; returns done().
template <class F> bool spinUntil(F done, int ms = 10000) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    poll.start(5);
    loop.exec();
    return done();
}

} // namespace sshclock::testing
