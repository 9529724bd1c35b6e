// SPDX-License-Identifier: BSD-2-Clause
// sys.h answered by the simulated world (world.h) in place of the system: linked instead of
// src/sys.cpp. Where src/sys.cpp adds a policy of its own to a call (an interrupted call tried
// again, a descriptor placed above standard error), this does the same, so that the drain meets
// here what it meets there; tests/sim/conformance_test.cpp holds the world's answers to Linux's.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys.h"
#include "world.h"

namespace sys {

namespace {

using sim::Answer;
using sim::Kind;
using sim::world;

// src/sys.cpp tries an interrupted call again, but for one that a stop cut short, and gives up an
// EINTR that no stop explains after interrupted_tries.
template <typename Call>
Result retry(Call call) {
    for (int unexplained = 0;;) {
        // Taken afresh for each try, so an EINTR goes out only when a stop was recorded during
        // that very try; the caller then sees the interruption instead of having the call quietly
        // begin again.
        const long before = world->stops_recorded;
        Result result = call();
        if (result.error != EINTR || world->stops_recorded != before) return result;
        // The count covers one call and is not reset between tries, so a fault that answers EINTR
        // from then on ends here instead of looping for good.
        if (++unexplained >= interrupted_tries) return result;
    }
}

// The fault the explorer gives this call, if it fails it.
int failed(const std::optional<sim::Fault>& fault) {
    // Zero stands for no failure, so callers can test and return it in one line. The partial, stop
    // and kill answers also give zero here.
    return fault && fault->answer == Answer::error ? fault->error : 0;
}
bool partial(const std::optional<sim::Fault>& fault) { return fault && fault->answer == Answer::partial; }
// Half is rounded down, so 5 becomes 2, but a count of 1 stays 1: cut to 0, a read that moved
// something would look like the end of input.
size_t cut(size_t count, const std::optional<sim::Fault>& fault) {
    return partial(fault) && count > 1 ? count / 2 : count;
}

std::shared_ptr<sim::Object> named(const std::string& path) {
    for (auto& [name, object] : world->names) {
        if (name == path) return object;
    }
    return nullptr;
}

// What `path` names, looked up in the directory open on `dir`; the errno otherwise. `full`: the
// path it stands for; `anew`: reached through /proc/self/fd.
std::shared_ptr<sim::Object> lookup(const char* path, int dir, int& error, std::string* full_path = nullptr,
                                    bool* anew = nullptr) {
    std::string full = path;
    if (path[0] != '/') {
        // Null here may mean the working directory or a descriptor that is not open; the test
        // below lets only the first go on.
        auto at = dir == AT_FDCWD ? nullptr : world->at(dir);
        if (dir != AT_FDCWD && (at == nullptr || at->object->kind != Kind::directory)) {
            // Something open that is not a directory gives ENOTDIR, a closed number EBADF.
            error = dir == AT_FDCWD || at != nullptr ? ENOTDIR : EBADF;
            return nullptr;
        }
        // A relative name becomes absolute before the search: "x" in the directory open on /tmp is
        // "/tmp/x", and under AT_FDCWD "/cwd/x", in the directory that working_directory() names.
        full = (at != nullptr ? at->object->path : std::string("/cwd")) + "/" + path;
    }
    if (full_path != nullptr) *full_path = full;
    if (anew != nullptr) *anew = false;
    constexpr std::string_view proc = "/proc/self/fd/";
    if (full.starts_with(proc)) {
        // What follows the prefix has to be a number, as the reopen functions below build it. A
        // closed descriptor and a /proc that is not mounted give the same ENOENT.
        auto description = world->proc_mounted ? world->at(std::stoi(full.substr(proc.size()))) : nullptr;
        if (description == nullptr) {
            error = ENOENT;
            return nullptr;
        }
        if (!description->object->reopenable) {
            error = EACCES;
            return nullptr;
        }
        if (anew != nullptr) *anew = true;
        // The object is handed back, not the description: open_once() makes a new description for
        // it, whose O_NONBLOCK leaves the one already open on `fd` as it was.
        return description->object;
    }
    auto object = named(full);
    if (object == nullptr) error = ENOENT;
    return object;
}

struct stat stat_of(const sim::Object& object) {
    struct stat st {};
    // One device for all objects, so a comparison of device and inode rests on the inode number
    // alone.
    st.st_dev = 1;
    st.st_ino = object.ino;
    st.st_uid = object.uid;
    st.st_nlink = 1;
    mode_t type = S_IFREG;
    switch (object.kind) {
    case Kind::fifo:
        type = S_IFIFO;
        break;
    case Kind::file:
        type = S_IFREG;
        break;
    case Kind::socket:
        type = S_IFSOCK;
        break;
    case Kind::terminal:
    case Kind::null:
        type = S_IFCHR;
        break;
    case Kind::directory:
        type = S_IFDIR;
        break;
    case Kind::inotify:
        // No file type at all, so S_ISREG, S_ISFIFO and the like are all false for it.
        type = 0;
        break;
    }
    st.st_mode = type | object.mode;
    st.st_size = static_cast<off_t>(object.kind == Kind::file ? object.data.size() : 0);
    return st;
}

// Without a writer the queue counts as ready even when empty: the read then returns at once with 0
// bytes, the end of input.
bool queue_ready_to_read(const sim::Object& object) { return object.queued() > 0 || object.writers == 0; }

bool has_room(const sim::Object& object, size_t count) { return object.writable(count) > 0; }

// A write into a pipe, a socket or a terminal.
// A wait for room that lasts until `until_us` ends with what was written, or EAGAIN.
Result write_queue(sim::Description& to, std::span<const std::byte> bytes, bool nonblocking, bool raises_sigpipe,
                   const std::optional<sim::Fault>& fault, const char* what, long until_us = sim::never) {
    sim::Object& object = *to.object;
    size_t written = 0;
    for (;;) {
        // Looked at on each pass, before the room: the reader may have left during the wait below,
        // and free room must not hide that.
        if (object.readers == 0) {
            if (object.kind == Kind::terminal) return {0, EIO};
            // The signal is raised even when part of the bytes went in; the result then still
            // reports that part, and EPIPE is kept for a write that moved nothing.
            if (raises_sigpipe) world->raise(SIGPIPE);
            return written != 0 ? Result{written, 0} : Result{0, EPIPE};
        }
        const size_t left = bytes.size() - written;
        if (has_room(object, left)) {
            // The cut is made here, on what fits, so callers hand over the whole span. With 4096
            // bytes and room for them, a partial answer puts 2048.
            const size_t count = cut(object.writable(left), fault);
            object.put(reinterpret_cast<const char*>(bytes.data()) + written, count);
            written += count;
            world->moved(count);
            // A nonblocking or partial write ends after its first piece. A blocking one goes round
            // until all is in: of 100000 bytes, if 65536 fit at first, the other 34464 wait for
            // the consumer.
            if (written == bytes.size() || nonblocking || partial(fault)) return {written, 0};
            continue;
        }
        if (nonblocking) return written != 0 ? Result{written, 0} : Result{0, EAGAIN};
        const bool ready = world->wait([&] { return object.readers == 0 || has_room(object, left); }, until_us, what);
        // Once something is written, the count is returned and the interruption or timeout is not:
        // an EINTR here would make retry() write the same bytes again from the start.
        if (!ready) return written != 0 ? Result{written, 0} : Result{0, world->interrupted ? EINTR : EAGAIN};
    }
}

// Above standard error, as src/sys.cpp places every descriptor the drain makes.
int fd_placed(std::shared_ptr<sim::Description> description) {
    // The number is the lowest the descriptor may take. With place_low, which run() sets from
    // PIPEDRAIN_SIM_PLACE_LOW, the search begins at 0, where the number of a closed standard
    // stream may be free.
    return world->add_fd(std::move(description), world->place_low ? 0 : 3);
}

}  // namespace

// The bodies of one try, which open() and lock_exclusive() pass to retry(). The world's call is
// made inside them, so each try is a call of its own in the log, and a fault can be aimed at the
// second as well as the first.
Opened open_once(const char* path, int flags, int dir);
int lock_once(int fd);

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a move onto itself would empty the slot in the table and then keep the
    // number of a closed descriptor.
    if (this != &other) {
        // Closing empties the slot and leaves the table's length alone, so other descriptors keep
        // their numbers. The description itself lives on while another holder shares it.
        if (fd_ >= 0 && world != nullptr && fd_ < static_cast<int>(world->fds.size())) world->fds[fd_] = nullptr;
        // The source is left with -1, so its destructor does not close the number a second time.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    // This also runs when Ended, Quiet or Runaway unwinds the drain, while the world is still set.
    // The two tests cover an Fd that outlives the run: run() clears the table first and sets
    // `world` to null last.
    if (fd_ >= 0 && world != nullptr && fd_ < static_cast<int>(world->fds.size())) world->fds[fd_] = nullptr;
}

Opened open(const char* path, int flags, int dir) {
    Opened opened;
    Result result = retry([&]() -> Result {
        opened = open_once(path, flags, dir);
        // retry() sees only a Result, so the error is passed through it while the descriptor
        // itself stays in `opened`, which each try overwrites.
        return {0, opened.error};
    });
    (void)result;
    return opened;
}

Opened open_once(const char* path, int flags, int dir) {
    {
        auto fault = world->call("open");
        if (int error = failed(fault)) return {Fd{}, error};
        int error = 0;
        std::string full;
        bool anew = false;
        auto object = lookup(path, dir, error, &full, &anew);
        if (object == nullptr) return {Fd{}, error};
        if ((flags & O_DIRECTORY) != 0 && object->kind != Kind::directory) return {Fd{}, ENOTDIR};
        // Returned before the tests for a reader and for permission, so a path descriptor can be
        // had even on a channel whose opening for writing is refused.
        if ((flags & O_PATH) != 0) return {Fd{fd_placed(std::make_shared<sim::Description>(object, O_PATH))}, 0};
        const int access = flags & O_ACCMODE;
        // Only a named pipe refuses a writer while it has no reader: an anonymous one opened anew
        // through /proc/self/fd does not (as Linux 7.3 answers).
        if (object->kind == Kind::fifo && !anew && access == O_WRONLY && (flags & O_NONBLOCK) != 0 &&
            object->readers == 0) {
            return {Fd{}, ENXIO};
        }
        // For another user's object only the last write bit counts: a channel of mode 0660 has
        // 0660 & 0002 = 0 and is refused, while 0666 passes. The group bits and the ACL play no
        // part.
        if (object->uid != sim::drain_uid && access != O_RDONLY && (object->mode & 0002) == 0) return {Fd{}, EACCES};
        // Flags that act only at the opening, such as O_NOCTTY, are dropped here, so file_flags()
        // reports the access mode, O_NONBLOCK and O_APPEND.
        auto description = std::make_shared<sim::Description>(object, flags & (O_ACCMODE | O_NONBLOCK | O_APPEND));
        return {Fd{fd_placed(std::move(description))}, 0};
    }
}

Status status(int fd, const char* name, bool /*follow*/) {
    Status result;
    // With a name, `fd` is just the directory to look in, so the call is logged with -1 and not
    // charged to that descriptor's side.
    auto fault = world->call("status", name == nullptr ? fd : -1);
    if (int error = failed(fault)) {
        result.error = error;
        return result;
    }
    std::shared_ptr<sim::Object> object;
    if (name == nullptr) {
        auto description = world->at(fd);
        if (description == nullptr) {
            result.error = EBADF;
            return result;
        }
        object = description->object;
    } else {
        object = lookup(name, fd, result.error);
        if (object == nullptr) return result;
    }
    result.st = stat_of(*object);
    return result;
}

Pipe make_pipe(int flags) {
    auto fault = world->call("pipe");
    if (int error = failed(fault)) return {Fd{}, Fd{}, error};
    // Both ends share this one object, but each gets a description of its own, so
    // set_nonblocking() on one end leaves the other as it is.
    auto object = world->make(Kind::fifo);
    const int nonblocking = flags & O_NONBLOCK;
    Fd read{fd_placed(std::make_shared<sim::Description>(object, O_RDONLY | nonblocking))};
    Fd write{fd_placed(std::make_shared<sim::Description>(object, O_WRONLY | nonblocking))};
    return {std::move(read), std::move(write), 0};
}

// The kernel's word of the path's changes: nothing in the simulated world changes a path, so only
// the timer makes it readable.
PathWatch watch_path(int fd, uint32_t /*events*/) {
    PathWatch watch;
    auto fault = world->call("inotify", fd);
    if (int error = failed(fault)) {
        watch.error = error;
        return watch;
    }
    if (world->at(fd) == nullptr) {
        watch.error = EBADF;
        return watch;
    }
    auto place = [] {
        return Fd{fd_placed(std::make_shared<sim::Description>(world->make(Kind::inotify), O_RDONLY | O_NONBLOCK))};
    };
    watch.changes = place();
    watch.channel = place();
    watch.mounts = place();
    watch.timer = place();
    // The timer is tied to the object behind `changes`, not to the one behind `timer`: poll_once()
    // compares with this object, so a poll has to include `changes` to be woken. A later watch
    // takes the timer over.
    world->timer = world->at(watch.changes.get())->object;
    return watch;
}

int set_timed_looks(const PathWatch& watch, int every_ms) {
    auto fault = world->call("timerfd", watch.timer.get());
    if (int error = failed(fault)) return error;
    world->timer_every_us = every_ms * 1000L;
    // Zero turns the looks off by moving the next one to never. Otherwise the first comes a whole
    // period from now: 250 ms set at 1000000 us is due at 1250000.
    world->timer_next_us = every_ms > 0 ? world->now_us + world->timer_every_us : sim::never;
    return 0;
}

void drain_changes(const PathWatch& watch) {
    (void)world->call("read", watch.changes.get());
    while (world->timer_next_us <= world->now_us) world->timer_next_us += world->timer_every_us;
}

int working_directory(std::span<char> name) {
    // The name takes 5 bytes with its terminating zero, so a smaller buffer gets ERANGE and is
    // left untouched.
    auto fault = world->call("getcwd");
    if (int error = failed(fault)) return error;
    if (name.size() < 5) return ERANGE;
    std::memcpy(name.data(), "/cwd", 5);
    return 0;
}

int file_flags(int fd) {
    auto fault = world->call("fcntl", fd);
    auto description = world->at(fd);
    if (failed(fault) != 0 || description == nullptr) return -1;
    // The flags are those of the description, so an O_NONBLOCK set through another descriptor that
    // shares it shows here too.
    return description->flags;
}

int descriptor_flags(int fd) {
    auto fault = world->call("fcntl", fd);
    if (failed(fault) != 0 || world->at(fd) == nullptr) return -1;
    // Every descriptor but the standard streams is one the drain made, close-on-exec.
    return fd > STDERR_FILENO ? FD_CLOEXEC : 0;
}

// Linux's default soft limit: the world itself sets none.
unsigned long descriptor_limit() { return 1024; }

int check_writable(int fd) {
    auto fault = world->call("fcntl", fd);
    if (int error = failed(fault)) return error;
    auto description = world->at(fd);
    if (description == nullptr) return EBADF;
    // The access mode is compared as a whole, because O_RDONLY is 0 and cannot be tested as a bit.
    // O_WRONLY and O_RDWR both pass.
    return (description->flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

int set_nonblocking(int fd) {
    auto fault = world->call("fcntl", fd);
    if (int error = failed(fault)) return error;
    auto description = world->at(fd);
    if (description == nullptr) return EBADF;
    // This changes the description, not the number, so all who share it turn nonblocking with it.
    // Where that must not happen, reopen_nonblocking() makes a separate description.
    description->flags |= O_NONBLOCK;
    return 0;
}

void grow_pipe(int fd, int size) {
    auto fault = world->call("fcntl", fd);
    auto description = world->at(fd);
    if (failed(fault) != 0 || description == nullptr || description->object->kind != Kind::fifo) return;
    auto& object = *description->object;
    // A pipe is never made smaller, and asking for too much is no error. From 65536, a request for
    // 1048576 under a pipe_max of 262144 gives 262144; under a pipe_max of 4096 it stays at 65536.
    object.capacity = std::max(object.capacity, std::min(static_cast<size_t>(size), world->pipe_max));
}

namespace {
// The questions below all pass through here, so each costs a logged call that a fault may answer.
// A failed call and a closed descriptor both give null, which the callers turn into "no".
std::shared_ptr<sim::Description> described(int fd) {
    auto fault = world->call("status", fd);
    return failed(fault) != 0 ? nullptr : world->at(fd);
}
bool of_kind(int fd, Kind kind) {
    auto description = described(fd);
    return description != nullptr && description->object->kind == kind;
}
}  // namespace

bool is_pipe(int fd) { return of_kind(fd, Kind::fifo); }
bool is_socket(int fd) { return of_kind(fd, Kind::socket); }
bool is_pipe_or_socket(int fd) {
    // Asked once for both kinds: is_pipe() followed by is_socket() would log two calls for a
    // socket and shift the numbers by which faults find later calls.
    auto description = described(fd);
    return description != nullptr &&
           (description->object->kind == Kind::fifo || description->object->kind == Kind::socket);
}
bool is_plain_file(int fd) {
    auto description = described(fd);
    // A file opened to append is left out, as splice() below refuses it with EINVAL.
    return description != nullptr && description->object->kind == Kind::file && (description->flags & O_APPEND) == 0;
}
bool is_character_device(int fd) {
    auto description = described(fd);
    return description != nullptr &&
           (description->object->kind == Kind::terminal || description->object->kind == Kind::null);
}
bool is_terminal(int fd) { return of_kind(fd, Kind::terminal); }

bool same_file(int a, int b) {
    auto first = described(a);
    auto second = described(b);
    // Objects are compared, not descriptions, so two separate openings of one file are the same
    // file. Two closed descriptors are not.
    return first != nullptr && second != nullptr && first->object == second->object;
}

Result attribute(const char* /*path*/, const char* /*name*/, std::span<std::byte> value) {
    auto fault = world->call("getxattr");
    if (int error = failed(fault)) return {0, error};
    // Without named users there is no ACL to report, which is ENODATA and not an empty value.
    if (world->acl_users == 0) return {0, ENODATA};
    // The kernel's form of an ACL: a version, then (tag, permissions, id) for each entry.
    std::string acl;
    // Takes the first `size` bytes of the word as they lie in memory; for the 2-byte fields these
    // are the low half on a little-endian machine, the byte order the kernel's form has.
    auto put = [&](uint32_t word, size_t size) { acl.append(reinterpret_cast<const char*>(&word), size); };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    };
    put(2, 4);
    entry(0x01, 6, 0);
    // Each named user adds 8 bytes to the 4 of the version and the 32 of the four fixed entries:
    // 44 bytes for one user, 52 for two. Their ids run 1000000, 1000001 and on.
    for (int i = 0; i < world->acl_users; ++i) entry(0x02, 6, 1000000 + i);
    entry(0x04, 6, 0);
    entry(0x10, 6, 0);
    entry(0x20, 0, 0);
    // An empty buffer gets ERANGE as well, not the size it would need, so the caller has to bring
    // enough room or try again with more.
    if (acl.size() > value.size()) return {0, ERANGE};
    std::memcpy(value.data(), acl.data(), acl.size());
    return {acl.size(), 0};
}

Fd reopen_terminal_nonblocking(int fd) {
    auto description = described(fd);
    if (description == nullptr || description->object->kind != Kind::terminal || description->object->pty_master) {
        return Fd{};
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // The error is dropped: a caller learns from an empty Fd that it has to go on with the
    // descriptor it was given, whose own flags are unchanged.
    return open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK).fd;
}

Fd reopen_nonblocking(int fd) {
    // What is no pipe goes on to the terminal's test, which asks for the status again; a file or a
    // socket comes out of it as an empty Fd.
    if (!is_pipe(fd)) return reopen_terminal_nonblocking(fd);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), O_WRONLY | O_NONBLOCK).fd;
}

