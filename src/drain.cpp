// SPDX-License-Identifier: BSD-2-Clause
#include "drain.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "channel.h"
#include "copy.h"
#include "sys.h"

namespace {

constexpr const char* output_name = "standard output";
// The build's channel, set once by drain().
const char* channel_path = nullptr;

// The most descriptors the drain holds at once: the three standard streams and eleven of its own,
// standard error's own non-blocking one, the channel's two, the lookout's four (epoll, inotify, the
// mount table, a timer) and the copy's four (the output's own, the two ends of its pipe, /dev/null).
constexpr unsigned long descriptors_held = 14;

// Where the descriptor limit left too few (EMFILE), what it is and what to raise it to: room for
// all the drain holds beside those it was started with, which it did not make, and so are not
// close-on-exec. Said only where raising the limit would help.
void add_limit(sys::Text& reason, int error) {
    const unsigned long limit = sys::descriptor_limit();
    if (error != EMFILE || limit == 0) return;
    unsigned long needed = descriptors_held;
    for (unsigned long fd = STDERR_FILENO + 1; fd < needed; ++fd) {
        const int flags = sys::descriptor_flags(static_cast<int>(fd));
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++needed;
    }
    if (needed <= limit) return;
    reason.add(" (the limit is ").add(limit).add(" descriptors; it needs ").add(needed).add(": ulimit -n ").add(needed);
    reason.add(")");
}

// Why the channel could not be opened, and where nothing stands at the path, how one is made: by
// hand, for the running user alone, as `make run` makes it; a channel that a group writes into is
// the service's, or made with 0620 and the group (the manual's SECURITY).
sys::Text refusal(const Channel& channel, std::span<const char* const> socket_units) {
    sys::Text why;
    why.add(channel.reason.c_str());
    add_limit(why, channel.error);
    if (channel.error != ENOENT) return why;
    for (const char* unit : socket_units) {
        if (sys::status(AT_FDCWD, unit).error == 0) {
            return why
                .add(
                    "; the service's socket makes it: systemctl start pipedrain.socket (or by hand, for you alone: "
                    "mkfifo -m 0600 ")
                .add(channel_path)
                .add(")");
        }
    }
    return why.add("; make it with: mkfifo -m 0600 ")
        .add(channel_path)
        .add(" (for you alone; -m 0620 and chgrp for a group's writers)");
}

// Says why the channel was refused. Never inlined: the line would take room in drain()'s frame,
// under the copy's, for the whole run.
[[gnu::noinline]] void report_refusal(const Channel& channel, std::span<const char* const> socket_units) {
    sys::report(channel_path, refusal(channel, socket_units).c_str());
}

// Says why the copy's own pipe could not be made. Never inlined, as report_refusal().
[[gnu::noinline]] void report_no_pipe(int error) {
    sys::Text why;
    why.add(sys::error_text(error));
    add_limit(why, error);
    sys::report("a pipe of its own", why.c_str());
}

// What the drain says when the path ceases to name its channel, and when it names it again: the last
// line said tells how things stand.
constexpr const char* replaced_line =
    "removed or replaced: drains on the channel it opened; writers that open the path now reach no drain until one "
    "starts on the channel there";
constexpr const char* named_again_line = "named again; draining it";

// Writers that open the path once it names another file (or none) never reach this drain: the
// user is told, once, while the drain goes on with the channel it holds, whose writers lose
// nothing; and told once more should the path name the channel again. The kernel tells the drain
// when the path may have changed: an unlink, a rename or a link of the channel it holds (inotify),
// never waking for the rest of the directory, and any mount or unmount (/proc/self/mountinfo), such
// as a file system mounted over the directory or a file bound over the path. A busy copy, which
// never waits, looks whether it has been told every `changes_look_ms`, so that a change is told
// within about that.
constexpr int changes_look_ms = 50;
// What the kernel cannot tell: a symbolic link at the path pointed elsewhere, and, once the path no
// longer names the channel, a new link to it there, neither of which touches the channel. While
// the path is a link, or names the channel no longer, the drain looks at it this often, also while
// idle: each look wakes an idle drain once, for a stat or two of the path and one of the channel.
// So it does throughout where the kernel can tell nothing (no epoll, inotify, timerfd or /proc, a
// watch limit, a sandbox).
constexpr int timed_look_ms = 1000;

struct PathLookout {
    int channel;
    const char* path;        // as writers elsewhere name it (from_root)
    sys::PathWatch watch{};  // invalid: timed looks throughout
    bool told = false;       // that the path names another file or none
    bool timed = false;      // that the watch's timer is armed
};

// Where the kernel cannot tell what changes the path, the watch's timer looks at it; otherwise it
// lies still, and an idle drain sleeps. False where the timer could not be set so.
bool time_looks(PathLookout& lookout, Naming named) {
    const bool timed = named != Naming::directly;
    if (timed != lookout.timed) {
        if (sys::set_timed_looks(lookout.watch, timed ? timed_look_ms : 0) != 0) return false;
        lookout.timed = timed;
    }
    return true;
}

void look_at_path(void* context) {
    auto& lookout = *static_cast<PathLookout*>(context);
    // What happened matters not, only how the path stands now.
    if (lookout.watch.changes.valid()) sys::drain_changes(lookout.watch);
    const Naming named = how_named(lookout.path, lookout.channel);
    if ((named == Naming::no_longer) != lookout.told) {
        lookout.told = !lookout.told;
        sys::report(channel_path, lookout.told ? replaced_line : named_again_line);
    }
    if (lookout.watch.changes.valid()) (void)time_looks(lookout, named);
}

// The lookout over the path: on what the kernel tells of it, and timed while it cannot tell.
Lookout path_lookout(PathLookout& path) {
    path.watch = sys::watch_path(path.channel, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    // A link at the path, or another file there already since the open, is timed from the start.
    if (path.watch.changes.valid() && time_looks(path, how_named(path.path, path.channel))) {
        return {path.watch.changes.get(), changes_look_ms, look_at_path, &path};
    }
    path.watch = sys::PathWatch{};
    return {-1, timed_look_ms, look_at_path, &path};
}

// The channel's path as a writer elsewhere names it, for the lookout: a relative one (the tests'
// build) from the working directory's name, so that a file system mounted over that directory is
// seen as writers see it, while the drain itself stands in the directory under the mount. As given
// where that name is not to be had.
const char* from_root(const char* path) {
    static char named[PATH_MAX];
    if (path[0] == '/' || sys::working_directory(named) != 0 || named[0] != '/') return path;
    // Byte by byte, as sys.cpp writes a descriptor's name, to keep the C library's memcpy unmapped.
    char* at = named;
    while (*at != '\0') ++at;
    *at++ = '/';
    for (const char* from = path; at < named + sizeof named; ++from) {
        if ((*at++ = *from) == '\0') return named;
    }
    return path;
}

// Whether standard error is the file of `other`, such as the channel or standard output.
bool error_is(const sys::Status& other) {
    const sys::Status error_is = sys::status(STDERR_FILENO);
    return error_is.error == 0 && other.error == 0 && other.st.st_dev == error_is.st.st_dev &&
           other.st.st_ino == error_is.st.st_ino;
}

// After a stop: the copy's finish, with nothing else holding the channel, so that the last writer's
// close ends the input.
[[noreturn]] void finish_and_end(Channel& channel, Copier& copier) {
    const int stop = sys::stop_caught();
    channel.hold = sys::Fd{};
    const CopyResult result = copier.finish(stop_signals());
    if (result.unwritten != 0) {
        sys::report(output_name, sys::Text()
                                     .add("took nothing for the stop's ")
                                     .add(static_cast<unsigned long>(finish_bound_ms))
                                     .add(" ms: ")
                                     .add(result.unwritten)
                                     .add(" bytes read from the channel are lost")
                                     .c_str());
    }
    if (result.end == CopyEnd::output_failed) sys::report(output_name, result.error);
    if (result.end == CopyEnd::input_failed) sys::report(channel_path, result.error);
    sys::end_by(stop);
}

}  // namespace

int drain(const DrainSetup& setup) {
    channel_path = setup.channel;
    // Before a word is said: how standard error may be written, and whether at all. Were it the
    // channel, each line would come round into the stream, or into another drain's.
    sys::ready_reports();
    if (error_is(sys::status(AT_FDCWD, channel_path, true))) sys::silence_reports();
    // A stop first lets the drain finish the stream in hand. Also, a container's entry point is the
    // first process of a PID namespace, which the kernel spares every signal left at its default
    // action: a runtime's stop would otherwise go unheard until its SIGKILL.
    sys::catch_stops(stop_signals());
    // A file at its size limit fails the write (EFBIG), as a full disk does, and the drain ends
    // saying so, rather than being killed without a word.
    const sys::IgnoredSignal file_size_limit(SIGXFSZ);

    // Closed (`>&-`, a daemonizer's doing) or open for reading only, the output is the caller's
    // mistake: the line says which, and how to give it one.
    if (int error = sys::check_writable(STDOUT_FILENO)) {
        if (error != EBADF) {
            sys::report(output_name, error);
        } else if (sys::status(STDOUT_FILENO).error == EBADF) {
            sys::report(output_name, "is closed; give the drain one: pipedrain > FILE, or | PROGRAM");
        } else {
            sys::report(output_name, "is open for reading only; give the drain one for writing: pipedrain > FILE");
        }
        return 1;
    }

    Channel channel = open_channel(channel_path);
    if (!channel.fd.valid()) {
        report_refusal(channel, setup.socket_units);
        return 1;
    }

    // Written back into the channel, every byte would come round again, for ever.
    if (sys::same_file(STDOUT_FILENO, channel.fd.get())) {
        sys::report(output_name, "is the channel it drains");
        return 1;
    }
    // Should the path have named another file a moment ago.
    if (error_is(sys::status(channel.fd.get()))) sys::silence_reports();
    // All the copy needs of the system, had now, so that a stop asks for nothing; the copy's own
    // pipe first, which the drain cannot do without, and then the lookout's watch, which it can.
    Copier copier(channel.fd.get(), STDOUT_FILENO);
    if (int error = copier.error()) {
        report_no_pipe(error);
        return 1;
    }
    PathLookout path{channel.fd.get(), from_root(channel_path)};
    const Lookout lookout = path_lookout(path);

    // Standard error that is standard output's file (`>>log 2>&1`, the journal drop-in's socket)
    // would from now on put each line between the stream's bytes. A terminal is read, not kept.
    if (error_is(sys::status(STDOUT_FILENO)) && !sys::is_terminal(STDERR_FILENO)) sys::silence_reports();
    CopyResult result = copier.run(stop_signals(), lookout);
    switch (result.end) {
    case CopyEnd::input_ended:
        return 0;
    case CopyEnd::stopped:
        finish_and_end(channel, copier);
    case CopyEnd::output_failed:
        // End as the failed write would have: by SIGPIPE, unless it is ignored or blocked; only
        // where the reader has gone indeed, as a system call filter may answer EPIPE too. A stop
        // that came as it left (a pipeline's Ctrl-C), even after the copy ended, ends it instead.
        if (result.error == EPIPE && reader_gone(STDOUT_FILENO)) {
            if (sys::stop_caught() != 0) sys::end_by(sys::stop_caught());
            sys::raise_signal(SIGPIPE);
        }
        sys::report(output_name, result.error);
        return 1;
    case CopyEnd::input_failed:
    case CopyEnd::refused:
        break;
    }
    sys::report(channel_path, result.error);
    return 1;
}
