// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The statistics of the report: quantiles, the median and quartiles of a sample, and the ratio of
// two drains' figures round by round.

#include <vector>

namespace bench {

// The p-th quantile (0 <= p <= 1) of `values`, interpolated between the two nearest ranks, as R's
// default and NumPy's do: the median of {1, 2, 3, 4} is 2.5, its first quartile 1.75. NaN for
// none.
double quantile(std::vector<double> values, double p);

// Where a sample lies: its median and its interquartile range, q1 to q3.
struct Spread {
    double q1;
    double median;
    double q3;
};
Spread spread(const std::vector<double>& values);

// ours[i] / theirs[i] for each round i that both measured: a ratio of two drains that ran in the
// same round, under the same load, rather than one of two medians taken at different times.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& theirs);

}  // namespace bench
