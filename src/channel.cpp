// SPDX-License-Identifier: BSD-2-Clause
#include "channel.h"

#include <linux/limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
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

// The name of `uid` in the line "name:password:id:..." of /etc/passwd or /etc/group, or nothing.
std::string_view name_in(std::string_view line, std::string_view uid) {
    size_t name_end = line.find(':');
    size_t uid_at = name_end == std::string_view::npos ? name_end : line.find(':', name_end + 1);
    if (uid_at == std::string_view::npos) return {};
    // Cut by hand: substr's bounds check would throw, and bring in libstdc++ for it.
    std::string_view rest(line.data() + uid_at + 1, line.size() - uid_at - 1);
    rest = std::string_view(rest.data(), std::min(rest.find(':'), rest.size()));
    return rest == uid ? std::string_view(line.data(), name_end) : std::string_view{};
}

// The longest name useradd(8) and groupadd(8) give a user or a group.
constexpr size_t longest_name = 32;

// Reads `file` line by line, each without its newline, until `take(line)` says it has found what
// it looks for: true then, false at the end or where the file cannot be read. A line longer than
// the chunk is passed over, as naming nothing that the program looks for.
template <typename Take>
bool find_line(const char* file, Take take) {
    sys::Opened lines_of = sys::open(file, O_RDONLY);
    if (!lines_of.fd.valid()) return false;
    std::array<char, 4096> chunk;
    size_t held = 0;
    bool skipping = false;  // the rest of a line longer than the chunk
    for (;;) {
        auto room = std::as_writable_bytes(std::span(chunk)).subspan(held);
        sys::Result got = sys::read(lines_of.fd.get(), room);
        if (!got.ok() || got.count == 0) return false;
        std::string_view lines(chunk.data(), held + got.count);
        for (size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
            const bool skipped = skipping;
            skipping = false;
            if (!skipped && take(std::string_view(lines.data(), end))) return true;
        }
        skipping = skipping || lines.size() == chunk.size();
        held = skipping ? 0 : lines.size();
        std::memmove(chunk.data(), lines.data(), held);
    }
}

// The name of the user or group `id` in `file`, /etc/passwd or /etc/group, read as a file: the
// static program has no name services to ask. `unnamed` and the number where it finds none, or
// one longer than a user or group is given, so that a line that names it stays bounded.
sys::Text name_of(const char* file, unsigned long id, const char* unnamed) {
    sys::Text digits;
    digits.add(id);
    sys::Text fallback;
    fallback.add(unnamed).add(digits.c_str());
    if (id == 0) return sys::Text().add("root");
    sys::Text found;
    const bool named = find_line(file, [&](std::string_view line) {
        std::string_view name = name_in(line, digits.c_str());
        if (name.empty()) return false;
        if (name.size() <= longest_name) found.add(name);
        return true;
    });
    return named && found.c_str()[0] != '\0' ? found : fallback;
}

sys::Text user_name(uid_t uid) { return name_of("/etc/passwd", uid, "uid "); }
sys::Text group_name(gid_t gid) { return name_of("/etc/group", gid, "gid "); }

// What to do with what stands at the path in a sticky directory, which its owner and root may
// remove: remove it, where the running user is one of them, or have them remove it.
sys::Text removal(uid_t owner) {
    sys::Text advice;
    if (sys::user_id() == 0 || sys::user_id() == owner) return advice.add("remove it and make your own");
    advice.add("have ").add(user_name(owner).c_str());
    if (owner != 0) advice.add(" or root");
    return advice.add(" remove it and make your own");
}

// A POSIX ACL as the kernel keeps it, in the attribute system.posix_acl_access: a version, then
// entries of a tag, permission bits (4 read, 2 write, 1 execute) and a user or group id.
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
constexpr uint16_t acl_user = 0x02;
constexpr uint16_t acl_group_obj = 0x04;
constexpr uint16_t acl_group = 0x08;
constexpr uint32_t acl_version = 2;
constexpr unsigned read_write = 6;

