#pragma once

// The decisions of a sync over several servers, without Qt: how far a set would move each
// clock (from the offset last read), when that asks first, and the sentence that sums up.

#include <cstdint>
#include <optional>
#include <string>

namespace sshclock::sync_plan {

// Asked first when a set would move a clock by more than this.
inline constexpr std::int64_t kAskAboveNs = 10LL * 60 * 1'000'000'000;

// The jump (new − old server time) of setting the clock to a wall-clock reading in the
// server's zone, `civilAsUtcNs` being that reading taken as UTC (clock::nsFromCivil), for a
// server `offsetNs` ahead of this computer whose clock reads `localNowNs`.
std::int64_t pickedJumpNs(std::int64_t civilAsUtcNs, int zoneOffsetSeconds, std::int64_t offsetNs,
                          std::int64_t localNowNs);
// The jump of setting the clock to this computer's: the offset taken away.
std::int64_t nowJumpNs(std::int64_t offsetNs);

bool asksFirst(std::optional<std::int64_t> jumpNs);

// "3 台服务器中 2 台已同步".
std::string summaryText(int servers, int set);

} // namespace sshclock::sync_plan
