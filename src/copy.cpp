// SPDX-License-Identifier: BSD-2-Clause
#include "copy.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>
#include <span>

#include "sys.h"

namespace {

// More than any pipe holds, so that one splice moves all that is there.
constexpr size_t splice_length = size_t{1} << 20;
constexpr int splice_pipe_size = 1 << 20;
// What the copy writes at a time: where the output is slow, a stop waits for one piece at most.
constexpr size_t piece_size = 128 << 10;
// What one peek at the channel takes in, written piece by piece and taken from the channel at once:
// writers of a busy channel are woken once for all of it, at the cost of what a SIGKILL between a
// write and its take repeats to the next drain (at most this much).
constexpr size_t peek_size = 4 * piece_size;
// The channel keeps a peek in flight while it is written, and room beside it for the writers.
constexpr int peek_channel_size = 2 * peek_size;
// A call that keeps answering EAGAIN although poll says it may go on (a system call filter may
// answer so, for ever) is tried this many times in a row; then the copy goes on another way or,
// with none left, waits a pause before each try, so that it never spins.
constexpr int stall_limit = 3;
constexpr int stall_pause_ms = 10;
// A regular file that took the last piece within this long is written the whole peek at a time:
// at that pace, 512 KiB take some tens of milliseconds at most. A busy machine may hold the copy
// itself that long, so that a fast file is not taken for a slow one.
constexpr long pace_ms = 4;
// How often a busy copy lets in a stop that has come: well within a stop's bound, and seldom
// enough that the look (a sigpending(2)) costs nothing beside the copy.
constexpr long stop_look_ms = 1;
// How long a write into an output whose description blocks may wait for more room than poll
// found: a terminal takes what it has room for and waits for the rest, and once a stop has come
// (or comes just before the write), no signal comes any more to cut that wait short.
constexpr int write_wait_ms = 10;

constexpr short departed = POLLERR | POLLHUP;

// Static, so that their pages cost memory only once the copy touches them; page-aligned, as the
// kernel copies to and from whole pages fastest. `buffer` holds the piece being written; what a
// take reads over, where splice is refused, goes into `scratch`, beside a piece still in hand.
alignas(4096) std::array<std::byte, piece_size> buffer;
alignas(4096) std::array<std::byte, 64 << 10> scratch;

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

}  // namespace

bool reader_gone(int out) {
    std::array<pollfd, 1> fds{{{out, POLLOUT, 0}}};
    return sys::poll(fds, 0, nullptr) == 0 && (fds[0].revents & departed) != 0;
}

namespace {

// What a write would have met: a pipe or socket without a reader breaks; anything else that
// hangs up (a terminal) fails with an I/O error.
CopyResult reader_left(int out) { return {CopyEnd::output_failed, sys::is_pipe_or_socket(out) ? EPIPE : EIO}; }

// Whether the output failed because its reader has gone: a broken pipe or socket, or a terminal
// (a character device) that has hung up.
bool reader_departed(CopyResult result, int out) {
    if (result.end != CopyEnd::output_failed) return false;
    const bool says_so = result.error == EPIPE || (result.error == EIO && sys::is_character_device(out));
    // As poll tells it: a system call filter may answer EPIPE or EIO to a reader that is there.
    return says_so && reader_gone(out);
}

std::optional<CopyResult> ended_wait(const Readiness& ready, int out) {
    if (ready.error != 0) return CopyResult{CopyEnd::input_failed, ready.error};
    if (ready.gone) return reader_left(out);
    return std::nullopt;
}

constexpr CopyResult stopped{CopyEnd::stopped};

// What a mover waits for: input, or room in the output. A stop may land in either: a piece in hand
// (read_write_pieces) is kept for the finish, which writes it first.
enum class Wait { input, room };

// Keeps a mover to the stops. Until one comes, it holds them where a stop would lose or repeat a
// byte, lets them in where nothing is in hand, and ends the copy there once one has come. In a
// finish, it ends the copy once the deadline has come or the input has stayed empty for the quiet
// moment, and bounds each wait by them; nor does it begin a piece that, written as slowly as the
// last, would end past the deadline, so that a slow output (a throttled disk) holds a stop for the
// one write in progress at most.
class StopWatch {
public:
    // `write_ms`: how long the last piece took to write (-1: none yet), kept from one copy to its
    // finish.
    StopWatch(const sigset_t& stops, const Finish* finish, long& write_ms, const Lookout& lookout,
              void (*between_write_and_take)() = nullptr)
        : held_(stops),
          finish_(finish),
          input_seen_ms_(finish != nullptr ? sys::now_ms() : 0),
          lookout_(finish != nullptr || lookout.look == nullptr ? nullptr : &lookout),
          next_look_ms_(lookout_ != nullptr ? sys::now_ms() + lookout_->every_ms : 0),
          write_ms_(write_ms),
          between_write_and_take_(between_write_and_take) {}

