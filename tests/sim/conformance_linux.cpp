// SPDX-License-Identifier: BSD-2-Clause
// The conformance cases on Linux itself, through src/sys.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "conformance.h"

void Conformance::SetUp() {
    char dir[] = "/tmp/pipedrain-conformance-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
}

void Conformance::TearDown() {
    // What the cases made there: a file and a named pipe at most.
    for (const char* name : {"file", "fifo"}) unlink(path(name).c_str());
    rmdir(dir_.c_str());
}

std::string Conformance::path(const char* name) const { return dir_ + "/" + name; }

void Conformance::make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }

void Conformance::make_file(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
}