// A channel's ACL, read whole, as large as the kernel lets an attribute be, so that each of its
// entries counts however many there are; the buffer is touched only as far as the ACL fills it.
class Acl {
public:
    explicit Acl(const char* path) {
        sys::Result got = sys::attribute(path, "system.posix_acl_access", value_);
        uint32_t version = 0;
        if (!got.ok() || got.count < sizeof version) return;
        std::memcpy(&version, value_.data(), sizeof version);
        if (version == acl_version) count_ = (got.count - sizeof version) / sizeof(AclEntry);
    }
    // None: no ACL beyond the mode (or one that could not be read).
    [[nodiscard]] size_t size() const { return count_; }
    [[nodiscard]] AclEntry operator[](size_t i) const {
        AclEntry entry{};
        std::memcpy(&entry, value_.data() + sizeof(uint32_t) + i * sizeof entry, sizeof entry);
        return entry;
    }

private:
    std::array<std::byte, XATTR_SIZE_MAX> value_;
    size_t count_ = 0;
};

// Of an ACL's named users and groups, a line shows at most this many, in its list and among who
// may drain the channel, and then how many more: it stays bounded whatever the ACL, and ends with
// its advice.
constexpr size_t shown_named = 4;

// "a", "a or b", "a, b or c", "a, b, c or 2 more named in its ACL": the users and groups that may
// drain a channel, the named ones among them last.
class Names {
public:
    void add(const sys::Text& name) {
        if (count_ < names_.size()) names_[count_++] = name;
    }
    // Adds a named user or group, or past shown_named of them only counts it.
    void add_named(const sys::Text& name) {
        if (named_++ < shown_named) add(name);
    }
    [[nodiscard]] bool shows_more_named() const { return named_ < shown_named; }
    [[nodiscard]] sys::Text joined() const {
        const size_t more = named_ - std::min(named_, shown_named);
        sys::Text all;
        for (size_t i = 0; i < count_; ++i)
            all.add(i == 0 ? "" : i + 1 == count_ && more == 0 ? " or " : ", ").add(names_[i].c_str());
        if (more != 0) all.add(" or ").add(more).add(" more named in its ACL");
        return all;
    }

private:
    std::array<sys::Text, 3 + shown_named> names_;  // root, the owner, the group, then named ones
    size_t count_ = 0;
    size_t named_ = 0;
};

