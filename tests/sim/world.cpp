// SPDX-License-Identifier: BSD-2-Clause
#include "world.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {

// Moves bytes through simulated queues and steps everything around the drain on one simulated
// clock. call() charges a call's cost to that clock, lets due signals in, runs the peers and then
// picks the fault that answers. The header's wait() takes its next time from next_event_us() and
// then runs run_peers(), so both must agree on what is due, or the clock stalls or passes an event
// by. Exceptions end a run from inside these methods: Ended for a fatal signal, Runaway for a spin
// or an overlong run.
World* world = nullptr;

namespace {
constexpr size_t page = 4096;
}

bool Object::has_free_buffer() const {
    if (kind != Kind::fifo) return queued() < capacity;
    // A pipe is full by its count of buffers, not bytes: with a capacity of 65536, sixteen buffers
    // of one byte each fill it.
    return buffers.size() < capacity / page;
}

size_t Object::writable(size_t count) const {
    // The comparison comes before the subtraction because both are unsigned, and a queue past its
    // capacity would otherwise wrap to a huge room.
    if (kind != Kind::fifo) return std::min(count, capacity > queued() ? capacity - queued() : 0);
    const size_t chars = count & (page - 1);
    size_t took = 0;
    // Only the part beyond whole pages may join the last buffer. For 5000 bytes that is 904, which
    // fits behind 3000 but not behind 3500.
    if (chars != 0 && !buffers.empty() && buffers.back().mergeable && buffers.back().size + chars <= page) took = chars;
    const size_t free = capacity / page - buffers.size();
    took += std::min(count - took, free * page);
    // With no free buffer and 904 bytes merged, a write of 5000 takes 904, while one of 4000 that
    // cannot go in whole takes 0.
    return count <= pipe_buf && took < count ? 0 : took;
}

void Object::put(const char* bytes, size_t count) {
    data.append(bytes, count);
    if (kind != Kind::fifo) return;
    const size_t chars = count & (page - 1);
    // This must stay the same test as in writable(): if they differ, buffers may outnumber
    // capacity / page, and the free count there wraps round.
    if (chars != 0 && !buffers.empty() && buffers.back().mergeable && buffers.back().size + chars <= page) {
        buffers.back().size += chars;
        count -= chars;
    }
    for (; count != 0; count -= std::min(count, page)) buffers.push_back({std::min(count, page), true});
}

size_t Object::movable(const Object& from, size_t count) const {
    if (kind == Kind::socket || kind == Kind::terminal) return std::min({count, from.queued(), writable(count)});
    if (kind != Kind::fifo) return std::min(count, from.queued());
    size_t free = capacity / page - buffers.size();
    size_t moved = 0;
    // Each source buffer uses up a free one however little it holds, so with three free, ten
    // buffers of one byte yield only 3 bytes.
    for (size_t i = 0; i < from.buffers.size() && moved < count && free > 0; ++i, --free) {
        moved += std::min(from.buffers[i].size, count - moved);
    }
    return moved;
}

void Object::put_moved(const Object& from, size_t count) {
    // The source keeps its bytes and its head; a caller that means to consume them must also call
    // take() on it.
    data.append(from.data, from.head, count);
    if (kind != Kind::fifo) return;
    for (size_t i = 0; count != 0; ++i) {
        // The last buffer may be split: 4000 bytes out of two buffers of 3000 arrive as 3000 and
        // 1000.
        const size_t size = std::min(from.buffers[i].size, count);
        buffers.push_back({size, false});
        count -= size;
    }
}

std::string Object::take(size_t count) {
    count = std::min(count, queued());
    std::string taken = data.substr(head, count);
    head += count;
    // A buffer read only in part keeps its place, so a full pipe gains a free buffer only once the
    // front one is emptied. Other kinds have no buffers and skip this.
    for (size_t left = count; left != 0 && !buffers.empty();) {
        const size_t from_this = std::min(left, buffers.front().size);
        buffers.front().size -= from_this;
        left -= from_this;
        if (buffers.front().size == 0) buffers.pop_front();
    }
    // Keeps the queue from growing without bound while staying cheap to take from.
    if (head > 65536 && head * 2 > data.size()) {
        data.erase(0, head);
        head = 0;
    }
    return taken;
}

// Counts go by description, so descriptors sharing one count once, and O_RDWR counts as both
// reader and writer. The destructor works from the flags again, so the access mode must not change
// in between.
Description::Description(std::shared_ptr<Object> object_, int flags_) : object(std::move(object_)), flags(flags_) {
    if (reads()) ++object->readers;
    if (writes()) ++object->writers;
}

