// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The system under the conformance cases (conformance_test.cpp): Linux itself, or the simulated
// world. Each side has its own definition (conformance_linux.cpp, conformance_sim.cpp), and the
// same cases are built against each, so that what they hold of one they hold of the other.

#include <gtest/gtest.h>

#include <string>

class Conformance : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A path in a directory of the test's own, where nothing stands yet.
    [[nodiscard]] std::string path(const char* name) const;
    // A named pipe, or an empty regular file, at `path`.
    static void make_fifo(const std::string& path);
    static void make_file(const std::string& path);

private:
    std::string dir_;
};
