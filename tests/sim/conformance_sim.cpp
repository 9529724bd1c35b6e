// SPDX-License-Identifier: BSD-2-Clause
// The conformance cases on the simulated world, through tests/sim/sys_sim.cpp.
#include <memory>

#include "conformance.h"
#include "world.h"

namespace {
std::unique_ptr<sim::World> made;
}

void Conformance::SetUp() {
    made = std::make_unique<sim::World>();
    auto dir = made->make(sim::Kind::directory, 0700);
    dir->path = "/conformance";
    made->names.emplace_back(dir->path, dir);
    made->names.emplace_back("/dev/null", made->make(sim::Kind::null, 0666));
    made->fds.resize(3);  // standard input, output and error closed: nothing of the world's
    made->channel = made->make(sim::Kind::fifo);
    sim::world = made.get();
    dir_ = dir->path;
}

void Conformance::TearDown() {
    sim::world = nullptr;
    made.reset();
}

std::string Conformance::path(const char* name) const { return dir_ + "/" + name; }

void Conformance::make_fifo(const std::string& path) {
    auto fifo = made->make(sim::Kind::fifo);
    made->names.emplace_back(path, fifo);
}

void Conformance::make_file(const std::string& path) { made->names.emplace_back(path, made->make(sim::Kind::file)); }