Description::~Description() {
    if (reads()) --object->readers;
    if (writes()) --object->writers;
    // The lock belongs to the description, so it lasts until the last reference to it goes, not
    // until one descriptor closes.
    if (object->lock_holder == this) object->lock_holder = nullptr;
}

bool Description::reads() const {
    return (flags & O_PATH) == 0 && ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR);
}

bool Description::writes() const {
    return (flags & O_PATH) == 0 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
}

World::World() {
    sigemptyset(&mask);
    sigemptyset(&pending);
}

World::~World() {
    // The descriptions go before the objects they count on.
    fds.clear();
    kept.clear();
}

std::shared_ptr<Object> World::make(Kind kind, mode_t mode) {
    auto object = std::make_shared<Object>();
    object->kind = kind;
    object->mode = mode;
    object->ino = next_ino++;
    return object;
}

// Gives the lowest free number from `lowest` up, as POSIX asks. Asking for 10 in a table of 3
// grows it to 11 and leaves the slots between empty.
int World::add_fd(std::shared_ptr<Description> description, int lowest) {
    int fd = lowest;
    while (fd < static_cast<int>(fds.size()) && fds[fd] != nullptr) ++fd;
    if (fd >= static_cast<int>(fds.size())) fds.resize(fd + 1);
    fds[fd] = std::move(description);
    return fd;
}

std::shared_ptr<Description> World::at(int fd) const {
    if (fd < 0 || fd >= static_cast<int>(fds.size())) return nullptr;
    return fds[fd];
}

// Compares objects, not descriptors, so a file opened anew keeps its side. Where output and errors
// are one object, the answer is "output".
const char* World::side(int fd) const {
    auto description = at(fd);
    if (description == nullptr) return "";
    if (description->object == channel) return "channel";
    if (description->object == output) return "output";
    if (description->object == errors) return "errors";
    return "own";
}

bool World::stops_held() const {
    constexpr std::array stops{SIGINT, SIGTERM, SIGHUP};
    return std::any_of(stops.begin(), stops.end(), [&](int sig) {
        return sigismember(&mask, sig) == 1 && disposition[sig] != Disposition::ignored;
    });
}

void World::moved(size_t bytes) {
    // An empty move must not count as progress, or a loop of calls that move nothing would escape
    // the spin check.
    if (bytes == 0) return;
    progress_us = now_us;
    moved_in_second += bytes;
}

std::optional<Fault> World::call(const char* kind, int fd) {
    now_us += call_cost_us;
    // This may throw Ended, in which case the call is neither counted nor logged.
    if (deliver_due) {
        deliver_due = false;
        deliver();
    }
    run_peers();
    const long index = calls++;
    const char* on = side(fd);
    // The log keeps the pointer, not a copy, so `kind` must outlive it, as a string literal does.
    log.push_back({kind, on});
    // Nothing moved for a simulated second while calls went on: a spin, not a wait.
    if (now_us - second_began_us >= 1000000) {
        second_began_us = now_us;
        calls_in_second = 0;
        moved_in_second = 0;
    }
    if (++calls_in_second > 5000 && moved_in_second == 0) {
        throw Runaway{std::string("a spin: 5000 calls within a simulated second while nothing moved, the last ") +
                      kind};
    }
    if (calls > 2000000 || now_us > 3600L * 1000000) throw Runaway{"a run past any scenario's length"};
    // Standard input, output and error stay what the drain was given: closed, none of its own.
    for (size_t fd = 0; fd < standard.size(); ++fd) {
        if (at(static_cast<int>(fd)) != standard[fd] && standard[fd] == nullptr) {
            violations.push_back("descriptor " + std::to_string(fd) + ", closed at the start, is the drain's own");
            // Filling the slot makes the violation appear once instead of at every later call.
            standard[fd] = at(static_cast<int>(fd));
        }
    }
    std::optional<Fault> answer;
    for (const Fault& fault : faults) {
        const bool now = fault.call == index;
        // A lasting error on call 7, a "write" to "output", also fails later writes to output, but
        // not reads or writes elsewhere.
        const bool later = fault.from_then_on && fault.call < index && fault.answer == Answer::error &&
                           std::strcmp(log[fault.call].kind, kind) == 0 && std::strcmp(log[fault.call].side, on) == 0;
        if (!now && !later) continue;
        if (fault.answer == Answer::kill) throw Ended{SIGKILL};
        if (fault.answer == Answer::stop) {
            // The loop goes on after a stop, so another fault can still answer this call; among
            // several answers the last one wins.
            raise(stop_signal);
            continue;
        }
        answer = fault;
    }
    return answer;
}

