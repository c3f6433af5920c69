#include "server_fanout.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace sshclock {

namespace {

// Takes the next index until none is left.
QCoro::Task<void> drain(std::shared_ptr<int> next, int count,
                        std::function<QCoro::Task<void>(int)> action) {
    while (*next < count) {
        const int index = (*next)++;
        co_await action(index);
    }
}

} // namespace

QCoro::Task<void> forEachServerAtOnce(int count, int limit,
                                      std::function<QCoro::Task<void>(int index)> action) {
    auto next = std::make_shared<int>(0);
    std::vector<QCoro::Task<void>> lanes;
    const int lanesWanted = std::min(count, std::max(limit, 1));
    // Tasks start at once: every lane is under way before the first wait below.
    for (int lane = 0; lane < lanesWanted; ++lane)
        lanes.push_back(drain(next, count, action));
    for (QCoro::Task<void>& lane : lanes)
        co_await std::move(lane);
}

} // namespace sshclock