int lock_exclusive(int fd) {
    return retry([&]() -> Result { return {0, lock_once(fd)}; }).error;
}

int lock_once(int fd) {
    {
        auto fault = world->call("flock", fd);
        if (int error = failed(fault)) return error;
        auto description = world->at(fd);
        if (description == nullptr) return EBADF;
        auto& object = *description->object;
        // The lock belongs to the description: taking it again through the same one succeeds,
        // while another opening of the same object is refused at once. retry() passes EWOULDBLOCK
        // on, so nobody waits here.
        if (object.lock_holder != nullptr && object.lock_holder != description.get()) return EWOULDBLOCK;
        object.lock_holder = description.get();
        return 0;
    }
}

Result read(int fd, std::span<std::byte> buffer) {
    return retry([&]() -> Result {
        auto fault = world->call("read", fd);
        if (int error = failed(fault)) return {0, error};
        auto description = world->at(fd);
        if (description == nullptr || !description->reads()) return {0, EBADF};
        auto& object = *description->object;
        std::string got;
        switch (object.kind) {
        case Kind::directory:
            return {0, EISDIR};
        case Kind::null:
            return {0, 0};
        case Kind::inotify:
            return {0, EAGAIN};
        case Kind::file:
            // The offset is held to the file's size because substr() throws beyond it; at the end
            // it gives an empty string, which is returned as 0 bytes.
            got = object.data.substr(std::min(description->offset, object.data.size()), cut(buffer.size(), fault));
            description->offset += got.size();
            break;
        case Kind::fifo:
        case Kind::socket:
        case Kind::terminal:
            if (!queue_ready_to_read(object)) {
                if ((description->flags & O_NONBLOCK) != 0) return {0, EAGAIN};
                // With no time limit, the wait fails only by an interruption; retry() then decides
                // whether the read begins again or the EINTR goes out.
                if (!world->wait([&] { return queue_ready_to_read(object); }, sim::never, "read")) return {0, EINTR};
            }
            // At the end of input nothing is queued and this takes 0 bytes. Otherwise a partial
            // answer leaves the rest in the queue: of 4096 queued, 2048 are read and 2048 stay for
            // the next read.
            got = object.take(cut(std::min(buffer.size(), object.queued()), fault));
            break;
        }
        std::memcpy(buffer.data(), got.data(), got.size());
        world->moved(got.size());
        return {got.size(), 0};
    });
}