    [[nodiscard]] const sigset_t& idle() const { return held_.idle(); }
    // Runs `call` with the stops let in: a write that may wait.
    template <typename Call>
    void let_in_during(Call call) const {
        held_.let_in_during(call);
    }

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

    // Whether piece_done() would look at anything: a stop let in at most every stop_look_ms while
    // the input never runs dry; in a finish, its deadline. A mover that would have to settle
    // something first (take what it wrote) asks this before it does.
    [[nodiscard]] bool due() const {
        const long now = sys::now_ms();
        return finish_ != nullptr ? now >= finish_->deadline_ms : now >= next_stop_look_ms_;
    }

    // After a piece of the stream is out and taken, with nothing in hand.
    [[nodiscard]] std::optional<CopyResult> piece_done() {
        const long now = sys::now_ms();
        if (finish_ == nullptr) {
            look_out();
            if (now < next_stop_look_ms_) return std::nullopt;
            next_stop_look_ms_ = now + stop_look_ms;
            held_.let_in_pending();
            return sys::stop_caught() != 0 ? std::optional(stopped) : std::nullopt;
        }
        input_seen_ms_ = now;
        return now >= finish_->deadline_ms ? std::optional(stopped) : std::nullopt;
    }

    // Before a piece is written, with nothing in hand: in a finish, the end, where the piece would
    // end past the deadline at the pace of the last one. Otherwise when the write begins.
    [[nodiscard]] std::optional<CopyResult> before_piece(long& began_ms) const {
        began_ms = sys::now_ms();
        if (finish_ != nullptr && began_ms + std::max(write_ms_, 0L) >= finish_->deadline_ms) return stopped;
        return std::nullopt;
    }
    void piece_written(long began_ms) const { write_ms_ = sys::now_ms() - began_ms; }
    // Whether the output took the last piece within pace_ms: not yet known at first.
    [[nodiscard]] bool keeping_pace() const { return write_ms_ >= 0 && write_ms_ <= pace_ms; }

