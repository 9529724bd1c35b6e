// SPDX-License-Identifier: BSD-2-Clause
// pipedrain: copies every byte written into the channel's named pipe to standard output.

#include "drain.h"

#ifndef PIPEDRAIN_CHANNEL
#define PIPEDRAIN_CHANNEL "/tmp/1_to_1_fifo"
#endif
// The program's lines name the channel, twice where nothing stands there: with a path of up to 256
// chars, the longest of them (a refused channel's, some 660 chars besides) is said whole.
static_assert(sizeof PIPEDRAIN_CHANNEL - 1 <= 256, "the channel's path is longer than a line has room for");
// Where the service's socket unit, which makes the channel, stands once installed: by this build's
// `make install`, by a package, or by an administrator.
#ifndef PIPEDRAIN_SOCKET_UNITS
#define PIPEDRAIN_SOCKET_UNITS "/usr/lib/systemd/system/pipedrain.socket", "/etc/systemd/system/pipedrain.socket"
#endif

namespace {
constexpr const char* socket_units[] = {PIPEDRAIN_SOCKET_UNITS};
}

int main() { return drain({PIPEDRAIN_CHANNEL, socket_units}); }