// The first arrival is noted even if the signal is ignored; otherwise run_peers() would raise it
// again each time. Blocked signals stay pending in a set, so two of the same kind are delivered as
// one.
void World::raise(int sig) {
    if (sig == stop_signal && stop_arrived_us < 0) stop_arrived_us = now_us;
    if (disposition[sig] == Disposition::ignored) return;
    sigaddset(&pending, sig);
    deliver();
}

void World::deliver() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&pending, sig) != 1 || sigismember(&mask, sig) == 1) continue;
        sigdelset(&pending, sig);
        switch (disposition[sig]) {
        case Disposition::ignored:
            break;
        case Disposition::caught:
            caught = sig;
            ++stops_recorded;
            // wait() clears this at its start and returns false once it is set, as a call cut
            // short by a handler.
            interrupted = true;
            break;
        case Disposition::default_action:
            // Every signal the drain meets (stops, SIGPIPE, SIGXFSZ) ends a process by default.
            throw Ended{sig};
        }
    }
}

long World::next_event_us() const {
    long next = never;
    if (writer.written < writer.input.size()) {
        // A writer blocked on a full channel writes again once the drain takes from it.
        if (channel->has_free_buffer()) next = std::min(next, std::max(writer.next_us, now_us));
    } else if (!writer.holder && !kept.empty()) {
        next = std::min(next, std::max(writer.next_us, now_us));  // the last writer closes
    }
    if (output != nullptr && output->queue() && !consumer.gone) {
        if (consumer.gone_at_us < never) next = std::min(next, std::max(consumer.gone_at_us, now_us));
        if (output->queued() > 0) {
            long at = std::max(consumer.next_us, now_us);
            // A read due inside the stall moves to its end: with a stall from 1000 to 5000, one
            // due at 1200 happens at 5000.
            if (at >= consumer.stall_from_us && at < consumer.stall_until_us) at = consumer.stall_until_us;
            next = std::min(next, at);
        }
    }
    if (stop_arrived_us < 0) next = std::min(next, stop_at_us);
    return next;
}

void World::run_peers() {
    Writer& w = writer;
    // One writer after another: the first closes, and the next opens a while later.
    if (!w.holder && !w.next_opened && w.written >= w.first_share && w.written < w.input.size()) {
        // The first pass closes the writer and starts the gap; later passes find `kept` empty and
        // leave the gap's end alone. With no gap, both steps happen in one pass.
        if (!kept.empty()) {
            kept.clear();
            w.next_us = now_us + w.gap_us;
        }
        if (now_us >= w.next_us) {
            kept.push_back(std::make_shared<Description>(channel, O_WRONLY));
            w.next_opened = true;
        }
    }
    const size_t share = w.holder || w.next_opened ? w.input.size() : std::min(w.first_share, w.input.size());
    while (!kept.empty() && w.written < share && w.next_us <= now_us &&
           channel->writable(std::min(w.chunk, share - w.written)) > 0) {
        const size_t count = channel->writable(std::min(w.chunk, share - w.written));
        channel->put(w.input.data() + w.written, count);
        w.written += count;
        // A late writer does not make up for all lost time: due at 1000, run at 5000 with 1000
        // between chunks, it writes two chunks, not five.
        w.next_us = std::max(w.next_us + w.every_us, now_us);
    }
    if (w.written == w.input.size() && !w.holder && !kept.empty() && w.next_us <= now_us) kept.clear();

    Consumer& c = consumer;
    if (output != nullptr && output->queue() && !c.gone) {
        if (now_us >= c.gone_at_us) {
            c.gone = true;
            // The consumer has no description here, so its reader count is dropped by hand, once,
            // guarded by `gone`.
            --output->readers;
        } else {
            while (output->queued() > 0 && c.next_us <= now_us &&
                   !(now_us >= c.stall_from_us && now_us < c.stall_until_us)) {
                consumed += output->take(c.chunk);
                c.next_us = now_us + c.every_us;
            }
        }
    }
    // Standard error's reader, where it has one, reads every line at once.
    if (errors != nullptr && errors->queue() && errors->readers > 0) said += errors->take(errors->queued());

    // Comes last because raise() may throw Ended, and the peers' due events should have happened
    // by then.
    if (stop_arrived_us < 0 && now_us >= stop_at_us) raise(stop_signal);
}

}  // namespace sim