Result write(int fd, std::span<const std::byte> bytes) {
    return retry([&]() -> Result {
        auto fault = world->call("write", fd);
        if (int error = failed(fault)) return {0, error};
        auto description = world->at(fd);
        if (description == nullptr || !description->writes()) return {0, EBADF};
        auto& object = *description->object;
        // Used for the null device and for files only. Queues are given the whole span, as
        // write_queue() does its own cut; cut here too, 4096 bytes would shrink to 1024 and not
        // 2048.
        const size_t count = cut(bytes.size(), fault);
        switch (object.kind) {
        case Kind::null:
            return {count, 0};
        case Kind::file:
            object.data.append(reinterpret_cast<const char*>(bytes.data()), count);
            world->moved(count);
            return {count, 0};
        case Kind::fifo:
        case Kind::socket:
        case Kind::terminal:
            return write_queue(*description, bytes, (description->flags & O_NONBLOCK) != 0, true, fault, "write");
        case Kind::directory:
        case Kind::inotify:
            return {0, EBADF};
        }
        return {0, EBADF};
    });
}

Result write_within(int fd, std::span<const std::byte> bytes, int wait_ms) {
    // Fixed before the tries, so an interrupted wait is not granted its whole time again: 500 ms
    // from 2000000 us end at 2500000, even if a try begins anew at 2300000.
    const long until = world->now_us + wait_ms * 1000L;
    return retry([&]() -> Result {
        auto fault = world->call("write", fd);
        if (int error = failed(fault)) return {0, error};
        auto description = world->at(fd);
        if (description == nullptr || !description->writes()) return {0, EBADF};
        auto& object = *description->object;
        if (!object.queue()) {
            const size_t count = cut(bytes.size(), fault);
            if (object.kind == Kind::file) object.data.append(reinterpret_cast<const char*>(bytes.data()), count);
            world->moved(count);
            return {count, 0};
        }
        // The limit matters only to a blocking descriptor; a nonblocking one with no room gives
        // EAGAIN without waiting.
        return write_queue(*description, bytes, (description->flags & O_NONBLOCK) != 0, true, fault, "write", until);
    });
}

