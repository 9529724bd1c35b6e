// SPDX-License-Identifier: BSD-2-Clause
// The built drain writing into a plain file on a slow disk: an ext4 image, loop-mounted in the
// test's own directory and mount namespace, whose writes a cgroup of the test's own throttles to
// 64 KiB/s. No writer of the channel waits on the disk, and a stop ends the drain within its bound
// plus the one piece it is writing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using namespace harness;

constexpr long disk_bytes_per_second = 64 << 10;
// What the drain writes at once into a file: the one write a stop may have to wait for, 2 s here.
constexpr long piece = 128 << 10;
constexpr auto piece_time = std::chrono::milliseconds(1000 * piece / disk_bytes_per_second);
// The drain's own bound for the finish after a stop, and a margin for a loaded machine.
constexpr auto finish_bound = 500ms;
constexpr auto margin = 1000ms;
// The throttle keeps to its rate over seconds, not write by write: one piece may take up to twice
// its share (under an emulator and load, 112 KiB once took 3.8 s, where the piece before it had
// taken 2.3 s).
constexpr auto one_write = 2 * piece_time;
// How long a call may take that does not wait: a non-blocking open or write of the channel.
constexpr auto at_once = 200ms;

std::string file_content(const std::string& path) {
    Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    return fd.valid() ? read_up_to(fd.get(), SIZE_MAX, 0ms) : "";
}

