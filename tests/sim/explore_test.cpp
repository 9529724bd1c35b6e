// SPDX-License-Identifier: BSD-2-Clause
// The drain on the simulated system, each system call it makes answered every way in turn: each
// errno the kernel or a system call filter may give it (once, and from then on), a partial count,
// a stop signal arriving, a SIGKILL; then seeded runs of several such answers together. Every run
// is held to the promise (scenario.cpp's check()). A failure names its scenario and answer and
// the command that replays it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

using namespace sim;

constexpr long ms = 1000;

std::vector<Scenario> scenarios() {
    const long stalled = 0;  // the consumer stalls from the start
    return {
        {.name = "pipe"},
        {.name = "pipe_stop", .input = 200000, .stop_at_us = 30 * ms},
        // A user whose pipes may not grow (past the pages the kernel allows a user), so that the
        // output stays full.
        {.name = "pipe_stalled_stop",
         .input = 300000,
         .stall_from_us = 5 * ms,
         .stop_at_us = 50 * ms,
         .pipe_max = 65536},
        {.name = "shared_pipe_stalled_stop",
         .output = Output::shared_pipe,
         .input = 300000,
         .stall_from_us = 5 * ms,
         .stop_at_us = 50 * ms,
         .pipe_max = 65536},
        {.name = "pipe_slow_consumer", .input = 300000, .read_chunk = 4096, .read_every_us = 500},
        // A writer writes and closes, and the next comes later: the drain serves both.
        {.name = "writers_one_after_another", .input = 60000, .holder = false, .first_writer = 30000, .gap_us = 5 * ms},
        {.name = "pipe_no_holder_stop", .input = 50000, .holder = false, .stop_at_us = 80 * ms},
        {.name = "pipe_reader_gone", .input = 300000, .gone_at_us = 20 * ms},
        // A pipeline's Ctrl-C: the stop and the reader's going come at once.
        {.name = "pipe_reader_gone_with_stop", .input = 300000, .gone_at_us = 20 * ms, .stop_at_us = 20 * ms},
        {.name = "file_stop", .output = Output::file, .input = 700000, .chunk = 65536, .stop_at_us = 20 * ms},
        {.name = "append_file_stop",
         .output = Output::append_file,
         .input = 700000,
         .chunk = 65536,
         .stop_at_us = 20 * ms},
        {.name = "socket_stalled_stop",
         .output = Output::socket,
         .input = 300000,
         .stall_from_us = stalled,
         .stop_at_us = 40 * ms},
        {.name = "socket_reader_gone", .output = Output::socket, .input = 300000, .gone_at_us = 20 * ms},
        {.name = "terminal_hangs_up",
         .output = Output::terminal,
         .input = 100000,
         .gone_at_us = 20 * ms,
         .output_capacity = 4096},
        {.name = "terminal_stalled_stop",
         .output = Output::terminal,
         .input = 100000,
         .stall_from_us = stalled,
         .stop_at_us = 40 * ms,
         .output_capacity = 4096},
        {.name = "foreign_terminal_stalled_stop",
         .output = Output::foreign_terminal,
         .input = 100000,
         .stall_from_us = stalled,
         .stop_at_us = 40 * ms,
         .output_capacity = 4096},
        // A consumer that reads a little now and then: the output has room, but less than a piece.
        {.name = "foreign_terminal_slow_stop",
         .output = Output::foreign_terminal,
         .input = 100000,
         .read_chunk = 512,
         .read_every_us = 5 * ms,
         .stop_at_us = 40 * ms,
         .output_capacity = 4096},
        // An output whose description blocks, read as it comes: each write is a careful one.
        {.name = "pty_master", .output = Output::pty_master, .input = 100000, .output_capacity = 4096},
        {.name = "pty_master_stalled_stop",
         .output = Output::pty_master,
         .input = 100000,
         .stall_from_us = stalled,
         .stop_at_us = 40 * ms,
         .output_capacity = 4096},
        {.name = "errors_file_output_closed", .output = Output::closed, .errors = Errors::file},
        {.name = "errors_gone_no_channel", .errors = Errors::gone, .channel_missing = true},
        {.name = "errors_closed_no_channel", .errors = Errors::closed, .channel_missing = true},
        {.name = "errors_closed_stop", .errors = Errors::closed, .input = 50000, .stop_at_us = 20 * ms},
        {.name = "errors_gone_stop", .errors = Errors::gone, .input = 50000, .stop_at_us = 20 * ms},
        {.name = "foreign_channel_acl", .channel_foreign = true, .acl_users = 10},
    };
}

