// SPDX-License-Identifier: BSD-2-Clause
//
// How the copy keeps its promise.
//
// The ledger. The copy counts the bytes of the stream that it has seen (spliced through, peeked at
// with tee(2), or read), written (out) and taken (gone from the input). Peeking, it sees, writes,
// then takes: taken <= written <= seen. Reading, it takes as it sees: written <= taken == seen. A
// splice does all three at once. The ledger is settled where written == taken: no byte that is
// out is still in the input, to be repeated to the next reader, and none that is gone from the
// input is only in the process's memory, to be lost.
//
// The checkpoint is the one place where a stop is let in, the lookout looks, and the clock is read
// for a finish's deadline, its quiet moment and the output's pace. The copy comes to it only with
// its ledger settled, and waits only there, in ppoll(2) with the stops let in, never in a read or
// a write: every descriptor it reads or writes is non-blocking, or is written with care (put()).
// One exception: a piece read from a pipe is its bytes' only copy. Where the output takes none of
// it, the copy waits for room with the piece in hand, and a stop may land there; the finish after
// the stop writes the piece first, and one that runs out before the output takes it tells how much
// was lost (CopyResult::unwritten).
//
// The loop (Copier::copy_ways_turn) is the same for every way of copying: with nothing seen left to
// write, it sees (see()); otherwise it writes (write()); and it takes what was written (take())
// once all it saw is out, before any wait, before any end, and where the checkpoint is due. Each
// way is a case of see(), write() and take(). How the output is written without blocking is
// chosen once, for what it is (Output).
//
// Why not splice from the channel into anything but a pipe: such a splice holds the channel's pipe
// lock while it writes, so that every writer of the channel would wait on a stalled socket's
// reader or a slow disk. The peek writes out of a pipe of its own instead.
#include "copy.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include "sys.h"

namespace {

// More than any pipe holds, so that one splice moves all that is there.
constexpr size_t splice_length = size_t{1} << 20;
constexpr int splice_pipe_size = 1 << 20;
// What the copy writes at a time: where the output is slow, a stop waits for one piece at most.
constexpr size_t piece_size = 128 << 10;
// What one peek sees, written piece by piece and then taken at once: writers of a busy channel are
// woken once for all of it, at the cost of what a SIGKILL between a write and its take repeats to
// the next drain (at most this much).
constexpr size_t peek_size = 4 * piece_size;
// The channel keeps a peek in flight while it is written, and room beside it for the writers.
constexpr int peek_channel_size = 2 * peek_size;
// A call that answers EAGAIN though poll says it may go on (a system call filter may answer so for
// ever) is tried this many times in a row; then the copy goes on another way or, with none left,
// waits a pause before each try, so that it never spins.
constexpr int stall_limit = 3;
constexpr int stall_pause_ms = 10;
// A plain file that took the last piece within this long is written a whole peek at a time. A
// busy machine may hold the copy itself that long, so that a fast file is not taken for a slow one.
constexpr long pace_ms = 4;
// How often a busy copy lets in a stop that has come: well within a stop's bound, and seldom
// enough that the sigpending(2) costs nothing beside the copy.
constexpr long stop_look_ms = 1;
// How long a careful write may wait for more room than poll found: a terminal takes what it has
// room for and waits for the rest, and once a stop has come, no signal comes to cut that wait short.
constexpr int write_wait_ms = 10;

constexpr short departed = POLLERR | POLLHUP;
constexpr CopyResult stopped{CopyEnd::stopped};

// Static, so that their pages cost memory only once the copy touches them; page-aligned, as the
// kernel copies to and from whole pages fastest. `buffer` holds the piece in hand; what a take
// reads over, where splice is refused, goes into `scratch`.
alignas(4096) std::array<std::byte, piece_size> buffer;
alignas(4096) std::array<std::byte, 64 << 10> scratch;

// Whether poll finds room in `out` now: 0, EAGAIN where there is none, or why poll failed, which is
// the output's failure: a careful write cannot go on without it.
int room_in(int out) {
    std::array<pollfd, 1> room{{{out, POLLOUT, 0}}};
    if (int error = sys::poll(room, 0, nullptr)) return error;
    return (room[0].revents & POLLOUT) != 0 ? 0 : EAGAIN;
}

// What a write would have met: a pipe or socket without a reader breaks; anything else that
// hangs up (a terminal) fails with an I/O error.
CopyResult reader_left(int out) { return {CopyEnd::output_failed, sys::is_pipe_or_socket(out) ? EPIPE : EIO}; }

// Whether the output failed because its reader has gone: a broken pipe or socket, or a terminal
// that has hung up, as poll tells it.
bool reader_departed(CopyResult result, int out) {
    if (result.end != CopyEnd::output_failed) return false;
    const bool says_so = result.error == EPIPE || (result.error == EIO && sys::is_character_device(out));
    return says_so && reader_gone(out);
}

enum class Wait { input, room };

}  // namespace

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

