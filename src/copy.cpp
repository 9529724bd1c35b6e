// SPDX-License-Identifier: BSD-2-Clause
#include "copy.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>

#include "sys.h"

namespace {

// More than any pipe holds, so that one splice moves all that is there.
constexpr size_t splice_length = size_t{1} << 20;
constexpr int splice_pipe_size = 1 << 20;
constexpr int copy_buffer_size = 128 << 10;
// The channel keeps a chunk in flight while it is written, and room beside it for the writers.
constexpr int peek_channel_size = 2 * copy_buffer_size;

constexpr short departed = POLLERR | POLLHUP;

// Static, so that its pages cost memory only once the copy touches them; page-aligned, as the
// kernel copies to and from whole pages fastest.
alignas(4096) std::array<std::byte, copy_buffer_size> buffer;

struct Readiness {
    bool input = false;
    bool room = false;
    bool gone = false;     // the output's reader has left
    bool lookout = false;  // the lookout's descriptor is readable
    int error = 0;
};

// Polls `in` for input when `want_input`, `out` for room when `want_room`, `out` always for
// a departed reader, and the lookout's descriptor `lookout`, if any (-1: none).
Readiness look(int in, bool want_input, int out, bool want_room, int timeout_ms, const sigset_t* mask,
               int lookout = -1) {
    std::array<pollfd, 3> fds{{
        {want_input ? in : -1, POLLIN, 0},
        {out, static_cast<short>(want_room ? POLLOUT : 0), 0},
        {lookout, POLLIN, 0},
    }};
    Readiness ready;
    ready.error = sys::poll(fds, timeout_ms, mask);
    ready.input = fds[0].revents != 0;
    ready.room = (fds[1].revents & POLLOUT) != 0;
    ready.gone = (fds[1].revents & departed) != 0;
    ready.lookout = fds[2].revents != 0;
    return ready;
}

// What a write would have met: a pipe or socket without a reader breaks; anything else that
// hangs up (a terminal) fails with an I/O error.
CopyResult reader_left(int out) { return {CopyEnd::output_failed, sys::is_pipe_or_socket(out) ? EPIPE : EIO}; }

// Whether the output failed because its reader has gone: a broken pipe or socket, or a terminal
// (a character device) that has hung up.
bool reader_departed(CopyResult result, int out) {
    if (result.end != CopyEnd::output_failed) return false;
    return result.error == EPIPE || (result.error == EIO && sys::is_character_device(out));
}

std::optional<CopyResult> ended_wait(const Readiness& ready, int out) {
    if (ready.error != 0) return CopyResult{CopyEnd::input_failed, ready.error};
    if (ready.gone) return reader_left(out);
    return std::nullopt;
}

constexpr CopyResult stopped{CopyEnd::stopped};

// Whether splice(2) or tee(2) failed for want of the call itself rather than of either side: the
// two descriptors cannot be joined (EINVAL), or a sandbox's system call filter answered in the
// kernel's stead (seccomp: ENOSYS as podman does, EPERM or EACCES as systemd may be told, or
// whatever it was told to say that means "not here").
bool refusal(int error) {
    return error == EINVAL || error == ENOSYS || error == EPERM || error == EACCES || error == EOPNOTSUPP;
}

// What a mover waits for: input, or room in the output, the latter also with bytes in hand, where
// no stop may land. A piece in hand that the input still keeps (a regular file) may be given up when
// a finish runs out; the last copy of a piece taken from a pipe is written whole, however long that
// takes.
enum class Wait { input, room, room_in_hand, room_last_copy };

// Keeps a mover to the stops. Until one comes, it holds them where a stop would lose or repeat a
// byte, lets them in where nothing is in hand, and ends the copy there once one has come. In a
// finish, it ends the copy once the deadline has come or the input has stayed empty for the quiet
// moment, and bounds each wait by them.
class StopWatch {
public:
    static bool in_hand(Wait what) { return what == Wait::room_in_hand || what == Wait::room_last_copy; }