Result send(int fd, std::span<const std::byte> bytes, int flags) {
    return retry([&]() -> Result {
        auto fault = world->call("send", fd);
        if (int error = failed(fault)) return {0, error};
        auto description = world->at(fd);
        if (description == nullptr) return {0, EBADF};
        if (description->object->kind != Kind::socket) return {0, ENOTSOCK};
        // MSG_DONTWAIT holds for this one call and leaves the description's flags alone, so a
        // socket shared with others stays blocking for them.
        const bool nonblocking = (flags & MSG_DONTWAIT) != 0 || (description->flags & O_NONBLOCK) != 0;
        // With MSG_NOSIGNAL a departed reader is told by EPIPE alone; without it SIGPIPE is raised
        // first.
        return write_queue(*description, bytes, nonblocking, (flags & MSG_NOSIGNAL) == 0, fault, "send");
    });
}

Result splice(int in, int out, size_t length, unsigned flags) {
    return retry([&]() -> Result {
        auto fault = world->call("splice", in);
        if (int error = failed(fault)) return {0, error};
        if (length == 0) return {0, 0};
        auto from = world->at(in);
        auto to = world->at(out);
        if (from == nullptr || to == nullptr || !from->reads() || !to->writes()) return {0, EBADF};
        auto& source = *from->object;
        auto& sink = *to->object;
        if (source.kind != Kind::fifo && sink.kind != Kind::fifo) return {0, EINVAL};
        if (source.kind != Kind::fifo) return {0, EINVAL};  // the drain splices only out of pipes
        if (sink.kind == Kind::terminal || sink.kind == Kind::directory || sink.kind == Kind::inotify) {
            return {0, EINVAL};
        }
        if (sink.kind == Kind::file && (to->flags & O_APPEND) != 0) return {0, EINVAL};
        const bool nonblocking = (flags & SPLICE_F_NONBLOCK) != 0;
        // The source is looked at before the sink: an empty source answers end of input or EAGAIN
        // even when the sink's reader has gone, which shows only once there are bytes to move.
        if (source.queued() == 0) {
            if (source.writers == 0) return {0, 0};
            if (nonblocking || (from->flags & O_NONBLOCK) != 0) return {0, EAGAIN};
            if (!world->wait([&] { return queue_ready_to_read(source); }, sim::never, "splice")) return {0, EINTR};
            // The wait also ends when the last writer closes; still empty, the source is then at
            // its end.
            if (source.queued() == 0) return {0, 0};
        }
        size_t count = std::min(length, source.queued());
        if (sink.queue()) {
            if (sink.readers == 0) {
                world->raise(SIGPIPE);
                return {0, EPIPE};
            }
            if (sink.movable(source, count) == 0) {
                if (nonblocking || (to->flags & O_NONBLOCK) != 0) return {0, EAGAIN};
                auto ready = [&] { return sink.readers == 0 || sink.movable(source, count) > 0; };
                if (!world->wait(ready, sim::never, "splice")) return {0, EINTR};
                if (sink.readers == 0) {
                    world->raise(SIGPIPE);
                    return {0, EPIPE};
                }
            }
            // Asked again after the wait, since the room that opened may hold less than `count`.
            count = sink.movable(source, count);
        }
        count = cut(count, fault);
        // Put before taken: the sink is filled from the head of the source's queue, and taking
        // first would drop the very bytes to be moved. For the null device they are simply taken
        // and dropped.
        if (sink.kind != Kind::null) sink.put_moved(source, count);
        source.take(count);
        world->moved(count);
        return {count, 0};
    });
}

