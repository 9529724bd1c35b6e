// SPDX-License-Identifier: BSD-2-Clause
// The program's lines, apart from the program: a line is always whole, however long what it says,
// and a pipe takes it in one write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "harness.h"
#include "sys.h"

namespace {

using sys::Fd;

// What report() says, through a pipe in place of standard error, which it writes as it is before
// ready_reports().
std::string said(const char* subject, const std::string& reason) {
    harness::Pipe errors = harness::make_pipe();
    Fd standard_error{dup(STDERR_FILENO)};
    EXPECT_EQ(dup2(errors.write.get(), STDERR_FILENO), STDERR_FILENO);
    sys::report(subject, reason.c_str());
    dup2(standard_error.get(), STDERR_FILENO);
    errors.write = Fd{};
    return harness::read_to_end(errors.read.get());
}

// A reason longer than any line: the line keeps its start, and its end, where the advice is, with
// its newline, and loses the middle; it is short enough for a pipe to take whole.
TEST(Report, ALineTooLongLosesItsMiddleNeverItsEnd) {
    const std::string reason = "the start" + std::string(size_t{2} * PIPE_BUF, '-') + "the advice at its end";
    const std::string line = said("1_to_1_fifo", reason);
    EXPECT_TRUE(line.starts_with("pipedrain: 1_to_1_fifo: the start---")) << line;
    EXPECT_TRUE(line.ends_with("---the advice at its end\n")) << line;
    EXPECT_NE(line.find("---...---"), std::string::npos) << "no mark where the middle was cut: " << line;
    EXPECT_LE(line.size(), size_t{PIPE_BUF});
}

// A line that fits is said whole, as it is.
TEST(Report, ALineThatFitsIsWhole) {
    const std::string reason(900, 'r');
    EXPECT_EQ(said("standard output", reason), "pipedrain: standard output: " + reason + "\n");
}

}  // namespace