    StopWatch(const sigset_t& stops, const Finish* finish, const Lookout& lookout,
              void (*between_write_and_take)() = nullptr)
        : held_(stops),
          finish_(finish),
          input_seen_ms_(finish != nullptr ? sys::now_ms() : 0),
          lookout_(finish != nullptr || lookout.look == nullptr ? nullptr : &lookout),
          next_look_ms_(lookout_ != nullptr ? sys::now_ms() + lookout_->every_ms : 0),
          between_write_and_take_(between_write_and_take) {}

    [[nodiscard]] const sigset_t& idle() const { return held_.idle(); }

    // The lookout's descriptor, for a wait with nothing in hand to poll beside its own; -1: none.
    [[nodiscard]] int lookout_fd() const { return lookout_ != nullptr ? lookout_->fd : -1; }

    // Between pieces, with nothing in hand: the lookout's look once it is due, and where it has a
    // descriptor, only once that is readable.
    void look_out() const {
        if (lookout_ == nullptr) return;
        const long now = sys::now_ms();
        if (now < next_look_ms_) return;
        next_look_ms_ = now + lookout_->every_ms;
        if (lookout_->fd >= 0) {
            std::array<pollfd, 1> changes{{{lookout_->fd, POLLIN, 0}}};
            if (sys::poll(changes, 0, nullptr) != 0 || changes[0].revents == 0) return;
        }
        look();
    }

    // On waking from a wait with nothing in hand, which polled the lookout's descriptor, if any, and
    // found it readable or not (`changed`).
    void woken(bool changed) const {
        if (lookout_ == nullptr) return;
        if (lookout_->fd < 0) {
            look_out();
        } else if (changed) {
            look();
        }
    }

    // After a write, before the take of what it wrote: the engine's tests' seam.
    void before_take() const {
        if (between_write_and_take_ != nullptr) between_write_and_take_();
    }

    // After a piece of the stream is out and taken, with nothing in hand.
    [[nodiscard]] std::optional<CopyResult> piece_done() {
        held_.let_in_pending();
        if (finish_ == nullptr) {
            look_out();
            return sys::stop_caught() != 0 ? std::optional(stopped) : std::nullopt;
        }
        input_seen_ms_ = sys::now_ms();
        return input_seen_ms_ >= finish_->deadline_ms ? std::optional(stopped) : std::nullopt;
    }

    // Before a wait: the end, where the copy ends rather than waits, or else how long it may wait
    // in `timeout_ms` (-1: without limit).
    [[nodiscard]] std::optional<CopyResult> before_wait(Wait what, int& timeout_ms) const {
        timeout_ms = -1;
        if (finish_ == nullptr) {
            if (in_hand(what)) return std::nullopt;
            if (sys::stop_caught() != 0) return stopped;
            // Woken in time for the lookout's next timed look; one with a descriptor is polled.
            if (lookout_ != nullptr && lookout_->fd < 0) {
                timeout_ms = static_cast<int>(std::max(0L, next_look_ms_ - sys::now_ms()));
            }
            return std::nullopt;
        }
        if (what == Wait::room_last_copy) return std::nullopt;
        long until = finish_->deadline_ms;
        if (what == Wait::input) until = std::min(until, input_seen_ms_ + finish_->quiet_ms);
        long left = until - sys::now_ms();
        if (left <= 0) return stopped;
        timeout_ms = static_cast<int>(left);
        return std::nullopt;
    }

    // How the copy ends. A reader of the output that leaves once a stop has come, as a pipeline's
    // reader does on the same Ctrl-C, or a terminal that hangs up as its SIGHUP comes, ends the copy
    // by the stop, wherever it was: no failure of its own. The stop may still be held: it is let in
    // first.
    [[nodiscard]] CopyResult ended(CopyResult result, int out) const {
        if (!reader_departed(result, out)) return result;
        held_.let_in_pending();
        return sys::stop_caught() != 0 ? stopped : result;
    }

private:
    void look() const {
        held_.let_in_during([this] { lookout_->look(lookout_->context); });
    }

