// SPDX-License-Identifier: BSD-2-Clause
#include "channel.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <string_view>

namespace {

Channel refused(const sys::Text& reason) {
    Channel channel;
    channel.reason = reason;
    return channel;
}

Channel accepted(sys::Fd hold) {
    Channel channel;
    channel.hold = std::move(hold);
    return channel;
}

Channel failed(int error) {
    Channel channel = refused(sys::Text().add(sys::error_text(error)));
    channel.error = error;
    return channel;
}

// The name of `uid` in the line "name:password:uid:..." of /etc/passwd, or nothing.
std::string_view name_in(std::string_view line, std::string_view uid) {
    size_t name_end = line.find(':');
    size_t uid_at = name_end == std::string_view::npos ? name_end : line.find(':', name_end + 1);
    if (uid_at == std::string_view::npos) return {};
    // Cut by hand: substr's bounds check would throw, and bring in libstdc++ for it.
    std::string_view rest(line.data() + uid_at + 1, line.size() - uid_at - 1);
    rest = std::string_view(rest.data(), std::min(rest.find(':'), rest.size()));
    return rest == uid ? std::string_view(line.data(), name_end) : std::string_view{};
}

// The name of the user `uid`, from /etc/passwd read as a file: the static program has no name
// services to ask. "uid N" where it finds none.
sys::Text user_name(uid_t uid) {
    if (uid == 0) return sys::Text().add("root");
    sys::Text digits;
    digits.add(uid);
    sys::Text unnamed;
    unnamed.add("uid ").add(digits.c_str());
    sys::Opened passwd = sys::open("/etc/passwd", O_RDONLY);
    if (!passwd.fd.valid()) return unnamed;
    std::array<char, 4096> chunk;
    size_t held = 0;
    bool skipping = false;  // the rest of a line longer than the chunk, which names nobody here
    for (;;) {
        auto room = std::as_writable_bytes(std::span(chunk)).subspan(held);
        sys::Result got = sys::read(passwd.fd.get(), room);
        if (!got.ok() || got.count == 0) return unnamed;
        std::string_view lines(chunk.data(), held + got.count);
        for (size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
            std::string_view name =
                skipping ? std::string_view{} : name_in(std::string_view(lines.data(), end), digits.c_str());
            skipping = false;
            if (!name.empty()) return sys::Text().add(name);
        }
        skipping = skipping || lines.size() == chunk.size();
        held = skipping ? 0 : lines.size();
        std::memmove(chunk.data(), lines.data(), held);
    }
}

// Why the open of `name` in `dir` was denied: whose the channel is and its mode, so that the user
// knows whom to ask or what to change.
Channel denied(int dir, const char* name) {
    Channel channel = failed(EACCES);
    sys::Status what = sys::status(dir, name, true);
    if (what.error != 0) return channel;
    char mode[] = "0000";
    for (unsigned bits = what.st.st_mode & 07777, at = 4; at-- > 0; bits >>= 3)
        mode[at] = static_cast<char>('0' + (bits & 7));
    channel.reason.add(" (owned by ").add(user_name(what.st.st_uid).c_str()).add(", mode ").add(mode).add(")");
    return channel;
}

bool trusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

// Whether `name` in `dir` is a socket, which no open(2) opens (ENXIO, "No such device or address").
bool socket_at(int dir, const char* name) {
    sys::Opened path = sys::open(name, O_PATH, dir);
    return path.fd.valid() && sys::is_socket(path.fd.get());
}

// Opens `name` in `dir`. Where the directory is sticky and any user may write it, this applies
// the kernel's rules for such directories, on what was actually opened: the sticky bit keeps
// anyone but a name's owner, the directory's owner and root from replacing the name.
Channel checked_open(int dir, const char* name) {
    sys::Status where = sys::status(dir);
    if (where.error != 0) return failed(where.error);
    const bool shared = (where.st.st_mode & S_ISVTX) != 0 && (where.st.st_mode & S_IWOTH) != 0;

    sys::Opened opened = sys::open(name, shared ? O_RDWR | O_NOFOLLOW : O_RDWR, dir);
    if (shared && opened.error == ELOOP) {
        sys::Status link = sys::status(dir, name);
        if (link.error != 0) return failed(link.error);
        if (!S_ISLNK(link.st.st_mode)) return refused(sys::Text().add("replaced while it was being opened"));
        if (!trusted(link.st.st_uid) && link.st.st_uid != where.st.st_uid) {
            return refused(sys::Text()
                               .add("a symbolic link owned by uid ")
                               .add(link.st.st_uid)
                               .add(", not by root, the running user or the directory's owner"));
        }
        opened = sys::open(name, O_RDWR, dir);
    }
    if (opened.error == ENXIO && socket_at(dir, name)) return refused(sys::Text().add("is a socket, not a named pipe"));
    if (opened.error == EACCES) return denied(dir, name);
    if (!opened.fd.valid()) return failed(opened.error);
    if (!shared) return accepted(std::move(opened.fd));

    sys::Status what = sys::status(opened.fd.get());
    if (what.error != 0) return failed(what.error);
    if (!trusted(what.st.st_uid)) {
        return refused(sys::Text().add("owned by uid ").add(what.st.st_uid).add(", not by root or the running user"));
    }
    if (what.st.st_nlink > 1) {
        return refused(sys::Text()
                           .add("has ")
                           .add(what.st.st_nlink)
                           .add(" hard links, where a channel has one (owned by uid ")
                           .add(what.st.st_uid)
                           .add(")"));
    }
    return accepted(std::move(opened.fd));
}

}  // namespace

