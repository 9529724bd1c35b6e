#include "channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

__attribute__((format(printf, 1, 2))) Channel refused(const char* format, ...) {
    Channel channel;
    va_list values;
    va_start(values, format);
    vsnprintf(channel.reason, sizeof channel.reason, format, values);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(values);
    return channel;
}

Channel failed(int error) { return refused("%s", strerror(error)); }

bool trusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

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
        if (!S_ISLNK(link.st.st_mode)) return refused("%s", "replaced while it was being opened");
        if (!trusted(link.st.st_uid) && link.st.st_uid != where.st.st_uid) {
            return refused("a symbolic link owned by uid %u, not by root, the running user or the directory's owner",
                           link.st.st_uid);
        }
        opened = sys::open(name, O_RDWR, dir);
    }
    if (!opened.fd.valid()) return failed(opened.error);
    if (!shared) return {std::move(opened.fd)};

    sys::Status what = sys::status(opened.fd.get());
    if (what.error != 0) return failed(what.error);
    if (!trusted(what.st.st_uid)) return refused("owned by uid %u, not by root or the running user", what.st.st_uid);
    if (what.st.st_nlink > 1) {
        return refused("has %lu hard links, where a channel has one (owned by uid %u)",
                       static_cast<unsigned long>(what.st.st_nlink), what.st.st_uid);
    }
    return {std::move(opened.fd)};
}

}  // namespace

Channel open_channel(const char* path) {
    const char* slash = strrchr(path, '/');
    char dir_path[4096] = ".";
    if (slash != nullptr)
        snprintf(dir_path, sizeof dir_path, "%.*s", static_cast<int>(slash - path) + (slash == path), path);
    sys::Opened dir = sys::open(dir_path, O_PATH | O_DIRECTORY);
    if (!dir.fd.valid()) return failed(dir.error);

    // Read-write, so that the open does not wait for a writer and the channel never reports an
    // end when one leaves: the drain outlives each writer and serves the next.
    Channel channel = checked_open(dir.fd.get(), slash != nullptr ? slash + 1 : path);
    if (!channel.fd.valid()) return channel;

    // One drain per channel: a second reader would take bytes from the stream, and from between
    // the engine's look at the channel and its take. The kernel drops the lock when we end.
    if (int error = sys::lock_exclusive(channel.fd.get())) {
        return error == EWOULDBLOCK ? refused("%s", "another pipedrain is already reading it") : failed(error);
    }
    if (int error = sys::set_nonblocking(channel.fd.get())) return failed(error);
    return channel;
}
