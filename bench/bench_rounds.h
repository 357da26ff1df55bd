// What the benches that alternate a road and its floor round by round share: the --rounds option
// and the spread of a series of measurements.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvek::bench {

struct Spread {
    double min, median, max;
};

inline Spread spread_of(std::vector<double> values)
{
    std::ranges::sort(values);
    return { values.front(), values[values.size() / 2], values.back() };
}

// The value of "--rounds N" among the arguments (at least 1), else `fallback`.
inline int rounds_arg(int argc, char** argv, int fallback)
{
    int rounds = fallback;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    return rounds;
}

} // namespace tolvek::bench