Result tee(int in, int out, size_t length, unsigned flags) {
    return retry([&]() -> Result {
        auto fault = world->call("tee", in);
        if (int error = failed(fault)) return {0, error};
        if (length == 0) return {0, 0};
        auto from = world->at(in);
        auto to = world->at(out);
        if (from == nullptr || to == nullptr) return {0, EBADF};
        auto& source = *from->object;
        auto& sink = *to->object;
        if (source.kind != Kind::fifo || sink.kind != Kind::fifo) return {0, EINVAL};
        const bool nonblocking = (flags & SPLICE_F_NONBLOCK) != 0;
        if (source.queued() == 0) {
            if (source.writers == 0) return {0, 0};
            if (nonblocking) return {0, EAGAIN};
        }
        // Nothing is taken from the source, so a second tee gives the same bytes again until a
        // read or a splice takes them. This is what lets the drain write a peek while the channel
        // still holds it.
        const size_t count = cut(sink.movable(source, std::min(length, source.queued())), fault);
        // Unlike splice() this does not wait, whatever the flags: a sink without room gives
        // EAGAIN.
        if (count == 0) return {0, EAGAIN};
        sink.put_moved(source, count);
        world->moved(count);
        return {count, 0};
    });
}

// The mask as it was is saved before the held signals are added to it, so letting in and the
// destructor restore just that, including signals that were blocked before.
HeldSignals::HeldSignals(const sigset_t& signals) : held_(signals), idle_(world->mask) {
    sigorset(&world->mask, &world->mask, &held_);
}

