// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A simulated system for the drain to run on: the files it opens as byte queues with capacities,
// the open descriptions with their flags, one process with its descriptors, signal mask,
// dispositions and pending signals, a clock that jumps to the next event, and the peers outside
// the drain: the channel's writers, standard output's consumer and standard error's reader.
// tests/sim/sys_sim.cpp answers every call of sys.h from it. Each call the drain makes into the
// system is counted, and a `Fault` may answer any one of them (and those like it after) otherwise
// than the world would: that is how the explorer tries every way a system call can go.

#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

constexpr long never = INT64_MAX / 4;
constexpr size_t pipe_buf = 4096;  // what a pipe takes whole or not at all
constexpr uid_t drain_uid = 1000;

enum class Kind { fifo, file, socket, terminal, null, directory, inotify };

// A file: its bytes (in flight for a pipe, a socket or a terminal; the contents of a regular file)
// and who has it open.
struct Object {
    Kind kind;
    ino_t ino = 0;
    uid_t uid = drain_uid;
    mode_t mode = 0600;
    std::string data;
    size_t head = 0;  // where unread data begins, for the queues
    size_t capacity = 65536;
    int readers = 0, writers = 0;  // open descriptions, and the peers outside, that read or write it
    bool reopenable = true;        // opened anew through /proc/self/fd (the process's own pipe or terminal)
    bool pty_master = false;
    const void* lock_holder = nullptr;  // the description that holds its flock(2)
    std::string path;                   // a directory's, for names looked up in it

    // A pipe's bytes lie in buffers of a page at most, as Linux keeps them: its capacity is a count
    // of them, a write of more than what is left of the last one needs a free one, and bytes
    // spliced or teed in come in the buffers they lay in.
    struct Buffer {
        size_t size;
        bool mergeable;
    };
    std::deque<Buffer> buffers;

    [[nodiscard]] size_t queued() const { return data.size() - head; }
    [[nodiscard]] bool queue() const { return kind == Kind::fifo || kind == Kind::socket || kind == Kind::terminal; }
    // What a write of `count` bytes takes now, as Linux's pipe_write() does: a pipe takes up to
    // PIPE_BUF bytes whole or not at all.
    [[nodiscard]] size_t writable(size_t count) const;
    void put(const char* bytes, size_t count);  // `count` no more than writable()
    // How much of `count` bytes at the head of the pipe `from` fits into this pipe's free buffers.
    [[nodiscard]] size_t movable(const Object& from, size_t count) const;
    void put_moved(const Object& from, size_t count);  // no more than movable(), as unmergeable buffers
    [[nodiscard]] bool has_free_buffer() const;
    std::string take(size_t count);
};

struct Description {
    std::shared_ptr<Object> object;
    int flags;  // access mode, O_NONBLOCK, O_APPEND, O_PATH
    size_t offset = 0;
    Description(std::shared_ptr<Object> object, int flags);
    ~Description();
    Description(const Description&) = delete;
    Description& operator=(const Description&) = delete;
    [[nodiscard]] bool reads() const;
    [[nodiscard]] bool writes() const;
};

enum class Disposition { default_action, ignored, caught };

// How a run of the drain ended, other than by returning its status.
struct Ended {
    int signal;  // the process died by it (SIGKILL among them)
};
struct Quiet {};  // the drain waits with no limit, and nothing outside it will ever happen again
struct Runaway {
    std::string why;  // a spin, or a run past any scenario's length
};

// A call answered otherwise than the world would.
enum class Answer {
    error,    // fails with `error`
    partial,  // moves half of what it would (at least 1 byte), where it moves bytes
    stop,     // a stop signal arrives as the call is made
    kill,     // SIGKILL arrives as the call is made
};
struct Fault {
    long call = -1;  // which call, counted from 0
    Answer answer = Answer::error;
    int error = 0;
    bool from_then_on = false;  // also every later call of the same kind on the same side
};

// One call the drain made into the system: its kind ("splice", "write", ...) and, for those on a
// descriptor, which side of the copy the descriptor is.
struct Call {
    const char* kind;
    const char* side;  // "channel", "output", "errors", "own" or ""
};

