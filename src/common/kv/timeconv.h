// Times as NumPy keeps them: int64 counts since the epoch, NaT as INT64_MIN.
#pragma once

#include <cstdint>
#include <limits>

namespace kv {

constexpr int64_t NaT = std::numeric_limits<int64_t>::min();
constexpr int64_t NS_PER_S = 1'000'000'000;
constexpr int64_t NS_PER_DAY = 86'400 * NS_PER_S;

// Orders times ascending with NaT after every real time.
inline uint64_t time_key(int64_t t) {
    return t == NaT ? std::numeric_limits<uint64_t>::max()
                    : static_cast<uint64_t>(t) ^ (uint64_t{1} << 63);
}

}  // namespace kv