bool reader_gone(int out) {
    std::array<pollfd, 1> fds{{{out, POLLOUT, 0}}};
    return sys::poll(fds, 0, nullptr) == 0 && (fds[0].revents & departed) != 0;
}

// What one turn of the loop came to.
struct Copier::Step {
    enum Kind {
        moved,        // bytes moved
        again,        // nothing moved; the same call goes again at once
        await_input,  // nothing to see yet
        await_room,   // the output takes nothing now
        end,          // the copy ends with `result`
    } kind;
    CopyResult result{CopyEnd::stopped};
};

// The one place where a stop is let in, the lookout looks and the clock is read. It holds the
// stops from its making to its end, but where it lets them in. In the copy, a stop that has come
// ends it; in a finish (`finish_`), none does, and its deadline and quiet moment end it instead;
// the lookout keeps to the copy. The output's pace (Pace), which a finish needs, is measured in the
// copy too, and kept by the Copier from one to the other.
class Copier::Checkpoint {
public:
    Checkpoint(const sigset_t& stops, const Finish* finish, const Lookout* lookout, Pace& pace)
        : held_(stops), finish_(finish), lookout_(finish == nullptr ? lookout : nullptr), pace_(pace) {
        const long now = sys::now_ms();
        input_seen_ms_ = now;
        if (lookout_ != nullptr) next_look_ms_ = now + lookout_->every_ms;
    }

    // For a write that may wait: the stops are let in meanwhile, to cut it short.
    [[nodiscard]] const sys::HeldSignals& held() const { return held_; }

    // Bytes moved: so the input had some (a finish's quiet moment counts from here), and no call is
    // stalling.
    void moved() {
        ready_in_a_row_ = 0;
        if (finish_ != nullptr) input_seen_ms_ = sys::now_ms();
    }

    // With the ledger settled. In the copy: the lookout, when due, and a stop that has come, let in
    // at most every stop_look_ms, also while the input never runs dry. In a finish: the deadline.
    [[nodiscard]] std::optional<CopyResult> settled() {
        const long now = sys::now_ms();
        if (finish_ != nullptr) return now >= finish_->deadline_ms ? std::optional(stopped) : std::nullopt;
        keep_lookout(now);
        if (now < next_stop_look_ms_) return std::nullopt;
        next_stop_look_ms_ = now + stop_look_ms;
        held_.let_in_pending();
        return sys::stop_caught() != 0 ? std::optional(stopped) : std::nullopt;
    }
    // Whether settled() would end the copy or let a stop in now: the copy first settles its ledger.
    [[nodiscard]] bool due() const {
        return sys::now_ms() >= (finish_ != nullptr ? finish_->deadline_ms : next_stop_look_ms_);
    }

    // Before a piece of the stream is begun: in a finish, the end, where the piece would end past
    // the deadline at the last piece's pace, so that a slow output (a throttled disk) holds a stop
    // for the one write in progress at most.
    [[nodiscard]] std::optional<CopyResult> begin_piece() {
        pace_.began_ms = sys::now_ms();
        if (finish_ != nullptr && pace_.began_ms + std::max(pace_.last_ms, 0L) >= finish_->deadline_ms) return stopped;
        return std::nullopt;
    }
    // After a write that moved bytes: the piece's first one tells how long the output takes, not
    // how long it made the copy wait for room.
    void wrote() {
        if (pace_.began_ms < 0) return;
        pace_.last_ms = sys::now_ms() - pace_.began_ms;
        pace_.began_ms = -1;
    }
    // Whether the output took the last piece within pace_ms: not yet known at first.
    [[nodiscard]] bool keeping_pace() const { return pace_.last_ms >= 0 && pace_.last_ms <= pace_ms; }

    // A call answered EAGAIN though a glance found both its sides ready.
    void found_ready() { ++ready_in_a_row_; }
    // Whether a call keeps answering EAGAIN though each wait finds its side ready.
    [[nodiscard]] bool stalling() const { return ready_in_a_row_ >= stall_limit; }