HeldSignals::~HeldSignals() {
    world->mask = idle_;
    // Delivery is only marked as due: a destructor is noexcept, and an exception such as Ended
    // leaving it would end the whole test program.
    world->deliver_due = true;
}

void HeldSignals::let_in() const {
    world->mask = idle_;
    world->deliver();
}

void HeldSignals::hold() const { sigorset(&world->mask, &world->mask, &held_); }

void HeldSignals::let_in_pending() const {
    sigset_t arrived;
    sigandset(&arrived, &world->pending, &held_);
    // With none of the held signals pending the mask is not opened at all, so no other point of
    // delivery arises here.
    if (sigisemptyset(&arrived) != 0) return;
    // If a signal's delivery throws, hold() is skipped, and the destructor puts the earlier mask
    // back during the unwinding.
    let_in();
    hold();
}

IgnoredSignal::IgnoredSignal(int sig) : sig_(sig) {
    // The field serves as storage for the simulated disposition, not for real sigaction flags; the
    // destructor casts it back.
    before_.sa_flags = static_cast<int>(world->disposition[sig]);
    world->disposition[sig] = sim::Disposition::ignored;
    // Ignoring a signal also discards one that is already pending, so it does not strike once the
    // disposition is restored.
    sigdelset(&world->pending, sig);
}