// Why the open of `name` in `dir` (`path`) was denied: whose the channel is, its group, its mode
// and its ACL, as `ls -l` and `getfacl` would show them, and who may drain it, since the drain
// opens it to read and write. With an ACL the mode's group bits are the ACL's mask, the most that
// its group and its named users and groups get: the line shows the group's own bits, and each
// named entry as far as the mask lets it. Each name has at most longest_name chars, and at most
// shown_named of the named entries are listed: the longest line, all names that long and named
// groups that may drain it, takes some 660 chars and the channel's path, which a Text holds. Never
// inlined: its frame, with the whole ACL, would be probed page by page on every open, and kept.
[[gnu::noinline]] Channel denied(int dir, const char* name, const char* path) {
    Channel channel = failed(EACCES);
    sys::Status what = sys::status(dir, name, true);
    if (what.error != 0) return channel;
    const unsigned mode = what.st.st_mode & 07777;
    const unsigned owner = mode >> 6 & 7;
    const unsigned others = mode & 7;
    const Acl acl(path);
    const unsigned mask = mode >> 3 & 7;
    unsigned group = mask;
    for (size_t i = 0; i < acl.size(); ++i) {
        if (acl[i].tag == acl_group_obj) group = acl[i].perm & 7;
    }

    Names drainers;
    drainers.add(sys::Text().add("root"));
    if (what.st.st_uid != 0 && (owner & read_write) == read_write) drainers.add(user_name(what.st.st_uid));
    if ((group & read_write) == read_write) {
        drainers.add(sys::Text().add("a member of group ").add(group_name(what.st.st_gid).c_str()));
    }
    sys::Text named;
    size_t listed = 0;
    size_t unlisted = 0;
    for (size_t i = 0; i < acl.size(); ++i) {
        const AclEntry entry = acl[i];
        const unsigned perm = entry.perm & mask & 7;
        if (entry.tag != acl_user && entry.tag != acl_group) continue;
        const bool user = entry.tag == acl_user;
        const bool drains = (perm & read_write) == read_write;
        const bool in_list = listed < shown_named;
        // Past those shown, an entry is only counted: its name is never looked up.
        const bool looked_up = in_list || (drains && drainers.shows_more_named());
        const sys::Text who = !looked_up ? sys::Text() : user ? user_name(entry.id) : group_name(entry.id);
        if (in_list) {
            const char bits[] = {(perm & 4) != 0 ? 'r' : '-', (perm & 2) != 0 ? 'w' : '-', (perm & 1) != 0 ? 'x' : '-',
                                 '\0'};
            named.add(listed == 0 ? ", ACL " : ",").add(user ? "user:" : "group:").add(who.c_str());
            named.add(":").add(bits);
            ++listed;
        } else {
            ++unlisted;
        }
        if (drains) drainers.add_named(user ? who : sys::Text().add("a member of group ").add(who.c_str()));
    }
    if (unlisted != 0) named.add(" and ").add(unlisted).add(" more");

    char shown[] = "0000";
    for (unsigned bits = (mode & 07707) | group << 3, at = 4; at-- > 0; bits >>= 3)
        shown[at] = static_cast<char>('0' + (bits & 7));
    channel.reason.add(" (owned by ").add(user_name(what.st.st_uid).c_str());
    if (group != 0 || acl.size() != 0) channel.reason.add(", group ").add(group_name(what.st.st_gid).c_str());
    channel.reason.add(", mode ").add(shown).add(named.c_str()).add("): drain it as ").add(drainers.joined().c_str());
    // A channel of one user alone, as `make run` makes one: another user needs a channel of their own.
    if (group == 0 && others == 0 && acl.size() == 0) {
        channel.reason.add(", or ").add(removal(what.st.st_uid).c_str());
    }
    return channel;
}

