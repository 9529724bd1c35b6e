#include "copy.h"

#include <fcntl.h>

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

constexpr short departed = POLLERR | POLLHUP;

struct Readiness {
    bool input = false;
    bool room = false;
    bool gone = false;  // the output's reader has left
    int error = 0;
};

// Polls `in` for input when `want_input`, `out` for room when `want_room`, and `out` always for
// a departed reader.
Readiness look(int in, bool want_input, int out, bool want_room, int timeout_ms, const sigset_t* mask) {
    std::array<pollfd, 2> fds{{
        {want_input ? in : -1, POLLIN, 0},
        {out, static_cast<short>(want_room ? POLLOUT : 0), 0},
    }};
    Readiness ready;
    ready.error = sys::poll(fds, timeout_ms, mask);
    ready.input = fds[0].revents != 0;
    ready.room = (fds[1].revents & POLLOUT) != 0;
    ready.gone = (fds[1].revents & departed) != 0;
    return ready;
}

// What a write would have met: a pipe or socket without a reader breaks; anything else that
// hangs up (a terminal) fails with an I/O error.
CopyResult reader_left(int out) { return {CopyEnd::output_failed, sys::is_pipe_or_socket(out) ? EPIPE : EIO}; }

std::optional<CopyResult> ended_wait(const Readiness& ready, int out) {
    if (ready.error != 0) return CopyResult{CopyEnd::input_failed, ready.error};
    if (ready.gone) return reader_left(out);
    return std::nullopt;
}

// These bytes exist nowhere but here, so the wait for room keeps the stop signals held.
std::optional<CopyResult> write_all(int out, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        sys::Result written = sys::write(out, bytes);
        if (written.ok()) {
            bytes = bytes.subspan(written.count);
            continue;
        }
        if (written.error != EAGAIN) return CopyResult{CopyEnd::output_failed, written.error};
        if (auto end = ended_wait(look(-1, false, out, true, -1, nullptr), out)) return end;
    }
    return std::nullopt;
}

}  // namespace

CopyResult splice_all(int in, int out, const sigset_t& idle_mask) {
    // A pipe never fails a read, and a pipe as output fails only with EPIPE, so whichever end
    // is not a pipe owns any other error.
    const bool in_is_pipe = sys::is_pipe(in);
    for (;;) {
        sys::Result moved = sys::splice(in, out, splice_length, SPLICE_F_NONBLOCK);
        if (moved.ok()) {
            if (moved.count == 0) return {CopyEnd::input_ended};
            continue;
        }
        if (moved.error == EINVAL) return {CopyEnd::refused, EINVAL};
        if (moved.error != EAGAIN) {
            bool output_side = in_is_pipe || moved.error == EPIPE;
            return {output_side ? CopyEnd::output_failed : CopyEnd::input_failed, moved.error};
        }
        // EAGAIN does not tell an empty input from a full output; a glance tells which to await.
        // Nothing is in hand, so a stop signal may land while either is awaited.
        Readiness ready = look(in, true, out, true, 0, nullptr);
        if (auto end = ended_wait(ready, out)) return *end;
        if (!ready.input) {
            ready = look(in, true, out, false, -1, &idle_mask);
        } else if (!ready.room) {
            ready = look(in, false, out, true, -1, &idle_mask);
        }
        if (auto end = ended_wait(ready, out)) return *end;
    }
}

CopyResult read_write_all(int in, int out, const sigset_t& idle_mask) {
    // Static, so that its pages cost memory only once the copy touches them; page-aligned, as the
    // kernel copies to and from whole pages fastest.
    alignas(4096) static std::array<std::byte, copy_buffer_size> buffer;
    for (;;) {
        sys::Result got = sys::read(in, buffer);
        if (got.ok()) {
            if (got.count == 0) return {CopyEnd::input_ended};
            if (auto end = write_all(out, std::span(buffer).first(got.count))) return *end;
            continue;
        }
        if (got.error != EAGAIN) return {CopyEnd::input_failed, got.error};
        if (auto end = ended_wait(look(in, true, out, false, -1, &idle_mask), out)) return *end;
    }
}

CopyResult copy_all(int in, int out, const sigset_t& idle_mask) {
    // Into a pipe or a socket, splice spares a copy, and larger pipes let each splice move more
    // and writers block less often. Into a file, a plain write measures faster, reading from a
    // pipe no larger than the buffer, which stays in the processor's cache.
    if (sys::is_pipe_or_socket(out)) {
        for (int fd : {in, out}) {
            if (sys::is_pipe(fd)) sys::resize_pipe(fd, splice_pipe_size);
        }
        CopyResult result = splice_all(in, out, idle_mask);
        if (result.end != CopyEnd::refused) return result;
    }
    if (sys::is_pipe(in)) sys::resize_pipe(in, copy_buffer_size);
    return read_write_all(in, out, idle_mask);
}
