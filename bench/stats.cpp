// SPDX-License-Identifier: BSD-2-Clause
// The statistics of the report: quantiles, the median and quartiles of a sample, and round-by-round ratios.

#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace bench {

// Takes a copy because it sorts, which leaves the caller's values in the order of their rounds.
double quantile(std::vector<double> values, double p) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    // For {1, 2, 3, 4} and p = 0.25 the rank is 0.75, so the result lies three quarters of the way
    // from 1 to 2.
    const double rank = std::clamp(p, 0.0, 1.0) * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(std::floor(rank));
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (rank - static_cast<double>(below)) * (values[above] - values[below]);
}

Spread spread(const std::vector<double>& values) {
    return {quantile(values, 0.25), quantile(values, 0.5), quantile(values, 0.75)};
}

std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> each;
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        // A round with a zero divisor is left out, so positions in the result may no longer match
        // round numbers.
        if (theirs[i] != 0) each.push_back(ours[i] / theirs[i]);
    }
    return each;
}

}  // namespace bench
