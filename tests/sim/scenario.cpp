// SPDX-License-Identifier: BSD-2-Clause
#include "scenario.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "drain.h"

namespace sim {

namespace {

constexpr const char* channel_path = "/tmp/1_to_1_fifo";
// What a stop may take beyond the finish's 500 ms: the one write in progress, which the simulated
// outputs take at once.
constexpr long stop_bound_us = 600000;
// What a SIGKILL may repeat to the next drain: the peek written and not yet taken.
constexpr size_t kill_repeats_at_most = 512 << 10;
// What a SIGKILL, or an output that fails, may lose where the channel's bytes are read: the piece
// in hand, whose only copy is the drain's.
constexpr size_t piece_lost_at_most = 128 << 10;

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    // Every byte value, and no run that a repeat or a skip could hide in.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

void build(World& w, const Scenario& s) {
    auto tmp = w.make(Kind::directory, 01777);
    tmp->uid = 0;
    tmp->path = "/tmp";
    w.names.emplace_back("/tmp", tmp);
    auto null = w.make(Kind::null, 0666);
    w.names.emplace_back("/dev/null", null);
    w.channel = w.make(Kind::fifo, s.channel_foreign ? 0660 : 0600);
    if (s.channel_foreign) w.channel->uid = 2000;
    if (!s.channel_missing) w.names.emplace_back(channel_path, w.channel);

    w.add_fd(std::make_shared<Description>(null, O_RDONLY));
    switch (s.output) {
    case Output::closed:
        w.fds.resize(2);
        break;
    case Output::file:
    case Output::append_file:
        w.output = w.make(Kind::file);
        w.add_fd(std::make_shared<Description>(w.output, O_WRONLY | (s.output == Output::append_file ? O_APPEND : 0)));
        break;
    default: {
        const Kind kind = s.output == Output::socket                                    ? Kind::socket
                          : s.output == Output::pipe || s.output == Output::shared_pipe ? Kind::fifo
                                                                                        : Kind::terminal;
        w.output = w.make(kind);
        w.output->capacity = s.output_capacity;
        w.output->reopenable = s.output == Output::pipe || s.output == Output::terminal;
        w.output->pty_master = s.output == Output::pty_master;
        ++w.output->readers;  // the consumer's end
        w.add_fd(std::make_shared<Description>(w.output, O_WRONLY));
    }
    }
    switch (s.errors) {
    case Errors::closed:
        break;
    case Errors::file:
        w.errors = w.make(Kind::file);
        w.add_fd(std::make_shared<Description>(w.errors, O_WRONLY | O_APPEND), 2);
        break;
    case Errors::pipe:
    case Errors::gone:
        w.errors = w.make(Kind::fifo);
        if (s.errors == Errors::pipe) ++w.errors->readers;
        w.add_fd(std::make_shared<Description>(w.errors, O_WRONLY), 2);
        break;
    }

    w.writer.input = pattern(s.input);
    w.writer.chunk = s.chunk;
    w.writer.every_us = s.write_every_us;
    w.writer.holder = s.holder;
    w.writer.first_share = s.first_writer;
    w.writer.gap_us = s.gap_us;
    w.writer.next_us = w.writer.start_us = 1000;
    w.kept.push_back(std::make_shared<Description>(w.channel, O_WRONLY));
    w.consumer.chunk = s.read_chunk;
    w.consumer.every_us = s.read_every_us;
    w.consumer.stall_from_us = s.stall_from_us;
    w.consumer.stall_until_us = s.stall_until_us;
    w.consumer.gone_at_us = s.gone_at_us;
    w.stop_at_us = s.stop_at_us;
    w.stop_signal = s.stop_signal;
}

}  // namespace

Outcome run(const Scenario& scenario, const std::vector<Fault>& faults) {
    auto w = std::make_unique<World>();
    build(*w, scenario);
    w->faults = faults;
    for (int fd = 0; fd < 3; ++fd) w->standard.push_back(w->at(fd));
    w->place_low = std::getenv("PIPEDRAIN_SIM_PLACE_LOW") != nullptr;
    w->acl_users = scenario.acl_users;
    w->pipe_max = scenario.pipe_max;
    world = w.get();
    Outcome outcome;
    try {
        const int status = drain({channel_path, {}});
        outcome.how = Outcome::How::exited;
        outcome.code = status;
    } catch (const Ended& ended) {
        outcome.how = Outcome::How::signaled;
        outcome.code = ended.signal;
    } catch (const Quiet&) {
        outcome.how = Outcome::How::quiet;
    } catch (const Runaway& runaway) {
        outcome.how = Outcome::How::runaway;
        outcome.why = runaway.why;
    }
    // The process ends: its descriptors close, and standard error's reader reads the rest.
    w->fds.clear();
    if (w->errors != nullptr) {
        w->said += w->errors->kind == Kind::file ? w->errors->data : w->errors->take(w->errors->queued());
    }
    outcome.input = w->writer.input.substr(0, w->writer.written);
    outcome.out = w->consumed;
    if (w->output != nullptr) outcome.out += w->output->data.substr(w->output->head);
    outcome.left = w->channel->data.substr(w->channel->head);
    outcome.said = w->said;
    outcome.violations = w->violations;
    outcome.log = w->log;
    outcome.end_us = w->now_us;
    outcome.stop_arrived_us = w->stop_arrived_us;
    outcome.reader_gone = w->consumer.gone;
    outcome.stop_ignored = w->disposition[scenario.stop_signal] == Disposition::ignored;
    world = nullptr;
    return outcome;
}

std::vector<std::string> check(const Scenario& s, const std::vector<Fault>& faults, const Outcome& o) {
    std::vector<std::string> problems;
    auto problem = [&](std::string line) { problems.push_back(std::move(line)); };
    const bool killed = o.how == Outcome::How::signaled && o.code == SIGKILL;
    const bool failed = o.how == Outcome::How::exited && o.code != 0;

    // In order, and nothing foreign: what is out is where the stream begins.
    if (o.out.size() > o.input.size() || o.input.compare(0, o.out.size(), o.out) != 0) {
        size_t at = 0;
        while (at < o.out.size() && at < o.input.size() && o.out[at] == o.input[at]) ++at;
        problem("the output is not the stream: it differs from byte " + std::to_string(at) + " on (" +
                std::to_string(o.out.size()) + " out of " + std::to_string(o.input.size()) + ")");
        return problems;
    }
    // What is not out is still in the channel: its end, and nothing else.
    if (o.left.size() > o.input.size() || o.input.compare(o.input.size() - o.left.size(), o.left.size(), o.left) != 0) {
        problem("the channel holds what the writers did not write last");
    }
    // Standard error given, and no call on it failed: the drain's lines are there to be read.
    const bool errors_failed = std::any_of(faults.begin(), faults.end(), [&](const Fault& fault) {
        return fault.answer == Answer::error && static_cast<size_t>(fault.call) < o.log.size() &&
               std::strcmp(o.log[fault.call].side, "errors") == 0;
    });
    const bool lines_readable = s.errors == Errors::pipe || s.errors == Errors::file;
    const bool heard = lines_readable && !errors_failed;
    // While the drain lives, what it has in hand or has written and not yet taken is its business;
    // once it has ended, nothing may be lost, and nothing repeated but what a SIGKILL may repeat.
    const bool ended = o.how == Outcome::How::exited || o.how == Outcome::How::signaled;
    const long accounted =
        ended ? static_cast<long>(o.out.size() + o.left.size()) - static_cast<long>(o.input.size()) : 0;
    if (accounted < 0) {
        const auto lost = static_cast<size_t>(-accounted);
        // A piece whose only copy was the drain's (tee refused): killed, its reader gone, or a
        // failure, or an output that took nothing for a stop's whole finish, which the drain says
        // where standard error can be heard.
        const bool told = failed || !o.said.empty() || !heard;
        const bool own_copy_lost = (killed || o.reader_gone || told) && lost <= piece_lost_at_most;
        if (!own_copy_lost) problem(std::to_string(lost) + " bytes lost: neither out nor in the channel");
    }
    if (accounted > 0) {
        const auto repeated = static_cast<size_t>(accounted);
        // A take that fails after its write (a filter refusing both splice and read on the
        // channel) leaves what was written there, as a SIGKILL does, and the drain says the
        // channel failed, where standard error can be heard.
        const bool take_failed = o.said.find(channel_path) != std::string::npos || !heard;
        if (!(killed || take_failed) || repeated > kill_repeats_at_most) {
            problem(std::to_string(repeated) +
                    " bytes both out and still in the channel, for the next drain to repeat");
        }
    }

    const bool stopped = o.stop_arrived_us >= 0 && !o.stop_ignored;
    const bool consumer_reads = s.output != Output::closed && (s.stall_from_us >= never || s.stall_until_us < never);
    if (o.how == Outcome::How::quiet && !stopped && !o.reader_gone && consumer_reads && !o.left.empty() &&
        faults.empty()) {
        problem("held back: " + std::to_string(o.left.size()) + " bytes left in the channel while the drain waits");
    }
    if (o.how == Outcome::How::quiet && !stopped && !o.reader_gone && consumer_reads && faults.empty() &&
        o.out.size() + o.left.size() < o.input.size()) {
        problem("held back: " + std::to_string(o.input.size() - o.out.size() - o.left.size()) +
                " bytes in the drain's hand while it waits");
    }
    if (o.how == Outcome::How::runaway) problem(o.why);
    for (const std::string& violation : o.violations) problem(violation);

    // A stop ends the drain within its bound, whatever the output.
    if (stopped) {
        if (o.how == Outcome::How::quiet || o.how == Outcome::How::runaway) {
            problem("a stop never landed: it came at " + std::to_string(o.stop_arrived_us / 1000) + " ms");
        } else if (o.end_us - o.stop_arrived_us > stop_bound_us) {
            problem("a stop took " + std::to_string((o.end_us - o.stop_arrived_us) / 1000) + " ms to land");
        }
    }

    // How it ended tells the truth.
    if (o.how == Outcome::How::signaled && !killed) {
        const bool by_stop = stopped && o.code == s.stop_signal;
        // A reader that leaves as a stop comes (a pipeline's Ctrl-C) ends the drain by the stop.
        const bool by_departed_reader = o.code == SIGPIPE && o.reader_gone && !stopped;
        if (!by_stop && !by_departed_reader) {
            problem(std::string("died by ") + sigabbrev_np(o.code) +
                    (o.code == SIGPIPE ? " while its output's reader was there" : ""));
        }
    }
    // A call on standard error that failed may leave the drain unable to say a word.
    if (failed && heard) {
        const size_t newlines = static_cast<size_t>(std::count(o.said.begin(), o.said.end(), '\n'));
        if (!o.said.starts_with("pipedrain: ") || newlines != 1 || !o.said.ends_with("\n")) {
            problem("status " + std::to_string(o.code) + " with standard error not one whole line: \"" + o.said + "\"");
        }
    }
    // The drain holds the channel itself: no writer's close ends its input, and the next writer
    // finds it there.
    if (o.how == Outcome::How::exited && o.code == 0) {
        problem("ended by itself with status 0 while it held the channel: the next writer reaches no drain");
    }
    // Blamed on the side that failed: a write that failed is the output's.
    if (failed && lines_readable && faults.size() == 1 && faults[0].answer == Answer::error &&
        static_cast<size_t>(faults[0].call) < o.log.size()) {
        const Call& call = o.log[faults[0].call];
        const bool output_write = (std::strcmp(call.kind, "write") == 0 || std::strcmp(call.kind, "send") == 0) &&
                                  std::strcmp(call.side, "output") == 0;
        const bool channel_read = std::strcmp(call.kind, "read") == 0 && std::strcmp(call.side, "channel") == 0;
        if (output_write && o.said.find("standard output") == std::string::npos) {
            problem("a failed write of the output blamed elsewhere: \"" + o.said + "\"");
        }
        if (channel_read && o.said.find(channel_path) == std::string::npos) {
            problem("a failed read of the channel blamed elsewhere: \"" + o.said + "\"");
        }
    }
    return problems;
}

std::string describe(const Fault& fault, const Outcome& baseline) {
    std::string call = "call " + std::to_string(fault.call);
    if (static_cast<size_t>(fault.call) < baseline.log.size()) {
        const Call& made = baseline.log[fault.call];
        call += std::string(" (") + made.kind + (made.side[0] != '\0' ? std::string(" on ") + made.side : "") + ")";
    }
    switch (fault.answer) {
    case Answer::error:
        return call + " answered " + strerrorname_np(fault.error) + (fault.from_then_on ? " from then on" : " once");
    case Answer::partial:
        return call + " moving half";
    case Answer::stop:
        return call + " with a stop arriving";
    case Answer::kill:
        return call + " with a SIGKILL";
    }
    return call;
}

}  // namespace sim