    // Waits for input in `in` or room in `out`, watching `out` for a departed reader all along, with
    // the stops let in: with the ledger settled, or with a read piece in hand. Bounded by the
    // finish, by the lookout's next timed look, and, for a stalling call, by a pause, in which it
    // watches neither side.
    [[nodiscard]] std::optional<CopyResult> wait(Wait what, int in, int out) {
        int timeout_ms = -1;
        const long now = sys::now_ms();
        if (finish_ != nullptr) {
            long until = finish_->deadline_ms;
            if (what == Wait::input) until = std::min(until, input_seen_ms_ + finish_->quiet_ms);
            if (until <= now) return stopped;
            timeout_ms = static_cast<int>(until - now);
        } else {
            if (sys::stop_caught() != 0) return stopped;
            if (lookout_ != nullptr && lookout_->fd < 0)
                timeout_ms = static_cast<int>(std::max(0L, next_look_ms_ - now));
        }
        const bool pause = stalling();
        if (pause) timeout_ms = timeout_ms < 0 ? stall_pause_ms : std::min(timeout_ms, stall_pause_ms);
        std::array<pollfd, 3> fds{{
            {what == Wait::input && !pause ? in : -1, POLLIN, 0},
            {out, static_cast<short>(what == Wait::room && !pause ? POLLOUT : 0), 0},
            {lookout_ != nullptr ? lookout_->fd : -1, POLLIN, 0},
        }};
        if (int error = sys::poll(fds, timeout_ms, &held_.idle())) return CopyResult{CopyEnd::input_failed, error};
        if (fds[0].revents != 0 || (fds[1].revents & POLLOUT) != 0 || pause) ++ready_in_a_row_;
        if ((fds[1].revents & departed) != 0) return reader_left(out);
        if (lookout_ != nullptr && lookout_->fd < 0) keep_lookout(sys::now_ms());
        if (lookout_ != nullptr && fds[2].revents != 0) call_lookout();
        return std::nullopt;
    }

    // How the copy ends. A reader of the output that leaves once a stop has come, as a pipeline's
    // reader does on the same Ctrl-C, or a terminal that hangs up as its SIGHUP comes, ends the copy
    // by the stop, wherever it was: no failure of its own. The stop may still be held: it is let in.
    [[nodiscard]] CopyResult ended(CopyResult result, int out) const {
        if (!reader_departed(result, out)) return result;
        held_.let_in_pending();
        return sys::stop_caught() != 0 ? stopped : result;
    }

private:
    // The lookout's look once it is due, and where it has a descriptor, only once that is readable.
    void keep_lookout(long now) {
        if (lookout_ == nullptr || now < next_look_ms_) return;
        next_look_ms_ = now + lookout_->every_ms;
        if (lookout_->fd >= 0) {
            std::array<pollfd, 1> changes{{{lookout_->fd, POLLIN, 0}}};
            if (sys::poll(changes, 0, nullptr) != 0 || changes[0].revents == 0) return;
        }
        call_lookout();
    }
    void call_lookout() const {
        held_.let_in_during([this] { lookout_->look(lookout_->context); });
    }

    sys::HeldSignals held_;
    // A write into a pipe whose reader has left fails with EPIPE, for ended() to judge.
    sys::IgnoredSignal broken_pipe_{SIGPIPE};
    const Finish* finish_;
    const Lookout* lookout_;  // none in a finish
    Pace& pace_;
    long input_seen_ms_;  // in a finish: when bytes last moved, or the finish began
    long next_look_ms_ = 0;
    long next_stop_look_ms_ = 0;
    int ready_in_a_row_ = 0;  // waits that found their side ready, for a call that then answered EAGAIN
};

