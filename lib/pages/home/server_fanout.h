#pragma once

// Runs one action per server at once on this event loop: at most `limit` in flight, the next
// one starting as one ends; never a thread per server. The task ends when every action has.
// Each action catches its own failures and reports its own result. One seam, so the home
// screen can hand its rows to a shared fleet scheduler without changing its callers.

#include <functional>

#include <QCoroTask>

namespace sshclock {

inline constexpr int kServersInFlight = 8;

QCoro::Task<void> forEachServerAtOnce(int count, int limit,
                                      std::function<QCoro::Task<void>(int index)> action);

} // namespace sshclock