// The errnos each kind of call may meet, from the kernel or from a filter.
const std::map<std::string, std::vector<int>>& errnos() {
    static const std::map<std::string, std::vector<int>> table = {
        {"read", {EAGAIN, EINTR, EIO, EINVAL, EFAULT, ENOMEM, EBADF}},
        {"write", {EAGAIN, EINTR, EIO, ENOSPC, EPIPE, EDQUOT, EFBIG, EBADF, EPERM}},
        {"send", {EAGAIN, EINTR, EIO, EPIPE, ECONNRESET, ENOMEM, EPERM}},
        {"splice", {ENOSYS, EPERM, EIO, ENOMEM, EBADF, EFAULT, EAGAIN, EINVAL, EINTR, EPIPE, ENOSPC}},
        {"tee", {ENOSYS, EPERM, EIO, ENOMEM, EBADF, EFAULT, EAGAIN, EINVAL, EINTR}},
        {"poll", {EINTR, ENOMEM, EINVAL, EFAULT}},
        {"open", {EACCES, ENOENT, EMFILE, ENFILE, ENOMEM, EINTR, ENXIO, EPERM}},
        {"status", {EACCES, EIO, ENOMEM, EBADF, EOVERFLOW}},
        {"pipe", {EMFILE, ENFILE}},
        {"inotify", {ENOSYS, EMFILE, ENOSPC, EACCES}},
        {"fcntl", {EBADF, EPERM, EBUSY}},
        {"flock", {EWOULDBLOCK, ENOLCK, EINTR}},
        {"getxattr", {ENOTSUP, EACCES}},
        {"clock", {}},
    };
    return table;
}

bool moves_bytes(const std::string& kind) {
    return kind == "read" || kind == "write" || kind == "send" || kind == "splice" || kind == "tee";
}

// Every way one call may be answered.
std::vector<Fault> answers(long call, const std::string& kind) {
    std::vector<Fault> all;
    auto known = errnos().find(kind);
    if (known != errnos().end()) {
        for (int error : known->second) {
            all.push_back({call, Answer::error, error, false});
            all.push_back({call, Answer::error, error, true});
        }
    }
    if (moves_bytes(kind)) all.push_back({call, Answer::partial});
    all.push_back({call, Answer::stop});
    all.push_back({call, Answer::kill});
    return all;
}

// "12:ENOSYS:on", "12:partial", "12:stop", "12:kill", several joined by ",".
std::vector<Fault> parse_faults(const std::string& text) {
    std::vector<Fault> faults;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = std::min(text.find(',', at), text.size());
        std::string one = text.substr(at, end - at);
        at = end + 1;
        Fault fault;
        fault.call = std::stol(one);
        std::string how = one.substr(one.find(':') + 1);
        fault.from_then_on = how.ends_with(":on");
        if (fault.from_then_on) how.resize(how.size() - 3);
        if (how == "partial") {
            fault.answer = Answer::partial;
        } else if (how == "stop") {
            fault.answer = Answer::stop;
        } else if (how == "kill") {
            fault.answer = Answer::kill;
        } else {
            for (int error = 1; error < 200; ++error) {
                const char* name = strerrorname_np(error);
                if (name != nullptr && how == name) fault.error = error;
            }
        }
        faults.push_back(fault);
    }
    return faults;
}

std::string spelled(const Fault& fault) {
    std::string text = std::to_string(fault.call) + ":";
    switch (fault.answer) {
    case Answer::error:
        return text + strerrorname_np(fault.error) + (fault.from_then_on ? ":on" : "");
    case Answer::partial:
        return text + "partial";
    case Answer::stop:
        return text + "stop";
    case Answer::kill:
        return text + "kill";
    }
    return text;
}

std::string spelled(const std::vector<Fault>& faults) {
    std::string text;
    for (const Fault& fault : faults) {
        if (!text.empty()) text += ',';
        text += spelled(fault);
    }
    return text;
}

// The kind of problem, without its figures, so that one is shown once for many calls.
std::string kind_of(const std::string& problem) {
    std::string kind;
    for (char c : problem) {
        if (c >= '0' && c <= '9') {
            if (kind.empty() || kind.back() != '#') kind += '#';
        } else {
            kind += c;
        }
    }
    return kind.substr(0, std::min(kind.size(), kind.find('"')));
}

struct Findings {
    std::map<std::string, std::string> first;  // each kind of problem, the first run that showed it
    size_t runs = 0, failed = 0;
    void add(const std::string& key, const std::string& shown) {
        ++failed;
        first.emplace(key, shown);
    }
    [[nodiscard]] std::string shown() const {
        std::string all;
        for (const auto& [key, text] : first) all += text + "\n";
        return all;
    }
};

std::string outcome_text(const Outcome& o) {
    std::string how = o.how == Outcome::How::exited     ? "exited " + std::to_string(o.code)
                      : o.how == Outcome::How::signaled ? std::string("died by ") + sigabbrev_np(o.code)
                      : o.how == Outcome::How::quiet    ? std::string("waits, idle")
                                                        : "ran away: " + o.why;
    return how + " at " + std::to_string(o.end_us / 1000) + " ms; " + std::to_string(o.out.size()) + " of " +
           std::to_string(o.input.size()) + " bytes out, " + std::to_string(o.left.size()) + " in the channel";
}