// The world's peers.
struct Writer {
    std::string input;  // every byte the writers will write, in order
    size_t chunk = 4096;
    long every_us = 1000;  // between chunks
    long start_us = 0;
    bool holder = true;  // a peer holds the channel open for writing all along
    // Without a holder: the first writer closes once it has written this much, and the next
    // opens the channel `gap_us` later and writes the rest.
    size_t first_share = SIZE_MAX;
    long gap_us = 0;
    bool next_opened = false;
    size_t written = 0;  // into the channel so far
    long next_us = 0;
};
struct Consumer {
    size_t chunk = 65536;  // read at a time
    long every_us = 100;
    long stall_from_us = never, stall_until_us = never;
    long gone_at_us = never;  // closes its end
    bool gone = false;
    long next_us = 0;
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): grouped by meaning; there is one
struct World {
    long now_us = 0;
    long call_cost_us = 2;
    long calls = 0;
    std::vector<Call> log;  // each call, as made
    std::vector<Fault> faults;

    std::vector<std::shared_ptr<Description>> fds;  // the process's descriptor table
    std::shared_ptr<Object> channel, output, errors;
    std::vector<std::shared_ptr<Description>> kept;  // descriptions the peers hold
    ino_t next_ino = 100;
    bool proc_mounted = true;
    int acl_users = 0;          // named users, each with read and write, in the channel's ACL
    size_t pipe_max = 1 << 20;  // the largest pipe a user may make
    std::vector<std::pair<std::string, std::shared_ptr<Object>>> names;
    std::shared_ptr<Object> timer;  // the lookout's descriptor, readable once its timed look is due
    long timer_every_us = 0;
    long timer_next_us = never;
    bool place_low = false;  // put back on purpose: the drain's descriptors may take 0, 1 or 2
    std::vector<std::shared_ptr<Description>> standard;  // 0, 1 and 2 as given
    bool deliver_due = false;
    long quiet_after_us =
        20L * 1000000;  // past every scenario's events  // the mask was loosened where no signal may be let in at once

    Writer writer;
    Consumer consumer;
    std::string consumed;  // what standard output's consumer has read
    std::string said;      // what standard error's reader has read

    sigset_t mask{};
    Disposition disposition[NSIG]{};
    sigset_t pending{};
    volatile sig_atomic_t caught = 0;  // what the drain's handler recorded
    long stops_recorded = 0;           // how often it ran
    bool interrupted = false;          // a handler ran since the current call began
    long stop_at_us = never;
    int stop_signal = SIGTERM;
    long stop_arrived_us = -1;

    // What the checker is told as the run goes.
    std::vector<std::string> violations;
    long progress_us = 0;  // when bytes last moved or the clock last jumped
    long calls_in_second = 0;
    long second_began_us = 0;
    size_t moved_in_second = 0;

    World();
    ~World();

    // The next call the drain makes, counted, its fault (if any) returned. Runs every peer's event
    // that is due meanwhile.
    std::optional<Fault> call(const char* kind, int fd = -1);
    // Lets in the signals that are pending and not blocked: a caught one runs the handler, one at
    // its default action ends the process (throws Ended).
    void deliver();
    void raise(int sig);
    // Waits, as a blocking call does, until `ready` is true (true), a handler ran (false), or
    // `until_us` comes (false). `what` names the call, for the checker.
    template <typename Ready>
    bool wait(Ready ready, long until_us, const char* what);
    void run_peers();  // every peer's event that is due now
    [[nodiscard]] long next_event_us() const;
    void moved(size_t bytes);

    int add_fd(std::shared_ptr<Description> description, int lowest = 0);
    [[nodiscard]] std::shared_ptr<Description> at(int fd) const;
    std::shared_ptr<Object> make(Kind kind, mode_t mode = 0600);
    [[nodiscard]] const char* side(int fd) const;
    [[nodiscard]] bool stops_held() const;
};

// The world the simulated sys.h answers from; set by the explorer for each run.
extern World* world;

template <typename Ready>
bool World::wait(Ready ready, long until_us, const char* what) {
    bool waited = false;
    interrupted = false;
    for (;;) {
        deliver();
        if (ready()) return true;
        if (interrupted) return false;
        if (now_us >= until_us) return false;
        const long event = next_event_us();
        // Nothing will happen again: the drain waits for good, though it may wake now and then
        // (timed looks) to find nothing changed.
        // A timer already due changes nothing more until it is read.
        const long timer_us = timer_next_us > now_us ? timer_next_us : never;
        const bool timed = until_us < never || timer_us < never;
        if (event >= never && (!timed || now_us > quiet_after_us)) throw Quiet{};
        const long next = std::min(std::min(event, until_us), timer_us);
        if (!waited && stops_held() && caught == 0) {
            violations.push_back(std::string(what) + " waited with the stop signals held");
        }
        waited = true;
        now_us = std::max(now_us, next);
        progress_us = now_us;
        run_peers();
    }
}

}  // namespace sim
