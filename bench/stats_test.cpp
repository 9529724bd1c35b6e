// SPDX-License-Identifier: BSD-2-Clause
// The benchmark's statistics on small tables whose answers are known.

#include "stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bench::quantile;
using bench::ratios;
using bench::spread;

struct Sample {
    const char* what;
    std::vector<double> values;
    double q1, median, q3;
};

class Spreads : public testing::TestWithParam<Sample> {};

// The quartiles interpolate between ranks, whatever order the rounds came in.
TEST_P(Spreads, MedianAndQuartiles) {
    const Sample& s = GetParam();
    bench::Spread got = spread(s.values);
    EXPECT_DOUBLE_EQ(got.q1, s.q1) << s.what;
    EXPECT_DOUBLE_EQ(got.median, s.median) << s.what;
    EXPECT_DOUBLE_EQ(got.q3, s.q3) << s.what;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, Spreads,
    testing::Values(Sample{"one value", {7}, 7, 7, 7}, Sample{"an odd count, unsorted", {3, 1, 2}, 1.5, 2, 2.5},
                    Sample{"an even count", {4, 1, 3, 2}, 1.75, 2.5, 3.25},
                    Sample{"an outlier moves neither quartile far", {10, 11, 12, 13, 1000}, 11, 12, 13},
                    Sample{"ties", {2, 2, 2, 5}, 2, 2, 2.75}));

TEST(Quantile, EndsAndNothing) {
    EXPECT_DOUBLE_EQ(quantile({5, 1, 9}, 0), 1);
    EXPECT_DOUBLE_EQ(quantile({5, 1, 9}, 1), 9);
    EXPECT_DOUBLE_EQ(quantile({0, 100}, 0.99), 99);
    EXPECT_TRUE(std::isnan(quantile({}, 0.5)));
}

// Each round's ratio pairs the two drains of that round: not the ratio of their medians.
TEST(Ratios, RoundByRound) {
    std::vector<double> ours{100, 220, 90, 400};
    std::vector<double> theirs{100, 200, 100, 200};
    EXPECT_EQ(ratios(ours, theirs), (std::vector<double>{1.0, 1.1, 0.9, 2.0}));
    // Medians of 160 and 150 would give 1.0667; the rounds' ratios have a median of 1.05.
    EXPECT_DOUBLE_EQ(spread(ratios(ours, theirs)).median, 1.05);
    // A round that one of them lacks, or that measured nothing, has no ratio.
    EXPECT_EQ(ratios({1, 2, 3}, {2, 0}), (std::vector<double>{0.5}));
}

}  // namespace