// A socket is sent to with MSG_DONTWAIT: its description may be shared (a service's standard output
// and error are one socket), so it stays blocking. A description that does not block (the drain's
// own) or a regular file is written as it is. Anything else whose description blocks, such as
// another user's pipe or terminal, or a pseudo-terminal's master: only once poll finds room, at
// most what a pipe then takes whole, and with the stops let in, so that a write that waits after
// all (another writer filled the pipe meanwhile; a terminal takes a part and waits for room for the
// rest) is cut short by a stop and returns what it wrote; and by its timer, where the stop has
// come already. EAGAIN: no room.
sys::Result Copier::Output::put(std::span<const std::byte> bytes, const sys::HeldSignals& held) const {
    switch (kind) {
    case Kind::socket:
        return sys::send(fd, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::nonblocking:
    case Kind::file:
        return sys::write(fd, bytes);
    case Kind::blocking:
        break;
    }
    if (int error = room_in(fd)) return {0, error};
    sys::Result wrote;
    held.let_in_during(
        [&] { wrote = sys::write_within(fd, bytes.first(std::min<size_t>(bytes.size(), PIPE_BUF)), write_wait_ms); });
    // Cut short by a stop before a byte went: the wait for room lets it land.
    if (wrote.error == EINTR && sys::stop_caught() != 0) wrote.error = EAGAIN;
    return wrote;
}

Copier::Copier(int in, int out)
    : Copier(in, out,
             sys::is_pipe(out)  ? Way::splice
             : sys::is_pipe(in) ? Way::peek
                                : Way::read_write,
             true) {}

Copier::Copier(int in, int out, Way way) : Copier(in, out, way, false) {}

Copier::Copier(int in, int out, Way way, bool goes_on) : in_(in), way_(way), goes_on_(goes_on) {
    // Into a pipe, larger pipes let each splice move more, and writers block less often.
    const bool from_pipe = sys::is_pipe(in);
    if (way_ == Way::splice) {
        for (int fd : {in, out}) {
            if (sys::is_pipe(fd)) sys::grow_pipe(fd, splice_pipe_size);
        }
    } else if (from_pipe) {
        sys::grow_pipe(in, peek_channel_size);
    }
    // An output that nobody reads is waited on in poll, where a stop can land, not in a write:
    // through a descriptor of the drain's own, so as not to change the shared one.
    own_out_ = sys::reopen_nonblocking(out);
    const int fd = own_out_.valid() ? own_out_.get() : out;
    const sys::Status is = sys::status(fd);
    const int flags = sys::file_flags(fd);
    out_.fd = fd;
    out_.kind = sys::is_socket(fd)                        ? Output::Kind::socket
                : is.error == 0 && S_ISREG(is.st.st_mode) ? Output::Kind::file
                : flags >= 0 && (flags & O_NONBLOCK) != 0 ? Output::Kind::nonblocking
                                                          : Output::Kind::blocking;
    if (!from_pipe || way_ == Way::read_write) return;

    // Should splice refuse the two, the copy goes on with the peek, which is made here too.
    peek_ = sys::make_pipe(O_NONBLOCK);
    peek_error_ = peek_.error;
    if (peek_error_ != 0) return;
    sys::grow_pipe(peek_.write.get(), peek_size);
    discard_ = sys::open("/dev/null", O_WRONLY).fd;
    // A sandbox may refuse splice(2) or tee(2), or kill whoever calls them: each is asked here once,
    // to move nothing, before any byte is in hand. So a kill takes nothing from the channel, and no
    // refusal comes between a write and the take of what it wrote. Asked to move nothing, the
    // kernel answers 0 without a look at the descriptors: any error is a filter's.
    const bool splices = !discard_.valid() || sys::splice(peek_.read.get(), discard_.get(), 0, SPLICE_F_NONBLOCK).ok();
    if (!splices) {
        discard_ = sys::Fd{};
        if (goes_on_ && way_ == Way::splice) way_ = Way::peek;
    }
    splice_into_file_ = splices && discard_.valid() && sys::is_plain_file(fd);
    if (goes_on_ && way_ == Way::peek && !sys::tee(in, peek_.write.get(), 0, SPLICE_F_NONBLOCK).ok()) {
        way_ = Way::read_write;
    }
}

CopyResult Copier::run(const sigset_t& stops, const Lookout& lookout) {
    return copy(stops, nullptr, lookout.look != nullptr ? &lookout : nullptr);
}

CopyResult Copier::finish(const sigset_t& stops) { return finish(stops, {sys::now_ms() + finish_bound_ms, quiet_ms}); }

CopyResult Copier::finish(const sigset_t& stops, const Finish& finish) {
    CopyResult result = copy(stops, &finish, nullptr);
    // Ended by its bounds with a piece in hand: the drain ends, and the piece's bytes are lost.
    if (result.end == CopyEnd::stopped) result.unwritten = ledger_.taken - std::min(ledger_.written, ledger_.taken);
    return result;
}

CopyResult Copier::copy(const sigset_t& stops, const Finish* finish, const Lookout* lookout) {
    for (;;) {
        forget_unwritten();
        Checkpoint at(stops, finish, lookout, pace_);
        const CopyResult result = at.ended(copy_ways_turn(at), out_.fd);
        if (result.end != CopyEnd::refused || !goes_on_) return result;
        // Refused with the ledger settled and nothing in hand: the next way, from here on.
        way_ = way_ == Way::splice && peek_.read.valid() ? Way::peek : Way::read_write;
    }
}

// What was seen and not taken is still in the input, to be seen again: the peek's pipe is emptied
// (into the discard, or read over into the buffer, which holds nothing then). A piece taken and not
// written stays in hand.
void Copier::forget_unwritten() {
    ledger_.seen = std::max(ledger_.written, ledger_.taken);
    if (ledger_.taken > ledger_.written) return;
    hand_ = {};
    if (!peek_.read.valid()) return;
    for (;;) {
        sys::Result dropped{0, EBADF};
        if (discard_.valid()) dropped = sys::splice(peek_.read.get(), discard_.get(), splice_length, SPLICE_F_NONBLOCK);
        if (!dropped.ok() && dropped.error != EAGAIN) dropped = sys::read(peek_.read.get(), buffer);
        if (!dropped.ok() || dropped.count == 0) return;
    }
}

CopyResult Copier::copy_ways_turn(Checkpoint& at) {
    for (;;) {
        const size_t written = ledger_.written;
        const Step step = ledger_.seen == ledger_.written ? see(at) : write(at);
        if (step.kind == Step::moved) at.moved();
        // Nothing written stays in the input where a stop may land: in a wait, at an end, or at the
        // checkpoint.
        if (ledger_.written > ledger_.taken &&
            (step.kind != Step::moved || ledger_.seen == ledger_.written || at.due())) {
            const Step taken = take();
            if (taken.kind == Step::end) return taken.result;
        }
        switch (step.kind) {
        case Step::moved:
            // Once bytes are out, with nothing in hand and nothing owed to the input.
            if (ledger_.written != written && ledger_.settled()) {
                if (auto end = at.settled()) return *end;
            }
            continue;
        case Step::again:
            continue;
        case Step::end:
            return step.result;
        case Step::await_input:
        case Step::await_room:
            if (auto end = at.wait(step.kind == Step::await_input ? Wait::input : Wait::room, in_, out_.fd))
                return *end;
        }
    }
}

// Sees more of the stream, with nothing seen left to write.
Copier::Step Copier::see(Checkpoint& at) {
    switch (way_) {
    case Way::splice: {
        const sys::Result moved = sys::splice(in_, out_.fd, splice_length, SPLICE_F_NONBLOCK);
        if (moved.ok()) {
            if (moved.count == 0) return {Step::end, {CopyEnd::input_ended}};
            ledger_.seen += moved.count;
            ledger_.written += moved.count;
            ledger_.taken += moved.count;
            input_awaited_ = false;
            return {Step::moved};
        }
        // Only a reader that has gone ends the copy: a system call filter may answer EPIPE too.
        if (moved.error == EPIPE && reader_gone(out_.fd)) return {Step::end, {CopyEnd::output_failed, EPIPE}};
        // Nothing moved: whatever the failure (a sandbox's filter may answer anything), the next
        // way goes on, or meets the failure itself and tells whose it is.
        if (moved.error != EAGAIN) return {Step::end, {CopyEnd::refused, moved.error}};
        // EAGAIN does not tell an empty input from a full output. Where the copy has caught up with
        // its writers, as it did last time, the input is awaited at once, so that a message costs
        // one wait and two splices. Otherwise a glance tells which, kept for next time.
        if (!input_awaited_ && !output_full_) {
            input_awaited_ = true;
            return {Step::await_input};
        }
        std::array<pollfd, 2> fds{{{in_, POLLIN, 0}, {out_.fd, POLLOUT, 0}}};
        if (int error = sys::poll(fds, 0, nullptr)) return {Step::end, {CopyEnd::input_failed, error}};
        if ((fds[1].revents & departed) != 0) return {Step::end, reader_left(out_.fd)};
        const bool input = fds[0].revents != 0;
        output_full_ = input && (fds[1].revents & POLLOUT) == 0;
        if (input && !output_full_) {
            at.found_ready();
            return at.stalling() ? Step{Step::end, {CopyEnd::refused, EAGAIN}} : Step{Step::again};
        }
        return {output_full_ ? Step::await_room : Step::await_input};
    }
    case Way::peek: {
        const sys::Result peeked = sys::tee(in_, peek_.write.get(), peek_size, SPLICE_F_NONBLOCK);
        if (peeked.ok() && peeked.count == 0) return {Step::end, {CopyEnd::input_ended}};
        // An input that poll finds ready again and again, but tee never: tee is refused.
        if (peeked.error == EAGAIN)
            return at.stalling() ? Step{Step::end, {CopyEnd::refused, EAGAIN}} : Step{Step::await_input};
        // Nothing seen: whatever the failure, reading and writing goes on, or meets it and tells whose.
        if (!peeked.ok()) return {Step::end, {CopyEnd::refused, peeked.error}};
        ledger_.seen += peeked.count;
        return {Step::moved};
    }
    case Way::read_write:
        break;
    }
    if (auto end = at.begin_piece()) return {Step::end, *end};
    // Into an output that blocks, no more is read than one careful write takes, and only once there
    // is room for it: what a failure or a finish that runs out leaves in hand is at most that.
    const bool careful = out_.kind == Output::Kind::blocking;
    if (careful) {
        const int room = room_in(out_.fd);
        if (room == EAGAIN) return {Step::await_room};
        if (room != 0) return {Step::end, {CopyEnd::output_failed, room}};
    }
    const sys::Result got = sys::read(in_, std::span(buffer).first(careful ? PIPE_BUF : buffer.size()));
    if (!got.ok())
        return got.error == EAGAIN ? Step{Step::await_input} : Step{Step::end, {CopyEnd::input_failed, got.error}};
    if (got.count == 0) return {Step::end, {CopyEnd::input_ended}};
    hand_ = std::span(buffer).first(got.count);
    ledger_.seen += got.count;
    ledger_.taken += got.count;
    return {Step::moved};
}

// Writes some of what was seen and not yet written: the piece in hand, or, peeking, the next piece
// out of the peek's pipe, spliced into a plain file (the whole peek at once while the file keeps
// pace) or read into the buffer.
Copier::Step Copier::write(Checkpoint& at) {
    if (hand_.empty()) {
        if (auto end = at.begin_piece()) return {Step::end, *end};
        const size_t left = ledger_.seen - ledger_.written;
        if (splice_into_file_) {
            const size_t size = std::min(left, at.keeping_pace() ? peek_size : piece_size);
            const sys::Result moved = sys::splice(peek_.read.get(), out_.fd, size, SPLICE_F_NONBLOCK);
            if (moved.ok() && moved.count != 0) {
                at.wrote();
                ledger_.written += moved.count;
                return {Step::moved};
            }
            // A full disk, or splice refused after all: written the plain way, the same bytes tell
            // which, and splice into the file is given up for good.
            splice_into_file_ = false;
        }
        sys::Result got = sys::read(peek_.read.get(), std::span(buffer).first(std::min(left, piece_size)));
        if (got.ok() && got.count == 0) got.error = EIO;
        if (!got.ok()) return {Step::end, {CopyEnd::input_failed, got.error}};
        hand_ = std::span(buffer).first(got.count);
    }
    const sys::Result wrote = out_.put(hand_, at.held());
    if (wrote.error == EAGAIN) return {Step::await_room};
    // A failed write ends the copy, and the drain with it: a piece read from a pipe is lost.
    if (!wrote.ok()) return {Step::end, {CopyEnd::output_failed, wrote.error}};
    at.wrote();
    hand_ = hand_.subspan(wrote.count);
    ledger_.written += wrote.count;
    return {Step::moved};
}

// Takes from the input what the peek wrote: into the discard (/dev/null) where there is one,
// otherwise by reading it over. Should that splice fail, whatever the error (a filter may refuse
// splice only once it moves bytes), the discard goes for good and the bytes are read over.
Copier::Step Copier::take() {
    if (between_write_and_take != nullptr) between_write_and_take();
    while (ledger_.taken < ledger_.written) {
        const size_t count = ledger_.written - ledger_.taken;
        sys::Result taken = discard_.valid()
                                ? sys::splice(in_, discard_.get(), count, SPLICE_F_NONBLOCK)
                                : sys::read(in_, std::span(scratch).first(std::min(count, scratch.size())));
        if (discard_.valid() && !taken.ok()) {
            discard_ = sys::Fd{};
            continue;
        }
        // The bytes were there when peeked at: only another reader could have taken them.
        if (taken.ok() && taken.count == 0) taken.error = EIO;
        if (!taken.ok()) return {Step::end, {CopyEnd::input_failed, taken.error}};
        ledger_.taken += taken.count;
    }
    return {Step::moved};
}