    sys::HeldSignals held_;
    // A write into a pipe whose reader has left fails with EPIPE, here to be judged by ended().
    sys::IgnoredSignal broken_pipe_{SIGPIPE};
    const Finish* finish_;
    long input_seen_ms_;  // in a finish: when the input last had bytes for us, or the finish began
    const Lookout* lookout_;
    mutable long next_look_ms_;  // when the lookout looks next: a look changes no state of the copy
    void (*between_write_and_take_)();
};

// Waits for what the mover needs, watching `out` for a departed reader all along; with bytes in
// hand, with the stops held.
std::optional<CopyResult> wait_for(Wait what, int in, int out, const StopWatch& watch) {
    int timeout_ms = -1;
    if (auto end = watch.before_wait(what, timeout_ms)) return end;
    const bool in_hand = StopWatch::in_hand(what);
    const sigset_t* mask = in_hand ? nullptr : &watch.idle();
    // With bytes in hand no look may come: its descriptor would only wake the wait again and again.
    const Readiness ready =
        look(in, what == Wait::input, out, what != Wait::input, timeout_ms, mask, in_hand ? -1 : watch.lookout_fd());
    auto end = ended_wait(ready, out);
    if (!end && !in_hand) watch.woken(ready.lookout);
    return end;
}

// Where the copy writes. A socket is written with send(2) and MSG_DONTWAIT: its file description
// may be shared (a service's standard output and error are one socket), so it stays blocking, and
// a socket whose reader stalls must not hold the copy in a send where no stop can land.
struct Output {
    int fd;
    bool socket;
};

sys::Result put(Output out, std::span<const std::byte> bytes) {
    return out.socket ? sys::send(out.fd, bytes, MSG_DONTWAIT | MSG_NOSIGNAL) : sys::write(out.fd, bytes);
}

// Writes all of `bytes`, waiting for room as `wait` says, and calls `written` with each part as
// soon as it is out.
template <typename Written>
std::optional<CopyResult> write_all(Output out, std::span<std::byte> bytes, Wait wait, const StopWatch& watch,
                                    Written written) {
    while (!bytes.empty()) {
        sys::Result wrote = put(out, bytes);
        if (wrote.ok()) {
            if (auto end = written(bytes.first(wrote.count))) return end;
            bytes = bytes.subspan(wrote.count);
            continue;
        }
        if (wrote.error != EAGAIN) return CopyResult{CopyEnd::output_failed, wrote.error};
        if (auto end = wait_for(wait, -1, out.fd, watch)) return end;
    }
    return std::nullopt;
}

// Removes from the pipe `in` the bytes just written out, a copy of which is `spent`: into
// `discard` (/dev/null) where there is one, otherwise by reading them over `spent`. Should splice
// be refused after all, the discard goes, and the bytes are read over: they must leave the input
// before anything can end the copy.
std::optional<CopyResult> take(int in, sys::Fd& discard, std::span<std::byte> spent) {
    while (!spent.empty()) {
        sys::Result taken =
            discard.valid() ? sys::splice(in, discard.get(), spent.size(), SPLICE_F_NONBLOCK) : sys::read(in, spent);
        if (discard.valid() && refusal(taken.error)) {
            discard = sys::Fd{};
            continue;
        }
        // The bytes were there when peeked at: only another reader could have taken them.
        if (taken.ok() && taken.count == 0) taken.error = EIO;
        if (!taken.ok()) return CopyResult{CopyEnd::input_failed, taken.error};
        spent = spent.subspan(taken.count);
    }
    return std::nullopt;
}

CopyResult splice_pieces(int in, int out, StopWatch& watch) {
    // A pipe never fails a read, and a pipe as output fails only with EPIPE, so whichever end
    // is not a pipe owns any other error.
    const bool in_is_pipe = sys::is_pipe(in);
    for (;;) {
        sys::Result moved = sys::splice(in, out, splice_length, SPLICE_F_NONBLOCK);
        if (moved.ok()) {
            if (moved.count == 0) return {CopyEnd::input_ended};
            // Nothing is in hand between two splices: a stop that came meanwhile lands now, also
            // while the input never runs dry.
            if (auto end = watch.piece_done()) return *end;
            continue;
        }
        if (refusal(moved.error)) return {CopyEnd::refused, moved.error};
        if (moved.error != EAGAIN) {
            bool output_side = in_is_pipe || moved.error == EPIPE;
            return {output_side ? CopyEnd::output_failed : CopyEnd::input_failed, moved.error};
        }
        // EAGAIN does not tell an empty input from a full output; a glance tells which to await.
        // Nothing is in hand, so a stop signal may land while either is awaited.
        Readiness ready = look(in, true, out, true, 0, nullptr);
        if (auto end = ended_wait(ready, out)) return *end;
        if (!ready.input || !ready.room) {
            if (auto end = wait_for(ready.input ? Wait::room : Wait::input, in, out, watch)) return *end;
        }
    }
}

CopyResult peek_write_pieces(int in, int out, Peek& peek, StopWatch& watch) {
    const Output output{out, sys::is_socket(out)};
    // Between a write and the take of what it wrote, a stop would repeat those bytes to the next
    // drain; everywhere else the channel still holds every byte not yet out, so a stop may land,
    // and after each take it does, however busy the channel.
    auto taken = [&](std::span<std::byte> spent) {
        watch.before_take();
        auto end = take(in, peek.discard, spent);
        return end ? end : watch.piece_done();
    };
    for (;;) {
        sys::Result peeked = sys::tee(in, peek.pipe.write.get(), copy_buffer_size, SPLICE_F_NONBLOCK);
        if (peeked.ok() && peeked.count == 0) return {CopyEnd::input_ended};
        // Nothing is in hand yet: the copy may go on another way.
        if (refusal(peeked.error)) return {CopyEnd::refused, peeked.error};
        if (peeked.error == EAGAIN) {
            if (auto end = wait_for(Wait::input, in, out, watch)) return *end;
            continue;
        }
        if (!peeked.ok()) return {CopyEnd::input_failed, peeked.error};
        sys::Result seen = sys::read(peek.pipe.read.get(), std::span(buffer).first(peeked.count));
        if (!seen.ok()) return {CopyEnd::input_failed, seen.error};
        if (auto end = write_all(output, std::span(buffer).first(seen.count), Wait::room, watch, taken)) return *end;
    }
}

CopyResult read_write_pieces(int in, int out, StopWatch& watch) {
    const Output output{out, sys::is_socket(out)};
    // What is read from a pipe is gone from it: the piece in hand is its last copy.
    const Wait wait = sys::is_pipe(in) ? Wait::room_last_copy : Wait::room_in_hand;
    for (;;) {
        sys::Result got = sys::read(in, buffer);
        if (got.ok()) {
            if (got.count == 0) return {CopyEnd::input_ended};
            // These bytes exist nowhere but here, so the wait for room keeps the stop signals held.
            auto written = [](std::span<std::byte>) { return std::optional<CopyResult>{}; };
            std::span<std::byte> piece = std::span(buffer).first(got.count);
            if (auto end = write_all(output, piece, wait, watch, written)) return *end;
            if (auto end = watch.piece_done()) return *end;
            continue;
        }
        if (got.error != EAGAIN) return {CopyEnd::input_failed, got.error};
        if (auto end = wait_for(Wait::input, in, out, watch)) return *end;
    }
}

}  // namespace

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