IgnoredSignal::~IgnoredSignal() { world->disposition[sig_] = static_cast<sim::Disposition>(before_.sa_flags); }

void catch_stops(const sigset_t& signals) {
    for (int sig = 1; sig < NSIG; ++sig) {
        // A signal that was ignored at the start stays ignored, as under nohup; run() reports it
        // as stop_ignored, and check() then expects no stop to land.
        if (sigismember(&signals, sig) == 1 && world->disposition[sig] != sim::Disposition::ignored) {
            world->disposition[sig] = sim::Disposition::caught;
        }
    }
}

int stop_caught() { return world->caught; }

// Unwinds the whole drain to run(), which records the signal as the way it ended. Destructors on
// the way still run and close their descriptors.
void end_by(int sig) { throw sim::Ended{sig}; }

void raise_signal(int sig) { world->raise(sig); }

uid_t user_id() { return sim::drain_uid; }

long now_ms() {
    (void)world->call("clock");
    // Simulated time, cut to whole milliseconds: 1999 us give 1. An error that a fault gives the
    // clock has no effect.
    return world->now_us / 1000;
}

int poll_once(std::span<pollfd> fds, int timeout_ms, const sigset_t* mask);

int poll(std::span<pollfd> fds, int timeout_ms, const sigset_t* mask) {
    const long before = world->stops_recorded;
    const int error = retry([&]() -> Result { return {0, poll_once(fds, timeout_ms, mask)}; }).error;
    // A poll cut short by a stop is a success with no events, so the caller has to ask
    // stop_caught() to tell it from a timeout. An EINTR that no stop explains is returned as an
    // error.
    if (error == EINTR && world->stops_recorded != before) {
        // Cleared because the interrupted try returned before its final answer, and the entries
        // may hold events from an earlier look.
        for (pollfd& entry : fds) entry.revents = 0;
        return 0;
    }
    return error;
}