std::string trace(const Outcome& o) {
    std::string all;
    for (size_t i = 0; i < o.log.size(); ++i) {
        all += "  ";
        all += std::to_string(i);
        all += ' ';
        all += o.log[i].kind;
        all += ' ';
        all += o.log[i].side;
        all += '\n';
    }
    return all;
}

}  // namespace

namespace sim {
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }
}  // namespace sim

namespace {

class EveryAnswer : public ::testing::TestWithParam<Scenario> {};

// Without a fault, each scenario keeps the promise: the ground every fault is tried on.
TEST_P(EveryAnswer, KeepsThePromise) {
    const Scenario& scenario = GetParam();
    const std::string replay = "build/sim_test --gtest_filter='*EveryAnswer*/" + scenario.name + "'";
    if (const char* only = std::getenv("PIPEDRAIN_SIM_FAULTS")) {
        const std::vector<Fault> faults = parse_faults(only);
        const Outcome outcome = run(scenario, faults);
        std::string problems;
        for (const std::string& problem : check(scenario, faults, outcome)) problems += problem + "\n";
        std::printf("%s\nsaid: %s\ncalls:\n%s", outcome_text(outcome).c_str(), outcome.said.c_str(),
                    trace(outcome).c_str());
        EXPECT_EQ(problems, "");
        return;
    }
    const Outcome baseline = run(scenario);
    const auto baseline_problems = check(scenario, {}, baseline);
    ASSERT_TRUE(baseline_problems.empty()) << scenario.name << " without a fault: " << baseline_problems.front() << "\n"
                                           << outcome_text(baseline) << "\ncalls:\n"
                                           << trace(baseline);

    Findings findings;
    for (long call = 0; call < static_cast<long>(baseline.log.size()); ++call) {
        const std::string kind = baseline.log[call].kind;
        for (const Fault& fault : answers(call, kind)) {
            const std::vector<Fault> faults{fault};
            const Outcome outcome = run(scenario, faults);
            ++findings.runs;
            for (const std::string& problem : check(scenario, faults, outcome)) {
                std::string answer = describe(fault, baseline);
                answer = answer.substr(answer.find('('));
                std::string shown = problem;
                shown += "\n    at " + describe(fault, baseline) + ": " + outcome_text(outcome);
                shown += "\n    replay: PIPEDRAIN_SIM_FAULTS=" + spelled(faults) + " " + replay;
                findings.add(kind_of(problem) + answer, shown);
            }
        }
    }
    EXPECT_EQ(findings.failed, 0U) << findings.failed << " of " << findings.runs << " runs broke the promise; "
                                   << findings.first.size() << " kinds:\n"
                                   << findings.shown();
}

INSTANTIATE_TEST_SUITE_P(Simulated, EveryAnswer, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// Several answers together, in seeded runs: a fixed set in every run of the tests, and as many
// more as PIPEDRAIN_SIM_SEEDS asks; PIPEDRAIN_SIM_SEED replays one.
TEST(Seeded, KeepThePromise) {
    const std::vector<Scenario> all = scenarios();
    std::vector<Outcome> baselines;
    baselines.reserve(all.size());
    for (const Scenario& scenario : all) baselines.push_back(run(scenario));
    unsigned long first = 1;
    unsigned long count = 3000;
    if (const char* seeds = std::getenv("PIPEDRAIN_SIM_SEEDS")) count = std::stoul(seeds);
    if (const char* seed = std::getenv("PIPEDRAIN_SIM_SEED")) {
        first = std::stoul(seed);
        count = 1;
    }
    Findings findings;
    for (unsigned long seed = first; seed < first + count; ++seed) {
        std::mt19937_64 random(seed);
        const size_t which = random() % all.size();
        const Outcome& baseline = baselines[which];
        const long calls = static_cast<long>(baseline.log.size());
        std::vector<Fault> faults;
        for (size_t n = 1 + random() % 4; n-- > 0;) {
            const long call = static_cast<long>(random() % (calls + calls / 2 + 1));
            const std::string kind = call < calls ? baseline.log[call].kind : "splice";
            const std::vector<Fault> ways = answers(call, kind);
            faults.push_back(ways[random() % ways.size()]);
        }
        const Outcome outcome = run(all[which], faults);
        ++findings.runs;
        for (const std::string& problem : check(all[which], faults, outcome)) {
            findings.add(kind_of(problem) + all[which].name,
                         problem + "\n    in " + all[which].name + " with " + spelled(faults) + ": " +
                             outcome_text(outcome) + "\n    replay: PIPEDRAIN_SIM_SEED=" + std::to_string(seed) +
                             " build/sim_test --gtest_filter=Seeded.*");
        }
    }
    EXPECT_EQ(findings.failed, 0U) << findings.failed << " of " << findings.runs << " seeded runs broke the promise:\n"
                                   << findings.shown();
}

}  // namespace