Channel open_channel(const char* path) {
    const char* slash = strrchr(path, '/');
    char dir_path[PATH_MAX] = ".";
    if (slash != nullptr) {
        size_t length = slash == path ? 1 : slash - path;  // "/name" lies in "/"
        if (length >= sizeof dir_path) return failed(ENAMETOOLONG);
        memcpy(dir_path, path, length);
        dir_path[length] = '\0';
    }
    sys::Opened dir = sys::open(dir_path, O_PATH | O_DIRECTORY);
    if (!dir.fd.valid()) return failed(dir.error);

    // Read-write, so that the open does not wait for a writer and the channel never reports an
    // end when one leaves: the drain outlives each writer and serves the next.
    const char* name = slash != nullptr ? slash + 1 : path;
    Channel channel = checked_open(dir.fd.get(), name);
    if (!channel.hold.valid()) return channel;

    // The drain reads through a descriptor that is no writer, so that once it lets go of its hold
    // after a stop, the end of the last writer shows. It must be what was checked and held.
    if (between_opens != nullptr) between_opens();
    sys::Opened reader = sys::open(name, O_RDONLY | O_NONBLOCK, dir.fd.get());
    if (!reader.fd.valid()) return failed(reader.error);
    if (!sys::same_file(channel.hold.get(), reader.fd.get())) {
        return refused(sys::Text().add("replaced while it was being opened"));
    }
    channel.fd = std::move(reader.fd);

    // One drain per channel: a second reader would take bytes from the stream, and from between
    // the engine's look at the channel and its take. The kernel drops the lock when we end.
    if (int error = sys::lock_exclusive(channel.fd.get())) {
        if (error == EWOULDBLOCK) return refused(sys::Text().add("another pipedrain is already reading it"));
        return failed(error);
    }
    return channel;
}

bool still_named(const char* path, int held) {
    sys::Status named = sys::status(AT_FDCWD, path, true);
    if (named.error == ENOENT || named.error == ENOTDIR) return false;
    sys::Status drained = sys::status(held);
    if (named.error != 0 || drained.error != 0) return true;
    return named.st.st_dev == drained.st.st_dev && named.st.st_ino == drained.st.st_ino;
}
