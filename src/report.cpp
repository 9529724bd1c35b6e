// SPDX-License-Identifier: BSD-2-Clause
// The program's lines: built in place, and said on standard error without ever waiting on it, the
// one place a failure becomes a message. Every call it makes goes through the wrappers of sys.h.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "sys.h"

namespace sys {

// A pipe takes a line of up to PIPE_BUF bytes whole, never mixed with another writer's.
static_assert(Text::capacity <= PIPE_BUF);

char* put_decimal(char* at, unsigned long number) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count != 0) *at++ = digits[--count];
    return at;
}

Text& Text::add(std::string_view part) {
    size_t room = sizeof chars_ - 1 - size_;
    size_t taken = std::min(part.size(), room);
    std::copy_n(part.data(), taken, chars_ + size_);
    size_ += taken;
    return *this;
}

Text& Text::add(unsigned long number) {
    char digits[20];
    return add(std::string_view(digits, put_decimal(digits, number)));
}

const char* error_text(int error) {
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

namespace {

// How report() writes standard error without ever waiting on it.
enum class Saying {
    written,          // a regular file, which never fills, or a descriptor of our own, non-blocking
    sent,             // a socket, with a send that never waits
    written_if_room,  // a pipe or a device, once poll(2) says it has room
    unsaid,           // closed, or where a line would enter the stream the program copies
};

struct Reports {
    Saying how = Saying::written;
    Fd own;  // standard error's own non-blocking descriptor, where one could be had
    [[nodiscard]] int fd() const { return own.valid() ? own.get() : STDERR_FILENO; }
};
Reports reports;

}  // namespace

void ready_reports() {
    reports = Reports{};
    Status error_is = status(STDERR_FILENO);
    const mode_t type = error_is.st.st_mode & S_IFMT;
    const int flags = file_flags(STDERR_FILENO);
    if (error_is.error != 0 || flags < 0) {
        reports.how = Saying::unsaid;
    } else if (type == S_IFREG || (flags & O_NONBLOCK) != 0) {
        // A regular file is never opened anew: its offset and O_APPEND belong to the description.
        reports.how = Saying::written;
    } else if (type == S_IFSOCK) {
        reports.how = Saying::sent;
    } else {
        // A descriptor of our own, non-blocking, leaves the shared description as it is. Another
        // user's pipe or terminal may not be opened anew, nor a pseudo-terminal's master, nor any
        // other device, whose open may do more than give a descriptor (a serial line's).
        reports.own = reopen_nonblocking(STDERR_FILENO);
        reports.how = reports.own.valid() ? Saying::written : Saying::written_if_room;
    }
}

void silence_reports() { reports.how = Saying::unsaid; }

void report(const char* subject, int error) { report(subject, error_text(error)); }

namespace {

// What stands for the middle of a line too long to be said whole.
constexpr std::string_view cut_mark = "...";

// "pipedrain: <subject>: <reason>\n", whole where a Text holds it; otherwise its start and its end,
// where the advice is, around cut_mark, so that the line still ends with its newline.
class Line {
public:
    Line(const char* subject, const char* reason) : parts_{"pipedrain: ", subject, ": ", reason, "\n"} {
        size_t total = 0;
        for (std::string_view part : parts_) total += part.size();
        if (total <= sizeof chars_) {
            put(0, total);
            return;
        }
        const size_t kept = sizeof chars_ - cut_mark.size();
        put(0, kept / 2);
        std::copy(cut_mark.begin(), cut_mark.end(), chars_ + size_);
        size_ += cut_mark.size();
        put(total - (kept - kept / 2), total);
    }
    [[nodiscard]] std::span<const std::byte> bytes() const { return std::as_bytes(std::span(chars_, size_)); }

private:
    // Appends the bytes from `from` to `to` of the parts taken as one.
    void put(size_t from, size_t to) {
        size_t at = 0;
        for (std::string_view part : parts_) {
            const size_t begin = std::clamp(from, at, at + part.size());
            const size_t end = std::clamp(to, at, at + part.size());
            std::copy(part.data() + (begin - at), part.data() + (end - at), chars_ + size_);
            size_ += end - begin;
            at += part.size();
        }
    }

    std::string_view parts_[5];
    char chars_[Text::capacity];
    size_t size_ = 0;
};

}  // namespace

void report(const char* subject, const char* reason) {
    const Line line(subject, reason);
    const std::span bytes = line.bytes();
    switch (reports.how) {
    case Saying::unsaid:
        return;
    case Saying::sent:
        (void)send(reports.fd(), bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    case Saying::written_if_room: {
        // Room for a line, which a pipe takes whole: the write waits only should another writer
        // fill it in between. Nor is a pipe without a reader written.
        pollfd room{reports.fd(), POLLOUT, 0};
        if (poll(std::span(&room, 1), 0, nullptr) != 0 || room.revents != POLLOUT) return;
        break;
    }
    case Saying::written:
        break;
    }
    // A pipe whose reader has gone, also one that left after the poll above, fails the write with
    // EPIPE: its SIGPIPE would end the program by a signal that a service manager counts as a clean
    // end, in place of the failure's status. A departed reader of standard output still ends it by
    // SIGPIPE, which the program raises itself.
    const IgnoredSignal line_lost(SIGPIPE);
    // A regular file may take a line in part (a disk that fills, a signal): the rest follows, so
    // that a line is whole or ends where the file would take no more.
    for (std::span rest = bytes; !rest.empty();) {
        const Result wrote = write(reports.fd(), rest);
        if (!wrote.ok() || wrote.count == 0) return;
        rest = rest.subspan(wrote.count);
    }
}

}  // namespace sys