int poll_once(std::span<pollfd> fds, int timeout_ms, const sigset_t* mask) {
    // A poll of one descriptor is of that side: standard error's, say, before a line.
    auto fault = world->call("poll", fds.size() == 1 ? fds[0].fd : -1);
    if (int error = failed(fault)) return error;
    // The world's wait calls this as its condition, perhaps many times, so each call sets all
    // entries afresh and leaves nothing of an earlier look behind.
    auto answer = [&] {
        bool any = false;
        for (pollfd& entry : fds) {
            entry.revents = 0;
            // A negative descriptor is passed over with no events, which lets a caller switch an
            // entry off without rebuilding the list.
            if (entry.fd < 0) continue;
            auto description = world->at(entry.fd);
            if (description == nullptr) {
                // A closed descriptor counts as ready, so the poll returns at once instead of
                // waiting on it.
                entry.revents = POLLNVAL;
                any = true;
                continue;
            }
            const sim::Object& object = *description->object;
            short ready = 0;
            switch (object.kind) {
            case Kind::fifo:
            case Kind::socket:
            case Kind::terminal:
                if (description->reads()) {
                    if (object.queued() > 0) ready |= POLLIN;
                    if (object.writers == 0) ready |= POLLHUP;
                }
                if (description->writes()) {
                    if (object.has_free_buffer()) ready |= POLLOUT;
                    if (object.readers == 0) ready |= object.kind == Kind::fifo ? POLLERR : POLLHUP | POLLERR;
                }
                break;
            case Kind::file:
            case Kind::null:
                ready = POLLIN | POLLOUT;
                break;
            case Kind::inotify:
                // The watch's epoll descriptor: readable once its timer is due, until read.
                if (description->object == world->timer && world->timer_next_us <= world->now_us) ready |= POLLIN;
                break;
            case Kind::directory:
                break;
            }
            // Errors and hang-ups are reported whether asked for or not: an entry with events 0 on
            // a pipe that has room but no reader drops POLLOUT and still gets POLLERR, so it wakes
            // just for the reader's leaving.
            entry.revents = static_cast<short>(ready & (entry.events | POLLERR | POLLHUP | POLLNVAL));
            any = any || entry.revents != 0;
        }
        return any;
    };
    const sigset_t before = world->mask;
    // The caller's mask holds only for the wait, so a stop that is blocked elsewhere can arrive
    // here and leave no gap between looking for it and sleeping.
    if (mask != nullptr) world->mask = *mask;
    const long until = timeout_ms < 0 ? sim::never : world->now_us + timeout_ms * 1000L;
    // Puts the mask back on each way out, also when an exception such as Ended or Quiet passes
    // through the wait.
    struct Restore {
        const sigset_t& before;
        ~Restore() { world->mask = before; }
    } restore{before};
    // A false answer without an interruption is a timeout, which goes on below and returns 0 like
    // a success, with no events set.
    if (!world->wait(answer, until, "poll") && world->interrupted) return EINTR;
    // Asked once more so that the events returned are those of the moment the wait ended.
    answer();
    return 0;
}

}  // namespace sys