    // Before a wait: the end, where the copy ends rather than waits, or else how long it may wait
    // in `timeout_ms` (-1: without limit).
    [[nodiscard]] std::optional<CopyResult> before_wait(Wait what, int& timeout_ms) const {
        timeout_ms = -1;
        if (finish_ == nullptr) {
            if (sys::stop_caught() != 0) return stopped;
            // Woken in time for the lookout's next timed look; one with a descriptor is polled.
            if (lookout_ != nullptr && lookout_->fd < 0) {
                timeout_ms = static_cast<int>(std::max(0L, next_look_ms_ - sys::now_ms()));
            }
            return std::nullopt;
        }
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
    long next_stop_look_ms_ = 0;
    long& write_ms_;
    void (*between_write_and_take_)();
};

// Waits for what the mover needs, watching `out` for a departed reader all along, with the stops
// let in. `stalls` counts the waits in a row that found at once what they
// waited for, for a call that then answered EAGAIN again: from stall_limit on, each wait is a
// pause, so that such a call is not tried again at once. The mover sets it to 0 whenever it moves
// bytes.
std::optional<CopyResult> wait_for(Wait what, int in, int out, const StopWatch& watch, int& stalls) {
    int timeout_ms = -1;
    if (auto end = watch.before_wait(what, timeout_ms)) return end;
    const bool pause = stalls >= stall_limit;
    if (pause) timeout_ms = timeout_ms < 0 ? stall_pause_ms : std::min(timeout_ms, stall_pause_ms);
    // With bytes in hand no look may come: its descriptor would only wake the wait again and again.
    const Readiness ready = look(in, what == Wait::input && !pause, out, what != Wait::input && !pause, timeout_ms,
                                 &watch.idle(), watch.lookout_fd());
    if (ready.input || ready.room || pause) ++stalls;
    auto end = ended_wait(ready, out);
    if (!end) watch.woken(ready.lookout);
    return end;
}

// Where the copy writes. A socket is written with send(2) and MSG_DONTWAIT: its file description
// may be shared (a service's standard output and error are one socket), so it stays blocking, and
// a socket whose reader stalls must not hold the copy in a send where no stop can land. A regular
// file not opened to append may be spliced into. Anything else whose description blocks, such as a
// pipe or terminal that the drain could not open anew for a non-blocking descriptor of its own
// (another user's, a pseudo-terminal's master, no /proc), `blocks`; so does an output that cannot
// be told, as the careful way costs a file nothing but smaller writes.
struct Output {
    int fd;
    bool socket;
    bool plain_file;
    bool blocks;
};

Output output_of(int fd) {
    const int flags = sys::file_flags(fd);
    const sys::Status is = sys::status(fd);
    const bool socket = sys::is_socket(fd);
    const bool file = is.error == 0 && S_ISREG(is.st.st_mode);
    return {fd, socket, sys::is_plain_file(fd), !socket && !file && (flags < 0 || (flags & O_NONBLOCK) == 0)};
}

// Whether poll finds room in `out` now.
bool has_room(int out) {
    std::array<pollfd, 1> room{{{out, POLLOUT, 0}}};
    return sys::poll(room, 0, nullptr) == 0 && (room[0].revents & POLLOUT) != 0;
}

// Writes what it can of `bytes` without ever waiting where a stop cannot land. Into an output that
// blocks: only once poll finds room, at most what a pipe then takes whole, and with the stops let
// in, so that a write that waits after all (another writer of a shared pipe filled it meanwhile, a
// terminal's line discipline, which takes a part and waits for room for the rest) is cut short by
// a stop and returns what it wrote; and by its timer, after write_wait_ms, where the stop has come
// already. EAGAIN: no room.
sys::Result put(Output out, std::span<const std::byte> bytes, const StopWatch& watch) {
    if (out.socket) return sys::send(out.fd, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (!out.blocks) return sys::write(out.fd, bytes);
    if (!has_room(out.fd)) return {0, EAGAIN};
    sys::Result wrote;
    watch.let_in_during([&] {
        wrote = sys::write_within(out.fd, bytes.first(std::min<size_t>(bytes.size(), PIPE_BUF)), write_wait_ms);
    });
    // Cut short by a stop before a byte went: the wait for room lets it land.
    if (wrote.error == EINTR && sys::stop_caught() != 0) wrote.error = EAGAIN;
    return wrote;
}

// Removes from the pipe `in` the `count` bytes just written out: into `discard` (/dev/null) where
// there is one, otherwise by reading them over. Should that splice fail, whatever the error (a
// filter may refuse splice only once it moves bytes), the discard goes for good and the bytes are
// read over: they must leave the input before anything can end the copy.
std::optional<CopyResult> take(int in, sys::Fd& discard, size_t count) {
    while (count != 0) {
        sys::Result taken = discard.valid() ? sys::splice(in, discard.get(), count, SPLICE_F_NONBLOCK)
                                            : sys::read(in, std::span(scratch).first(std::min(count, scratch.size())));
        if (discard.valid() && !taken.ok()) {
            discard = sys::Fd{};
            continue;
        }
        // The bytes were there when peeked at: only another reader could have taken them.
        if (taken.ok() && taken.count == 0) taken.error = EIO;
        if (!taken.ok()) return CopyResult{CopyEnd::input_failed, taken.error};
        count -= taken.count;
    }
    return std::nullopt;
}

// Drops what an earlier copy left in the peek's pipe (ended by a stop or a failure midway through
// what it peeked at), all of which the input still holds: into the discard, or, should that fail,
// read over into the buffer, which holds nothing yet. Either way no page of memory is touched anew,
// and a failure here gives up nothing: only a take decides that splice is refused.
void empty(Peek& peek) {
    for (;;) {
        sys::Result dropped{0, EBADF};
        if (peek.discard.valid()) {
            dropped = sys::splice(peek.pipe.read.get(), peek.discard.get(), splice_length, SPLICE_F_NONBLOCK);
        }
        if (!dropped.ok() && dropped.error != EAGAIN) dropped = sys::read(peek.pipe.read.get(), buffer);
        if (!dropped.ok() || dropped.count == 0) return;
    }
}

CopyResult splice_pieces(int in, int out, StopWatch& watch) {
    int stalls = 0;
    bool input_awaited = false;  // since the last splice that moved bytes
    bool output_full = false;    // when a splice last found no way
    for (;;) {
        sys::Result moved = sys::splice(in, out, splice_length, SPLICE_F_NONBLOCK);
        if (moved.ok()) {
            if (moved.count == 0) return {CopyEnd::input_ended};
            stalls = 0;
            input_awaited = false;
            // Nothing is in hand between two splices: a stop that came meanwhile lands now, also
            // while the input never runs dry.
            if (auto end = watch.piece_done()) return *end;
            continue;
        }
        // Only a reader that has gone ends the copy: a system call filter may answer EPIPE too.
        if (moved.error == EPIPE && reader_gone(out)) return {CopyEnd::output_failed, EPIPE};
        // Nothing moved: whatever the failure (a sandbox's filter may answer anything), the next
        // way of copying goes on, or meets the failure itself and tells whose it is.
        if (moved.error != EAGAIN) return {CopyEnd::refused, moved.error};
        // EAGAIN does not tell an empty input from a full output. Where the copy has caught up
        // with its writers, as it did last time, the input is awaited at once, with no glance
        // first, so that a message costs one wait and two splices. Otherwise, or should the next
        // splice find no way either, a glance tells which to await, and which it was is kept for
        // next time. Nothing is in hand, so a stop signal may land in either wait.
        int waits = 0;
        if (!input_awaited && !output_full) {
            input_awaited = true;
            if (auto end = wait_for(Wait::input, in, out, watch, waits)) return *end;
            continue;
        }
        Readiness ready = look(in, true, out, true, 0, nullptr);
        if (auto end = ended_wait(ready, out)) return *end;
        if (ready.input && ready.room) {
            if (++stalls >= stall_limit) return {CopyEnd::refused, EAGAIN};
            continue;
        }
        output_full = ready.input;
        if (auto end = wait_for(output_full ? Wait::room : Wait::input, in, out, watch, waits)) return *end;
    }
}

// Writes out the `count` bytes just peeked at into the peek's pipe, a piece at a time: spliced from
// that pipe into a plain file, which holds no lock of the channel while the file is written, or
// read into the buffer and written. What is written is taken from the input once all of it is
// out, and before anything else can end the copy: a wait for room, where a stop may land; a stop
// that is due; a failure. Until then, a stop is held, so that no byte is written twice.
std::optional<CopyResult> write_peeked(int in, Output out, Peek& peek, size_t count, StopWatch& watch) {
    size_t written = 0;  // out, and not yet taken
    auto take_written = [&]() -> std::optional<CopyResult> {
        if (written == 0) return std::nullopt;
        watch.before_take();
        return take(in, peek.discard, std::exchange(written, 0));
    };
    // Ends the copy with `end`, once what was written is taken: nothing may repeat.
    auto end_with = [&](CopyResult end) {
        auto failed = take_written();
        return failed ? *failed : end;
    };
    auto settle = [&]() -> std::optional<CopyResult> {
        auto end = take_written();
        return end ? end : watch.piece_done();
    };
    std::span<std::byte> piece;  // read out of the peek's pipe, not yet written
    int stalls = 0;
    while (count != 0 || !piece.empty()) {
        long began_ms = 0;
        if (piece.empty()) {
            if (auto end = watch.before_piece(began_ms)) return end_with(*end);
            if (out.plain_file && peek.discard.valid()) {
                // Into a file that keeps pace, the whole peek in one call; once one is slow, a piece.
                const size_t size = std::min(count, watch.keeping_pace() ? peek_size : piece_size);
                sys::Result moved = sys::splice(peek.pipe.read.get(), out.fd, size, SPLICE_F_NONBLOCK);
                if (moved.ok() && moved.count != 0) {
                    watch.piece_written(began_ms);
                    count -= moved.count;
                    written += moved.count;
                    if (count != 0 && watch.due()) {
                        if (auto end = settle()) return end;
                    }
                    continue;
                }
                // A full disk, or splice refused after all: written the plain way, the same bytes
                // tell which, and splice is given up for good.
                peek.discard = sys::Fd{};
            }
            sys::Result seen = sys::read(peek.pipe.read.get(), std::span(buffer).first(std::min(count, piece_size)));
            if (seen.ok() && seen.count == 0) seen.error = EIO;
            if (!seen.ok()) return end_with({CopyEnd::input_failed, seen.error});
            piece = std::span(buffer).first(seen.count);
            count -= seen.count;
        }
        sys::Result wrote = put(out, piece, watch);
        if (wrote.ok()) {
            if (began_ms != 0) watch.piece_written(std::exchange(began_ms, 0));
            stalls = 0;
            piece = piece.subspan(wrote.count);
            written += wrote.count;
            if ((count != 0 || !piece.empty()) && watch.due()) {
                if (auto end = settle()) return end;
            }
            continue;
        }
        if (wrote.error != EAGAIN) return end_with({CopyEnd::output_failed, wrote.error});
        // Nothing written stays untaken while the copy waits, where a stop may land.
        if (auto end = settle()) return end;
        if (auto end = wait_for(Wait::room, in, out.fd, watch, stalls)) return end;
    }
    return settle();
}

CopyResult peek_write_pieces(int in, int out, Peek& peek, StopWatch& watch) {
    const Output output = output_of(out);
    empty(peek);
    int stalls = 0;
    for (;;) {
        sys::Result peeked = sys::tee(in, peek.pipe.write.get(), peek_size, SPLICE_F_NONBLOCK);
        if (peeked.ok() && peeked.count == 0) return {CopyEnd::input_ended};
        if (peeked.error == EAGAIN) {
            // An input that poll finds ready again and again, but tee(2) never: tee is refused.
            if (stalls >= stall_limit) return {CopyEnd::refused, EAGAIN};
            if (auto end = wait_for(Wait::input, in, out, watch, stalls)) return *end;
            continue;
        }
        // Nothing is in hand yet: whatever the failure, reading and writing goes on, or meets it
        // itself and tells whose it is.
        if (!peeked.ok()) return {CopyEnd::refused, peeked.error};
        stalls = 0;
        if (auto end = write_peeked(in, output, peek, peeked.count, watch)) return *end;
    }
}

// Reads a piece into the buffer and writes it out. Read from a pipe, the piece in hand is its last
// copy: a stop that comes while the output takes none of it ends the copy with the piece kept in
// `hand`, for the finish to write first; a finish that runs out leaves what is still in hand there,
// for the caller to count as lost.
CopyResult read_write_pieces(int in, int out, StopWatch& watch, std::span<std::byte>& hand) {
    const Output output = output_of(out);
    int stalls = 0;
    for (;;) {
        long began_ms = 0;
        if (hand.empty()) {
            if (auto end = watch.before_piece(began_ms)) return *end;
            // Into an output that blocks, no more is read than one careful write takes, and only
            // once there is room for it: what a failure or a finish that runs out leaves in hand
            // is at most that.
            if (output.blocks && !has_room(out)) {
                if (auto end = wait_for(Wait::room, in, out, watch, stalls)) return *end;
                continue;
            }
            sys::Result got = sys::read(in, std::span(buffer).first(output.blocks ? PIPE_BUF : buffer.size()));
            if (!got.ok() && got.error != EAGAIN) return {CopyEnd::input_failed, got.error};
            if (!got.ok()) {
                if (auto end = wait_for(Wait::input, in, out, watch, stalls)) return *end;
                continue;
            }
            if (got.count == 0) return {CopyEnd::input_ended};
            stalls = 0;
            hand = std::span(buffer).first(got.count);
        }
        while (!hand.empty()) {
            sys::Result wrote = put(output, hand, watch);
            if (wrote.ok()) {
                // How long the output took, not how long it made the copy wait for room.
                if (began_ms != 0) watch.piece_written(std::exchange(began_ms, 0));
                stalls = 0;
                hand = hand.subspan(wrote.count);
                continue;
            }
            if (wrote.error != EAGAIN) {
                hand = {};
                return {CopyEnd::output_failed, wrote.error};
            }
            if (auto end = wait_for(Wait::room, -1, out, watch, stalls)) return *end;
        }
        if (auto end = watch.piece_done()) return *end;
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
    long write_ms = -1;
    StopWatch watch(stops, finish, write_ms, Lookout{});
    return watch.ended(splice_pieces(in, out, watch), out);
}

Peek make_peek() {
    Peek peek;
    peek.pipe = sys::make_pipe(O_NONBLOCK);
    if (peek.pipe.error != 0) return peek;
    sys::grow_pipe(peek.pipe.write.get(), peek_size);
    peek.discard = sys::open("/dev/null", O_WRONLY).fd;
    return peek;
}

CopyResult peek_write_all(int in, int out, Peek& peek, const sigset_t& stops, const Finish* finish) {
    long write_ms = -1;
    StopWatch watch(stops, finish, write_ms, Lookout{});
    return watch.ended(peek_write_pieces(in, out, peek, watch), out);
}

CopyResult read_write_all(int in, int out, const sigset_t& stops, const Finish* finish) {
    long write_ms = -1;
    StopWatch watch(stops, finish, write_ms, Lookout{});
    std::span<std::byte> hand;
    CopyResult result = watch.ended(read_write_pieces(in, out, watch, hand), out);
    if (result.end == CopyEnd::stopped) result.unwritten = hand.size();
    return result;
}

// Into a pipe, splice spares a copy, and larger pipes let each splice move more and writers block
// less often. Not from the channel into anything else: there splice holds the channel's lock while
// it writes, so that every writer of the channel would wait on a stalled socket's reader or a slow
// disk. From a pipe into anything else, the peek: tee(2) into a pipe of the copy's own, written out
// of that (into a plain file by splice, which copies the bytes once and holds only that pipe's
// lock), and then taken. From anything else, read and write.
Copier::Copier(int in, int out, const Lookout& lookout, void (*between_write_and_take)())
    : in_(in), out_(out), lookout_(lookout), between_write_and_take_(between_write_and_take) {
    const bool from_pipe = sys::is_pipe(in);
    way_ = sys::is_pipe(out) ? Way::splice : from_pipe ? Way::peek : Way::read_write;
    if (way_ == Way::splice) {
        for (int fd : {in, out}) {
            if (sys::is_pipe(fd)) sys::grow_pipe(fd, splice_pipe_size);
        }
    }
    if (!from_pipe) return;
    if (way_ != Way::splice) sys::grow_pipe(in, peek_channel_size);
    // An output that nobody reads must be waited on in poll, where a stop can land, and not in a
    // write: through a descriptor of our own, so as not to change the shared one. Where none can be
    // had, the writes take care of themselves (put()).
    own_out_ = sys::reopen_nonblocking(out);
    if (own_out_.valid()) out_ = own_out_.get();
    // Should splice refuse the two, the copy goes on with the peek, which is made here too.
    peek_ = make_peek();
    if (peek_.pipe.error != 0) return;
    // A sandbox may refuse splice(2) or tee(2), or kill whoever calls them: each is asked here
    // once, to move nothing, before any byte is in hand. So a kill takes nothing from the channel,
    // and no refusal can come between a write and the take of what it wrote. Asked to move nothing,
    // the kernel answers 0 without a look at the descriptors: any error is a filter's. Without
    // splice, the bytes written are taken by reading them over; without tee, the copy reads and
    // writes.
    if (!sys::splice(peek_.pipe.read.get(), peek_.discard.get(), 0, SPLICE_F_NONBLOCK).ok()) {
        peek_.discard = sys::Fd{};
        if (way_ == Way::splice) way_ = Way::peek;
    }
    if (way_ == Way::peek && !sys::tee(in, peek_.pipe.write.get(), 0, SPLICE_F_NONBLOCK).ok()) {
        way_ = Way::read_write;
    }
}

CopyResult Copier::run(const sigset_t& stops, const Finish* finish) {
    for (;;) {
        StopWatch watch(stops, finish, write_ms_, lookout_, between_write_and_take_);
        CopyResult result = watch.ended(way_ == Way::splice ? splice_pieces(in_, out_, watch)
                                        : way_ == Way::peek ? peek_write_pieces(in_, out_, peek_, watch)
                                                            : read_write_pieces(in_, out_, watch, hand_),
                                        out_);
        if (result.end == CopyEnd::stopped && finish != nullptr) {
            // The finish ran out with a piece in hand, whose bytes are lost.
            result.unwritten = hand_.size();
            hand_ = {};
        }
        if (result.end != CopyEnd::refused) return result;
        // Refused with nothing moved and nothing in hand: the next way, from here on.
        way_ = way_ == Way::splice && sys::is_pipe(in_) && peek_.pipe.error == 0 ? Way::peek : Way::read_write;
    }
}