CopyResult splice_all(int in, int out, const sigset_t& stops, const Finish* finish) {
    StopWatch watch(stops, finish, Lookout{});
    return watch.ended(splice_pieces(in, out, watch), out);
}

Peek make_peek() {
    Peek peek;
    peek.pipe = sys::make_pipe(O_NONBLOCK);
    if (peek.pipe.error != 0) return peek;
    sys::grow_pipe(peek.pipe.write.get(), copy_buffer_size);
    peek.discard = sys::open("/dev/null", O_WRONLY).fd;
    return peek;
}

CopyResult peek_write_all(int in, int out, Peek& peek, const sigset_t& stops, const Finish* finish) {
    StopWatch watch(stops, finish, Lookout{});
    return watch.ended(peek_write_pieces(in, out, peek, watch), out);
}

CopyResult read_write_all(int in, int out, const sigset_t& stops, const Finish* finish) {
    StopWatch watch(stops, finish, Lookout{});
    return watch.ended(read_write_pieces(in, out, watch), out);
}

// Into a pipe, splice spares a copy, and larger pipes let each splice move more and writers block
// less often. Into a plain file too, from the channel: the kernel copies the bytes once, straight
// into the file, and leaves in the channel whatever the file did not take (a full disk, a size
// limit). Not into a socket: there splice waits inside the socket's send, holding the input pipe's
// lock, so that every writer of the channel would wait on a stalled reader. Not into a file opened
// to append, which splice refuses. From a pipe into anything else, the peek; from anything else,
// read and write.
Copier::Copier(int in, int out, const Lookout& lookout, void (*between_write_and_take)())
    : in_(in), out_(out), lookout_(lookout), between_write_and_take_(between_write_and_take) {
    const bool from_pipe = sys::is_pipe(in);
    const bool splices = sys::is_pipe(out) || (from_pipe && sys::is_plain_file(out));
    way_ = splices ? Way::splice : from_pipe ? Way::peek : Way::read_write;
    if (way_ == Way::splice) {
        for (int fd : {in, out}) {
            if (sys::is_pipe(fd)) sys::grow_pipe(fd, splice_pipe_size);
        }
    }
    if (!from_pipe) return;
    if (way_ != Way::splice) sys::grow_pipe(in, peek_channel_size);
    // A terminal that nobody reads must be waited on in poll, where a stop can land, and not in
    // a write: through a descriptor of our own, so as not to change the terminal's shared one.
    terminal_ = sys::reopen_terminal_nonblocking(out);
    if (terminal_.valid()) out_ = terminal_.get();
    // Should splice refuse the two, the copy goes on with the peek, which is made here too.
    peek_ = make_peek();
    if (peek_.pipe.error != 0) return;
    // A sandbox may refuse splice(2) or tee(2), or kill whoever calls them: each is asked here
    // once, to move nothing, before any byte is in hand. So a kill takes nothing from the channel,
    // and no refusal can come between a write and the take of what it wrote. Without splice, the
    // bytes written are taken by reading them over; without tee, the copy reads and writes.
    if (refusal(sys::splice(peek_.pipe.read.get(), peek_.discard.get(), 0, SPLICE_F_NONBLOCK).error)) {
        peek_.discard = sys::Fd{};
        if (way_ == Way::splice) way_ = Way::peek;
    }
    if (way_ == Way::peek && refusal(sys::tee(in, peek_.pipe.write.get(), 0, SPLICE_F_NONBLOCK).error)) {
        way_ = Way::read_write;
    }
}

CopyResult Copier::run(const sigset_t& stops, const Finish* finish) {
    for (;;) {
        StopWatch watch(stops, finish, lookout_, between_write_and_take_);
        CopyResult result = watch.ended(way_ == Way::splice ? splice_pieces(in_, out_, watch)
                                        : way_ == Way::peek ? peek_write_pieces(in_, out_, peek_, watch)
                                                            : read_write_pieces(in_, out_, watch),
                                        out_);
        if (result.end != CopyEnd::refused) return result;
        // Refused with nothing moved and nothing in hand: the next way, from here on.
        way_ = way_ == Way::splice && sys::is_pipe(in_) ? Way::peek : Way::read_write;
    }
}