bool write_file(const std::string& path, const std::string& text) {
    Fd fd{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    return fd.valid() && write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
}

// Runs `command` with its output into `log`: "" where it succeeded, otherwise what it said last.
std::string run(const std::string& command, const std::string& log) {
    int status = std::system((command + " > '" + log + "' 2>&1").c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::string said = file_content(log);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    said.erase(0, said.rfind('\n') + 1);
    return command.substr(0, command.find(' ')) +
           (WEXITSTATUS(status) == 127 ? " is not installed" : " failed: " + said);
}

// Where this machine's cgroups can throttle a block device's writes: cgroup v1's blkio controller,
// or cgroup v2's io controller where the root hands it to its children.
struct Controller {
    std::string dir;  // "": neither is there
    bool v2 = false;
};

Controller throttling_controller() {
    std::ifstream mounts("/proc/self/mounts");
    Controller v2;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device;
        std::string dir;
        std::string type;
        std::string options;
        fields >> device >> dir >> type >> options;
        if (type == "cgroup" && ("," + options + ",").find(",blkio,") != std::string::npos) return {dir, false};
        if (type == "cgroup2" && v2.dir.empty()) {
            std::string handed = " " + file_content(dir + "/cgroup.subtree_control");
            if (handed.find(" io") != std::string::npos) v2 = {dir, true};
        }
    }
    return v2;
}

// An ext4 file system of 64 MiB in an image in the sandbox, mounted at `dir` in a mount namespace of
// the test's own, so that it goes, and its loop device with it, however the test ends; and a cgroup
// of the test's own that throttles writes to it. `skipped`: why there is none here.
class ThrottledDisk {
public:
    explicit ThrottledDisk(const Sandbox& sandbox) : dir(sandbox.path("disk")) {
        if (geteuid() != 0) {
            skipped = "not root, which a file system and a cgroup of the test's own need";
            return;
        }
        controller_ = throttling_controller();
        if (controller_.dir.empty()) {
            skipped = "no cgroup controller throttles writes here: neither cgroup v1's blkio nor v2's io";
            return;
        }
        skipped = own_mount_namespace();
        if (!skipped.empty()) return;
        const std::string image = sandbox.path("disk.img");
        Fd file{open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (!file.valid() || ftruncate(file.get(), 64 << 20) != 0 || mkdir(dir.c_str(), 0700) != 0) {
            skipped = std::string("image: ") + strerror(errno);
            return;
        }
        skipped = run("mkfs.ext4 -q -F '" + image + "'", sandbox.path("mkfs.log"));
        if (skipped.empty()) skipped = run("mount -o loop '" + image + "' '" + dir + "'", sandbox.path("mount.log"));
        if (!skipped.empty()) return;
        mounted_ = true;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) {
            skipped = std::string("the mount: ") + strerror(errno);
            return;
        }
        device_ = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        cgroup_ = controller_.dir + "/pipedrain-test." + std::to_string(getpid());
        if (mkdir(cgroup_.c_str(), 0755) != 0) {
            skipped = "no cgroup of its own under " + controller_.dir + ": " + strerror(errno);
            cgroup_.clear();
            return;
        }
        if (!throttle(std::to_string(disk_bytes_per_second))) {
            skipped = "the throttle of " + cgroup_ + ": " + strerror(errno);
        }
    }
    ~ThrottledDisk() {
        if (!cgroup_.empty()) {
            lift();
            // Its processes, the drain and its writer, are gone by now; a moment for the kernel to
            // let go of them.
            for (auto deadline = Clock::now() + patience; rmdir(cgroup_.c_str()) != 0 && errno == EBUSY;) {
                if (Clock::now() > deadline) break;
                std::this_thread::sleep_for(10ms);
            }
        }
        if (mounted_) umount2(dir.c_str(), MNT_DETACH);
    }
    ThrottledDisk(const ThrottledDisk&) = delete;
    ThrottledDisk& operator=(const ThrottledDisk&) = delete;

    // Puts the process `pid` under the throttle, with all its threads.
    [[nodiscard]] bool confine(pid_t pid) const { return write_file(cgroup_ + "/cgroup.procs", std::to_string(pid)); }
    // The disk at full speed again: a drain or a writer held by it goes on at once.
    void lift() const { (void)throttle(controller_.v2 ? "max" : "0"); }

    const std::string dir;
    std::string skipped;

private:
    [[nodiscard]] bool throttle(const std::string& bytes_per_second) const {
        if (controller_.v2) return write_file(cgroup_ + "/io.max", device_ + " wbps=" + bytes_per_second);
        return write_file(cgroup_ + "/blkio.throttle.write_bps_device", device_ + " " + bytes_per_second);
    }

    Controller controller_;
    bool mounted_ = false;
    std::string device_;  // the loop device, major:minor
    std::string cgroup_;
};

// What a writer of the channel that never waits saw: how long its opens and its slowest write took,
// and how many bytes the channel took from it.
struct WriterReport {
    long slowest_open_us = 0;  // with the close of the descriptor before
    long slowest_write_us = 0;
    size_t written = 0;
    int opens = 0;
    int writes = 0;
    int error = 0;
};

long since_us(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// A writer of the channel, in a process of its own, that never waits in a call: it opens the channel
// O_NONBLOCK and writes `bytes` into it as fast as the channel takes them, waiting for room in
// poll(2), until the test closes `stop`. Given no bytes, it opens the channel and closes it again
// every 50 ms instead, as writers come and go. It times each open (with the close before it) and
// each write, and reports them through `report` as it ends.
pid_t start_writer(const std::string& channel, const std::string& bytes, int stop_fd, int report_fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Holds nothing but its own ends of the two pipes: another's end would keep one open.
    constexpr int stop = 3;
    constexpr int report = 4;
    if (dup2(stop_fd, stop) < 0 || dup2(report_fd, report) < 0 || close_range(report + 1, ~0U, 0) < 0) _exit(1);
    WriterReport said;
    pollfd stopped{stop, POLLIN, 0};
    int fd = -1;
    do {
        // The close of the last descriptor too, which wakes the channel's reader.
        const auto at = Clock::now();
        close(fd);
        fd = open(channel.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        said.slowest_open_us = std::max(said.slowest_open_us, since_us(at));
        ++said.opens;
    } while (fd >= 0 && bytes.empty() && poll(&stopped, 1, 50) == 0);
    if (fd < 0) said.error = errno;
    while (fd >= 0 && said.written < bytes.size() && poll(&stopped, 1, 0) == 0) {
        const auto at = Clock::now();
        ssize_t n = write(fd, bytes.data() + said.written, std::min<size_t>(16384, bytes.size() - said.written));
        said.slowest_write_us = std::max(said.slowest_write_us, since_us(at));
        ++said.writes;
        if (n > 0) {
            said.written += n;
        } else if (errno == EAGAIN) {
            pollfd room[] = {{fd, POLLOUT, 0}, stopped};
            poll(room, 2, 20);
        } else {
            said.error = errno;
            break;
        }
    }
    _exit(write(report, &said, sizeof said) == sizeof said ? 0 : 1);
}

struct OutputCase {
    const char* name;
    int flags;  // how the test opens the file that is the drain's standard output
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// The drain copies into a file that each write must reach the disk before it returns (O_DSYNC or
// O_SYNC), on a disk throttled to 64 KiB/s, while a writer that never waits keeps the channel full
// and another opens it and closes it again, over and over. Their opens and writes come back at
// once, with EAGAIN or having written: the drain never holds the channel while it writes. A stop
// that comes as the drain begins a piece ends it within the bound of its finish plus that one write
// (2 s here, which the throttle may stretch to 4 s) and a margin: the drain never writes more than a
// piece at once. Every byte the writer wrote is then in the file or still in the channel, once.
class SlowDisk : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SlowDisk, HoldsUpNoWriterAndAStopEndsWithinItsBound) {
    const OutputCase& c = GetParam();
    Sandbox sandbox;
    ThrottledDisk disk(sandbox);
    if (!disk.skipped.empty()) GTEST_SKIP() << disk.skipped;
    const std::string before = (c.flags & O_APPEND) != 0 ? "already there\n" : "";
    const std::string out = disk.dir + "/out";
    Fd file{open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | c.flags, 0600)};
    ASSERT_TRUE(file.valid()) << strerror(errno);
    write_all(file.get(), before);
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();  // keeps what the drain leaves
    Drain drain(sandbox, {.stdout_fd = file.get()});
    // Confined before the first byte comes: the drain writes nothing until then.
    ASSERT_TRUE(disk.confine(drain.pid())) << strerror(errno);
    file = Fd{};

    const std::string bytes = pattern(size_t{8} << 20);
    Pipe stop = make_pipe();
    Pipe writer_report = make_pipe();
    Pipe opener_report = make_pipe();
    const pid_t writer = start_writer(sandbox.channel(), bytes, stop.read.get(), writer_report.write.get());
    const pid_t opener = start_writer(sandbox.channel(), "", stop.read.get(), opener_report.write.get());
    writer_report.write = Fd{};
    opener_report.write = Fd{};
    OnExit cleanup([&] {
        // Whatever the disk holds up goes on at once, so that the drain and the writers end.
        disk.lift();
        drain.ended_within(0ms);
        for (pid_t pid : {writer, opener}) {
            kill(pid, SIGKILL);
            reap(pid);
        }
    });
    // The file grows as a write begins, which then waits for the disk: the size tells when the
    // drain begins each piece.
    auto file_size = [&] {
        struct stat st {};
        return stat(out.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    };
    auto until_it_grows = [&](size_t from, std::chrono::milliseconds wait) {
        for (auto deadline = Clock::now() + wait; file_size() == from;) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    ASSERT_TRUE(until_it_grows(before.size(), patience)) << "the drain wrote nothing into the file";
    std::this_thread::sleep_for(1500ms);  // at work all along, the channel full
    // The stop comes as a piece begins, where the drain has the longest to go: the whole piece, and
    // the bound of its finish, in which it may begin no other piece that would end past it. A drain
    // that writes more than a piece at once is stopped wherever it is.
    const size_t piece_began_at = file_size();
    (void)until_it_grows(piece_began_at, 2 * piece_time);

    const auto bound = finish_bound + one_write + margin;
    const auto stopped_at = Clock::now();
    drain.signal(SIGTERM);
    const int status = drain.wait(bound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at);
    EXPECT_EQ(describe(status), killed(SIGTERM))
        << "after " << took.count() << " ms, where the bound is " << bound.count() << " ms";
    if (status == -1) disk.lift();
    EXPECT_EQ(describe(drain.ended_within(patience)), killed(SIGTERM));

    // What each writer saw, once told to stop: at once, unless it is held in a call.
    stop.write = Fd{};
    auto report = [&](const Fd& from, pid_t pid, const char* who) {
        WriterReport said;
        std::string got = read_up_to(from.get(), sizeof said, 2 * at_once);
        EXPECT_EQ(got.size(), sizeof said) << "the " << who << " was held in a call that should not wait";
        if (got.size() != sizeof said) {
            disk.lift();
            got = read_up_to(from.get(), sizeof said);
        }
        if (got.size() == sizeof said) memcpy(&said, got.data(), sizeof said);
        EXPECT_EQ(describe(reap(pid, patience)), exited(0)) << who;
        EXPECT_EQ(said.error, 0) << who << ": " << strerror(said.error);
        EXPECT_LE(said.slowest_open_us, std::chrono::microseconds(at_once).count())
            << who << ", the slowest of " << said.opens << " opens";
        EXPECT_LE(said.slowest_write_us, std::chrono::microseconds(at_once).count())
            << who << ", the slowest of " << said.writes << " writes";
        return said;
    };
    const WriterReport said = report(writer_report.read, writer, "writer");
    report(opener_report.read, opener, "opener");
    cleanup.dismiss();

    std::string delivered = file_content(out);
    ASSERT_EQ(delivered.substr(0, before.size()), before);
    delivered.erase(0, before.size());
    fcntl(holder.get(), F_SETFL, O_NONBLOCK);
    const std::string left = read_up_to(holder.get(), SIZE_MAX, 0ms);
    // Where the stop came late, the disk was sped up to end it.
    if (status != -1) {
        EXPECT_LT(delivered.size(), said.written) << "nothing was left in the channel: the disk was not slow";
    }
    EXPECT_EQ(delivered.size() + left.size(), said.written)
        << "delivered " << delivered.size() << ", left " << left.size();
    EXPECT_TRUE(delivered + left == bytes.substr(0, said.written))
        << "delivered " << delivered.size() << ", left " << left.size();
}

INSTANTIATE_TEST_SUITE_P(Files, SlowDisk,
                         ::testing::Values(OutputCase{"dsync", O_TRUNC | O_DSYNC}, OutputCase{"sync", O_TRUNC | O_SYNC},
                                           OutputCase{"dsync_append", O_APPEND | O_DSYNC},
                                           OutputCase{"sync_append", O_APPEND | O_SYNC}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
