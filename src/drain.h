// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The whole run of the drain, from its first look at its standard descriptors to its exit status:
// main's body, apart from main so that the tests can run it over a simulated system.

#include <span>

struct DrainSetup {
    const char* channel;                        // the channel's path, compiled into each build
    std::span<const char* const> socket_units;  // where the service's socket unit may stand
};

// Drains the channel to standard output; returns the exit status, or ends by a stop's signal.
int drain(const DrainSetup& setup);