// The front of `text` up to the first `separator`, taken off it with the separator; all of it
// where there is none. Cut by hand, as name_in() does.
std::string_view cut(std::string_view& text, char separator) {
    const size_t end = std::min(text.find(separator), text.size());
    const std::string_view front(text.data(), end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return front;
}

// The next of the fields of `line` that one or more spaces part, taken off it.
std::string_view field(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return cut(line, ' ');
}

// `text` as a number in `base`, 10 or 16; false where it is none.
bool number(std::string_view text, unsigned base, unsigned long& value) {
    value = 0;
    for (const char c : text) {
        const unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : base;
        if (digit >= base || value > (ULONG_MAX - digit) / base) return false;
        value = value * base + digit;
    }
    return !text.empty();
}

// The process that holds an flock(2) write lock on the file `st`, by a line of /proc/locks,
// "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF" (its device's major and minor number in hex,
// then its inode), or 0. A line "1: -> FLOCK ..." is one that waits for the lock. A holder outside
// the PID namespace of /proc shows as pid 0, or not at all.
unsigned long lock_holder(std::string_view line, const struct stat& st) {
    (void)field(line);
    if (field(line) != "FLOCK") return 0;
    (void)field(line);
    if (field(line) != "WRITE") return 0;
    unsigned long pid = 0;
    unsigned long file_major = 0;
    unsigned long file_minor = 0;
    unsigned long inode = 0;
    if (!number(field(line), 10, pid)) return 0;
    std::string_view file = field(line);
    if (!number(cut(file, ':'), 16, file_major) || !number(cut(file, ':'), 16, file_minor) || !number(file, 10, inode))
        return 0;
    return file_major == major(st.st_dev) && file_minor == minor(st.st_dev) && inode == st.st_ino ? pid : 0;
}

// Who reads the channel open on `fd` already, as /proc/locks tells whose lock it is: "another
// pipedrain (pid 1234, pipedrain)", its name from /proc/PID/comm where that may be read; plain
// "another pipedrain" where /proc shows no holder (one of another PID namespace, no /proc).
[[gnu::noinline]] sys::Text holder(int fd) {
    sys::Text who;
    who.add("another pipedrain");
    const sys::Status locked = sys::status(fd);
    unsigned long pid = 0;
    if (locked.error != 0 ||
        !find_line("/proc/locks", [&](std::string_view line) { return (pid = lock_holder(line, locked.st)) != 0; })) {
        return who;
    }
    who.add(" (pid ").add(pid);
    sys::Opened comm = sys::open(sys::Text().add("/proc/").add(pid).add("/comm").c_str(), O_RDONLY);
    std::array<char, 64> name{};  // a process's name has at most 15 chars
    sys::Result got = comm.fd.valid() ? sys::read(comm.fd.get(), std::as_writable_bytes(std::span(name)))
                                      : sys::Result{0, comm.error};
    size_t length = 0;
    while (length < got.count && name[length] != '\n') {
        // A name is whatever its process chose: nothing of it may act on a terminal.
        if (name[length] < ' ' || name[length] > '~') name[length] = '?';
        ++length;
    }
    if (got.ok() && length != 0) who.add(", ").add(std::string_view(name.data(), length));
    return who.add(")");
}

bool trusted(uid_t owner) { return owner == 0 || owner == sys::user_id(); }

// Whether `name` in `dir` is a socket, which no open(2) opens (ENXIO, "No such device or address").
bool socket_at(int dir, const char* name) {
    sys::Opened path = sys::open(name, O_PATH, dir);
    return path.fd.valid() && sys::is_socket(path.fd.get());
}

// Opens `name` in `dir`. Where the directory is sticky and any user may write it, this applies
// the kernel's rules for such directories, on what was actually opened: the sticky bit keeps
// anyone but a name's owner, the directory's owner and root from replacing the name.
Channel checked_open(int dir, const char* name, const char* path) {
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
                               .add("a symbolic link owned by ")
                               .add(user_name(link.st.st_uid).c_str())
                               .add(", not by root, the running user or the directory's owner: ")
                               .add(removal(link.st.st_uid).c_str()));
        }
        opened = sys::open(name, O_RDWR, dir);
    }
    if (opened.error == ENXIO && socket_at(dir, name)) return refused(sys::Text().add("is a socket, not a named pipe"));
    if (opened.error == EACCES) return denied(dir, name, path);
    if (!opened.fd.valid()) return failed(opened.error);
    if (!shared) return accepted(std::move(opened.fd));

    sys::Status what = sys::status(opened.fd.get());
    if (what.error != 0) return failed(what.error);
    if (!trusted(what.st.st_uid)) {
        return refused(sys::Text()
                           .add("owned by ")
                           .add(user_name(what.st.st_uid).c_str())
                           .add(", not by root or the running user: ")
                           .add(removal(what.st.st_uid).c_str()));
    }
    if (what.st.st_nlink > 1) {
        return refused(sys::Text()
                           .add("has ")
                           .add(what.st.st_nlink)
                           .add(" hard links, where a channel has one (owned by ")
                           .add(user_name(what.st.st_uid).c_str())
                           .add("): ")
                           .add(removal(what.st.st_uid).c_str()));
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
    Channel channel = checked_open(dir.fd.get(), name, path);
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
        if (error == EWOULDBLOCK) return refused(holder(channel.fd.get()).add(" is already reading it"));
        return failed(error);
    }
    return channel;
}

Naming how_named(const char* path, int held) {
    const sys::Status at = sys::status(AT_FDCWD, path);
    if (at.error == ENOENT || at.error == ENOTDIR) return Naming::no_longer;
    const bool link = at.error == 0 && S_ISLNK(at.st.st_mode);
    const Naming named = link ? Naming::through_a_link : Naming::directly;
    const sys::Status leads_to = link ? sys::status(AT_FDCWD, path, true) : at;
    if (leads_to.error == ENOENT || leads_to.error == ENOTDIR) return Naming::no_longer;
    const sys::Status drained = sys::status(held);
    if (leads_to.error != 0 || drained.error != 0) return named;
    const bool same = leads_to.st.st_dev == drained.st.st_dev && leads_to.st.st_ino == drained.st.st_ino;
    return same ? named : Naming::no_longer;
}
