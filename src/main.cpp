// SPDX-License-Identifier: BSD-2-Clause
// pipedrain: copies every byte written into the channel's named pipe to standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "channel.h"
#include "copy.h"
#include "sys.h"

#ifndef PIPEDRAIN_CHANNEL
#define PIPEDRAIN_CHANNEL "/tmp/1_to_1_fifo"
#endif

namespace {

constexpr const char* channel_path = PIPEDRAIN_CHANNEL;
constexpr const char* output_name = "standard output";

}  // namespace

int main() {
    // A container's entry point is the first process of a PID namespace, which the kernel spares
    // every signal left at its default action: a runtime's stop would go unheard until its SIGKILL,
    // which may land between a write and its take. There each stop gets a handler that ends the
    // drain as the signal would elsewhere; the engine lets it run only where it lets stops in.
    if (getpid() == 1) sys::exit_on(stop_signals());

    if (int error = sys::check_writable(STDOUT_FILENO)) {
        sys::report(output_name, error);
        return 1;
    }

    Channel channel = open_channel(channel_path);
    if (!channel.fd.valid()) {
        sys::report(channel_path, channel.reason.c_str());
        return 1;
    }

    CopyResult result = copy_all(channel.fd.get(), STDOUT_FILENO, stop_signals());
    switch (result.end) {
    case CopyEnd::input_ended:
        return 0;
    case CopyEnd::output_failed:
        // End as the failed write would have: by SIGPIPE, unless it is ignored or blocked.
        if (result.error == EPIPE) raise(SIGPIPE);
        sys::report(output_name, result.error);
        return 1;
    case CopyEnd::input_failed:
    case CopyEnd::refused:
        break;
    }
    sys::report(channel_path, result.error);
    return 1;
}
