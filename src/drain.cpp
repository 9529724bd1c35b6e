// SPDX-License-Identifier: BSD-2-Clause
#include "drain.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "channel.h"
#include "copy.h"
#include "sys.h"

namespace {

constexpr const char* output_name = "standard output";
// The build's channel, set once by drain().
const char* channel_path = nullptr;

// After a stop the drain hands on what waits in the channel and what its writers still write, for
// at most this long, so that a service manager or a container runtime never waits on it for long,
// however busy the writers or however stalled the output. The channel keeps whatever is not out.
constexpr long finish_bound_ms = 500;
// Writers that have paused this long are taken to be done: under the service, where the socket
// holds the channel, no end of input comes.
constexpr int quiet_ms = 100;

// Why the channel could not be opened, and where nothing stands at the path, how one is made: by
// hand, for the running user alone, as `make run` makes it; a channel that a group writes into is
// the service's, or made with 0620 and the group (the manual's SECURITY).
sys::Text refusal(const Channel& channel, std::span<const char* const> socket_units) {
    sys::Text why;
    why.add(channel.reason.c_str());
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
// never waking for the rest of the directory. A busy copy, which never waits, looks whether it has
// told every `changes_look_ms`, so that a change is told within about that.
constexpr int changes_look_ms = 50;
// Where it cannot tell (no inotify, a watch refused, a sandbox), or where the path is a symbolic
// link, which may change without touching the channel, the drain looks at the path this often,
// also while idle: each look wakes an idle drain once, for a stat of the path and one of the
// channel.
constexpr int timed_look_ms = 1000;

struct PathLookout {
    int channel;
    sys::Fd changes{};  // inotify on the channel, or invalid: timed looks
    bool told = false;  // that the path names another file or none
};

void look_at_path(void* context) {
    auto& lookout = *static_cast<PathLookout*>(context);
    if (lookout.changes.valid()) {
        // What happened matters not, only how the path stands now.
        alignas(inotify_event) std::byte events[4096];
        (void)sys::read(lookout.changes.get(), events);
    }
    const bool named = still_named(channel_path, lookout.channel);
    if (named != lookout.told) return;
    lookout.told = !named;
    sys::report(channel_path, named ? named_again_line : replaced_line);
}

// The lookout over the path: on the channel's changes where the kernel tells them.
Lookout path_lookout(PathLookout& path) {
    const sys::Status named = sys::status(AT_FDCWD, channel_path);
    if (named.error == 0 && !S_ISLNK(named.st.st_mode)) {
        path.changes = sys::watch_changes(path.channel, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF).fd;
    }
    if (path.changes.valid()) return {path.changes.get(), changes_look_ms, look_at_path, &path};
    return {-1, timed_look_ms, look_at_path, &path};
}

// Whether standard error is the file of `other`, such as the channel or standard output.
bool error_is(const sys::Status& other) {
    const sys::Status error_is = sys::status(STDERR_FILENO);
    return error_is.error == 0 && other.error == 0 && other.st.st_dev == error_is.st.st_dev &&
           other.st.st_ino == error_is.st.st_ino;
}

[[noreturn]] void finish_and_end(Channel& channel, Copier& copier) {
    const int stop = sys::stop_caught();
    // Where nothing else holds the channel, the last writer's close now ends the input.
    channel.hold = sys::Fd{};
    const Finish finish{sys::now_ms() + finish_bound_ms, quiet_ms};
    CopyResult result = copier.run(stop_signals(), &finish);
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
    // All the copy needs of the system, had now, so that a stop asks for nothing.
    PathLookout path{channel.fd.get()};
    Copier copier(channel.fd.get(), STDOUT_FILENO, path_lookout(path));
    if (int error = copier.error()) {
        sys::report("a pipe of its own", error);
        return 1;
    }

    // Standard error that is standard output's file (`>>log 2>&1`, the journal drop-in's socket)
    // would from now on put each line between the stream's bytes. A terminal is read, not kept.
    if (error_is(sys::status(STDOUT_FILENO)) && !sys::is_terminal(STDERR_FILENO)) sys::silence_reports();
    CopyResult result = copier.run(stop_signals());
    switch (result.end) {
    case CopyEnd::input_ended:
        return 0;
    case CopyEnd::stopped:
        finish_and_end(channel, copier);
    case CopyEnd::output_failed:
        // End as the failed write would have: by SIGPIPE, unless it is ignored or blocked.
        if (result.error == EPIPE) sys::raise_signal(SIGPIPE);
        sys::report(output_name, result.error);
        return 1;
    case CopyEnd::input_failed:
    case CopyEnd::refused:
        break;
    }
    sys::report(channel_path, result.error);
    return 1;
}
