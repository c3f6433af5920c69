/*
 * Works out signed clock jumps in nanoseconds and judges them against the asking limit.
 */
#include "sync_plan.h"

namespace sshclock::sync_plan {

std::int64_t pickedJumpNs(std::int64_t civilAsUtcNs, int zoneOffsetSeconds, std::int64_t offsetNs,
                          std::int64_t localNowNs) {
    // 12:00 in a UTC+8 zone is 04:00 UTC, so 28,800 s are taken off.
    const std::int64_t target = civilAsUtcNs - std::int64_t(zoneOffsetSeconds) * 1'000'000'000;
    return target - (localNowNs + offsetNs);
}

std::int64_t nowJumpNs(std::int64_t offsetNs) {
    return -offsetNs;
}

bool asksFirst(std::optional<std::int64_t> jumpNs) {
    // Exactly 10 minutes either way does not ask, nor does an unknown jump.
    return jumpNs && (*jumpNs > kAskAboveNs || *jumpNs < -kAskAboveNs);
}

std::string summaryText(int servers, int set) {
    return std::to_string(servers) + " 台服务器中 " + std::to_string(set) + " 台已同步";
}

} // namespace sshclock::sync_plan
