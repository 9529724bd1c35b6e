// SPDX-License-Identifier: BSD-2-Clause
// What the built drain refuses at its start, with one line and nothing taken from the channel: what
// stands at the path where it is no channel this user may drain (nothing, a directory, a socket, an
// unreadable file, what another user planted in a shared /tmp, a channel of someone else's, said
// with whose it is and who may drain it), a second drain on a channel already drained, and too few
// descriptors; and what it serves instead: the owner's own channel, a regular file to its end.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// What goes wrong at the channel: one line on standard error, exit 1, nothing on standard output.
struct ChannelCase {
    const char* name;
    std::function<void(const Sandbox&)> prepare;
    bool unprivileged;
    std::string status;
    std::string errors;
    std::string output;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class Channel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channel, EndsAsItShould) {
    const ChannelCase& c = GetParam();
    Sandbox sandbox;
    c.prepare(sandbox);
    Drain drain(sandbox, {.args = {"--help", "-", "/etc/passwd"}, .unprivileged = c.unprivileged});
    std::string output = read_to_end(drain.out.get());
    EXPECT_EQ(describe(drain.wait()), c.status);
    EXPECT_EQ(drain.errors(), c.errors);
    EXPECT_TRUE(output == c.output) << output.size() << " bytes out";
}

// The name of the user `uid`, as the name services give it, or "uid N".
std::string user_name(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

// The name of the group `gid`, as the name services give it, or "gid N".
std::string group_name(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : "gid " + std::to_string(gid);
}

// Where nothing stands at the path, the line says how a channel is made.
const std::string no_channel = "pipedrain: 1_to_1_fifo: No such file or directory; ";

// A unix socket bound at `path`, which stays when the socket closes.
void bind_socket(const std::string& path) {
    Fd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Channel,
    ::testing::Values(
        ChannelCase{"nothing_there", [](auto&) {}, false, exited(1),
                    no_channel +
                        "make it with: mkfifo -m 0600 1_to_1_fifo (for you alone; -m 0620 and chgrp for a group's "
                        "writers)\n",
                    ""},
        // The test build's socket unit is "pipedrain.socket" in its working directory.
        ChannelCase{"nothing_there_with_the_service_installed",
                    [](auto& s) {
                        s.make_file("[Socket]\n", 0644);
                        rename(s.channel().c_str(), s.path("pipedrain.socket").c_str());
                    },
                    false, exited(1),
                    no_channel + "the service's socket makes it: systemctl start pipedrain.socket (or by hand, for "
                                 "you alone: mkfifo -m 0600 1_to_1_fifo)\n",
                    ""},
        ChannelCase{"a_directory", [](auto& s) { mkdir(s.channel().c_str(), 0755); }, false, exited(1),
                    "pipedrain: 1_to_1_fifo: Is a directory\n", ""},
        ChannelCase{"a_socket", [](auto& s) { bind_socket(s.channel()); }, false, exited(1),
                    "pipedrain: 1_to_1_fifo: is a socket, not a named pipe\n", ""},
        // The tests' own user, also where it is root, who is refused nothing.
        ChannelCase{"read_only_fifo", [](auto& s) { s.make_fifo(0444); }, true, exited(1),
                    "pipedrain: 1_to_1_fifo: Permission denied (owned by " + user_name(geteuid()) + ", group " +
                        group_name(getegid()) + ", mode 0444): drain it as root\n",
                    ""},
        ChannelCase{"read_only_file", [](auto& s) { s.make_file("secret", 0444); }, true, exited(1),
                    "pipedrain: 1_to_1_fifo: Permission denied (owned by " + user_name(geteuid()) + ", group " +
                        group_name(getegid()) + ", mode 0444): drain it as root\n",
                    ""},
        // Reading fails (EIO): the channel's failure, not the output's.
        ChannelCase{"unreadable", [](auto& s) { symlink("/proc/self/mem", s.channel().c_str()); }, false, exited(1),
                    "pipedrain: 1_to_1_fifo: Input/output error\n", ""},
        ChannelCase{"regular_file_is_copied_to_its_end", [](auto& s) { s.make_file(every_byte); }, false, exited(0), "",
                    every_byte}),
    [](const auto& info) { return std::string(info.param.name); });

// In a directory that any user may write and that is sticky, as /tmp is, what another user
// planted at the path is refused before anything is read; the owner's own channel is served.
struct PlantedCase {
    const char* name;
    mode_t dir_mode;
    std::function<void(const Sandbox&)> prepare;  // the test runs as root: chown plants as nobody
    bool unprivileged;
    std::string errors;  // empty: the channel is served
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class Planted : public ::testing::TestWithParam<PlantedCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant objects owned by another user";
    }
};

// Holds a channel that stands at the path, with bytes waiting in it, and runs the drain: a refused
// one ends with `c.errors` and takes nothing, a served one hands them on and goes on.
void expect_refused_or_served(const PlantedCase& c) {
    Sandbox sandbox;
    ASSERT_EQ(chmod(sandbox.path().c_str(), c.dir_mode), 0);
    c.prepare(sandbox);
    if (::testing::Test::IsSkipped()) return;
    struct stat st {};
    Fd holder;
    if (stat(sandbox.channel().c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        holder = sandbox.hold_channel();
        write_all(holder.get(), "waiting");
    }
    Drain drain(sandbox, {.unprivileged = c.unprivileged});
    if (c.errors.empty()) {
        EXPECT_EQ(read_up_to(drain.out.get(), 7), "waiting");
        EXPECT_EQ(drain.wait(0ms), -1) << describe(drain.wait(0ms));
        return;
    }
    EXPECT_EQ(describe(drain.wait()), exited(1));
    EXPECT_EQ(drain.errors(), c.errors);
    EXPECT_EQ(read_to_end(drain.out.get()), "");
    if (holder.valid()) {
        EXPECT_EQ(read_up_to(holder.get(), 7, 0ms), "waiting") << "read from a refused channel";
    }
}

TEST_P(Planted, IsRefusedWhileTheOwnersChannelIsServed) { expect_refused_or_served(GetParam()); }

constexpr uid_t nobody = 65534;
constexpr mode_t shared_tmp = 01777;

void plant(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0) << path; }

void planted_fifo(const Sandbox& s, mode_t mode = 0666) {
    s.make_fifo(mode);
    plant(s.channel());
}

// A file only root may read, beside the channel.
std::string secret(const Sandbox& s) {
    std::string path = s.path("secret");
    Fd fd{open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    write_all(fd.get(), "root's secret");
    return path;
}

// The line names who planted it and, where the running user may not remove it, who may: root,
// who may, is told to.
const std::string planted_by_nobody = "pipedrain: 1_to_1_fifo: owned by " + user_name(65534) +
                                      ", not by root or the running user: remove it and make your own\n";

// daemon, on Debian and Fedora alike: another user than nobody, for a drain run as nobody.
constexpr uid_t daemon_user = 1;

void planted_by_daemon(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), daemon_user, daemon_user), 0) << path;
}

// A FIFO of nobody's beside the channel, linked at the path.
void nobodys_fifo_linked(const Sandbox& s) {
    ASSERT_EQ(mkfifo(s.path("own").c_str(), 0600), 0);
    plant(s.path("own"));
    ASSERT_EQ(link(s.path("own").c_str(), s.channel().c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SharedDirectory, Planted,
    ::testing::Values(
        PlantedCase{"symlink_by_another_user", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(symlink(secret(s).c_str(), s.channel().c_str()), 0);
                        plant(s.channel());
                    },
                    false,
                    "pipedrain: 1_to_1_fifo: a symbolic link owned by " + user_name(65534) +
                        ", not by root, the running user or the directory's owner: remove it and make your own\n"},
        PlantedCase{"symlink_by_another_user_met_by_a_user", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(symlink(secret(s).c_str(), s.channel().c_str()), 0);
                        planted_by_daemon(s.channel());
                    },
                    true,
                    "pipedrain: 1_to_1_fifo: a symbolic link owned by " + user_name(daemon_user) +
                        ", not by root, the running user or the directory's owner: have " + user_name(daemon_user) +
                        " or root remove it and make your own\n"},
        PlantedCase{"fifo_by_another_user", shared_tmp, [](auto& s) { planted_fifo(s); }, false, planted_by_nobody},
        PlantedCase{"fifo_by_another_user_met_by_a_user", shared_tmp,
                    [](auto& s) {
                        s.make_fifo(0666);
                        planted_by_daemon(s.channel());
                    },
                    true,
                    "pipedrain: 1_to_1_fifo: owned by " + user_name(daemon_user) +
                        ", not by root or the running user: have " + user_name(daemon_user) +
                        " or root remove it and make your own\n"},
        PlantedCase{"file_by_another_user", shared_tmp,
                    [](auto& s) {
                        s.make_file("planted", 0666);
                        plant(s.channel());
                    },
                    false, planted_by_nobody},
        PlantedCase{"hard_link_to_a_root_file", shared_tmp,
                    [](auto& s) { ASSERT_EQ(link(secret(s).c_str(), s.channel().c_str()), 0); }, false,
                    "pipedrain: 1_to_1_fifo: has 2 hard links, where a channel has one (owned by root): remove it "
                    "and make your own\n"},
        PlantedCase{"hard_link_to_a_root_fifo_met_by_a_user", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(mkfifo(s.path("roots").c_str(), 0666), 0);
                        ASSERT_EQ(chmod(s.path("roots").c_str(), 0666), 0);
                        ASSERT_EQ(link(s.path("roots").c_str(), s.channel().c_str()), 0);
                    },
                    true,
                    "pipedrain: 1_to_1_fifo: has 2 hard links, where a channel has one (owned by root): have root "
                    "remove it and make your own\n"},
        PlantedCase{"hard_link_to_the_users_own_fifo", shared_tmp, nobodys_fifo_linked, true,
                    "pipedrain: 1_to_1_fifo: has 2 hard links, where a channel has one (owned by " + user_name(nobody) +
                        "): remove it and make your own\n"},
        PlantedCase{"own_fifo_of_an_unprivileged_user", shared_tmp, [](auto& s) { planted_fifo(s, 0600); }, true, ""},
        PlantedCase{"roots_fifo", shared_tmp, [](auto& s) { s.make_fifo(0620); }, false, ""},
        PlantedCase{"roots_fifo_for_an_unprivileged_user", shared_tmp, [](auto& s) { s.make_fifo(0666); }, true, ""},
        PlantedCase{"roots_symlink_to_roots_fifo_elsewhere", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(mkdir(s.path("elsewhere").c_str(), 0755), 0);
                        ASSERT_EQ(mkfifo(s.path("elsewhere/fifo").c_str(), 0600), 0);
                        ASSERT_EQ(symlink("elsewhere/fifo", s.channel().c_str()), 0);
                    },
                    false, ""},
        // A service user's own /tmp: its owner may replace names in it anyway.
        PlantedCase{"symlink_by_the_directorys_owner", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(chown(s.path().c_str(), nobody, nobody), 0);
                        ASSERT_EQ(mkdir(s.path("elsewhere").c_str(), 0755), 0);
                        ASSERT_EQ(mkfifo(s.path("elsewhere/fifo").c_str(), 0600), 0);
                        ASSERT_EQ(symlink("elsewhere/fifo", s.channel().c_str()), 0);
                        plant(s.channel());
                    },
                    false, ""},
        // Only sticky world-writable directories are checked; elsewhere the channel is the
        // directory owner's business, as it always was.
        PlantedCase{"fifo_by_another_user_in_a_directory_not_sticky", 0777, [](auto& s) { planted_fifo(s); }, false,
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel that the running user may not open: the line names its owner, its group and its mode,
// with its ACL, as `ls -l` and `getfacl` show them (the mode's group bits being the ACL's mask), and
// who may drain it, so that the user knows whose it is and whom to ask; nothing is taken from it.
// The names come from /etc/passwd and /etc/group, which the static program reads itself.
class Denied : public Planted {};

TEST_P(Denied, SaysWhoseTheChannelIsAndTakesNothing) { expect_refused_or_served(GetParam()); }

// An entry of a POSIX ACL as the kernel keeps it in system.posix_acl_access.
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
constexpr uint16_t acl_user_obj = 0x01, acl_user = 0x02, acl_group_obj = 0x04, acl_group = 0x08, acl_mask = 0x10,
                   acl_other = 0x20;
constexpr uint32_t no_id = ~0U;

// The service's channel: 0620 root, its group, and an ACL entry that lets the drain's user read
// (pipedrain.socket and the tmpfiles snippet); an application's private channel: 0600 root, its
// drain's user reading and the group writing by the ACL (private-channel.tmpfiles).
std::vector<AclEntry> acl(uint16_t group_perm, const std::vector<AclEntry>& named) {
    std::vector<AclEntry> entries{{acl_user_obj, 6, no_id}};
    for (const AclEntry& entry : named) {
        if (entry.tag == acl_user) entries.push_back(entry);
    }
    entries.push_back({acl_group_obj, group_perm, no_id});
    for (const AclEntry& entry : named) {
        if (entry.tag == acl_group) entries.push_back(entry);
    }
    entries.push_back({acl_mask, 6, no_id});
    entries.push_back({acl_other, 0, no_id});
    return entries;
}

// A channel of `owner` and `group` with `mode` (and `entries`, its ACL, where there are any), in
// /tmp's mode; the refusal then says `reason` after "Permission denied".
PlantedCase owned(const char* name, uid_t owner, gid_t group, mode_t mode, const std::string& reason,
                  const std::vector<AclEntry>& entries = {}) {
    auto prepare = [=](const Sandbox& s) {
        s.make_fifo(mode);
        ASSERT_EQ(chown(s.channel().c_str(), owner, group), 0);
        if (entries.empty()) return;
        std::string value(4, '\0');
        value[0] = 2;  // the version, little-endian
        for (const AclEntry& entry : entries) value.append(reinterpret_cast<const char*>(&entry), sizeof entry);
        if (setxattr(s.channel().c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
            GTEST_SKIP() << "no ACL on the sandbox's file system: " << strerror(errno);
        }
    };
    return PlantedCase{name, shared_tmp, prepare, true, "pipedrain: 1_to_1_fifo: Permission denied " + reason + "\n"};
}

// daemon, on Debian and Fedora alike.
const std::string user_1 = user_name(1);
const std::string group_1 = group_name(1);

// Users and groups of the ids 3999901 and up, which no system names: add_names() names them, with
// names as long as useradd(8) lets one be (32 chars), in private copies of /etc/passwd and
// /etc/group bind-mounted over them in a mount namespace of the test's own, which the drain
// inherits; the machine's files stay as they are.
constexpr unsigned unnamed = 3999900;

std::string long_name(const char* kind, unsigned id, size_t length = 32) {
    std::string name = std::string(kind) + "-" + std::to_string(id) + "-";
    return name + std::string(length - name.size(), 'x');
}

struct Named {
    unsigned id;
    std::string name;
};

void add_names(const Sandbox& s, const std::vector<Named>& users, const std::vector<Named>& groups) {
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    for (const char* file : {"/etc/passwd", "/etc/group"}) {
        const bool passwd = file == std::string("/etc/passwd");
        std::string names = file_content(file);
        if (!names.empty() && !names.ends_with('\n')) names += '\n';
        for (const Named& entry : passwd ? users : groups) {
            const std::string id = std::to_string(entry.id);
            names += entry.name + ":x:" + id + (passwd ? ":" + id + "::/:/usr/sbin/nologin\n" : ":\n");
        }
        const std::string copy = s.path(passwd ? "passwd" : "group");
        Fd fd{open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
        write_all(fd.get(), names);
        ASSERT_EQ(mount(copy.c_str(), file, nullptr, MS_BIND, nullptr), 0) << file << ": " << strerror(errno);
    }
}

// `c` with those users and groups named.
PlantedCase with_names(PlantedCase c, const std::vector<Named>& users, const std::vector<Named>& groups) {
    c.prepare = [=, prepare = c.prepare](const Sandbox& s) {
        add_names(s, users, groups);
        if (!::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure()) prepare(s);
    };
    return c;
}

// Named entries of ids with no name, 20 users who may drain the channel and 4 groups that write
// into it, more than a small buffer holds: the line lists four entries and four who may drain it,
// says how many more of each, and keeps its end.
std::vector<AclEntry> many_entries() {
    std::vector<AclEntry> named;
    for (unsigned i = 1; i <= 20; ++i) named.push_back({acl_user, 6, unnamed + i});
    for (unsigned i = 51; i <= 54; ++i) named.push_back({acl_group, 2, unnamed + i});
    return named;
}

// The longest line a refusal makes: a channel whose owner, group and named groups all have the
// longest names a user or group may have, and all may drain it; a name longer still is shown by
// its number, as an id with no name is.
const std::string longest_user = long_name("user", unnamed + 21);
const std::string longest_group = long_name("group", unnamed + 21);

std::vector<Named> long_groups() {
    std::vector<Named> groups{{unnamed + 21, longest_group}};
    for (unsigned i = 22; i <= 31; ++i)
        groups.push_back({unnamed + i, long_name("group", unnamed + i, i == 25 ? 33 : 32)});
    return groups;
}

std::vector<AclEntry> long_group_entries() {
    std::vector<AclEntry> named;
    for (unsigned i = 22; i <= 31; ++i) named.push_back({acl_group, 6, unnamed + i});
    return named;
}

const std::string longest_reason =
    "(owned by " + longest_user + ", group " + longest_group +
    ", mode 0660, ACL group:" + long_name("group", unnamed + 22) + ":rw-,group:" + long_name("group", unnamed + 23) +
    ":rw-,group:" + long_name("group", unnamed + 24) + ":rw-,group:gid 3999925:rw- and 6 more): drain it as root, " +
    longest_user + ", a member of group " + longest_group + ", a member of group " + long_name("group", unnamed + 22) +
    ", a member of group " + long_name("group", unnamed + 23) + ", a member of group " +
    long_name("group", unnamed + 24) + ", a member of group gid 3999925 or 6 more named in its ACL";

INSTANTIATE_TEST_SUITE_P(
    Owners, Denied,
    ::testing::Values(
        // What `make run` left, met by another user, who needs a channel of their own.
        owned("roots_channel", 0, 0, 0600,
              "(owned by root, mode 0600): drain it as root, or have root remove it and make your own"),
        owned("another_users_channel", 1, 1, 0600,
              "(owned by " + user_1 + ", mode 0600): drain it as root or " + user_1 + ", or have " + user_1 +
                  " or root remove it and make your own"),
        // The user's own, which they may not open: they may remove it.
        owned("the_users_own_channel", nobody, nobody, 0200,
              "(owned by " + user_name(nobody) + ", mode 0200): drain it as root, or remove it and make your own"),
        owned("a_channel_of_a_uid_with_no_name", 3999999, 3999999, 0640,
              "(owned by uid 3999999, group gid 3999999, mode 0640): drain it as root or uid 3999999"),
        owned("a_groups_channel", 0, 1, 0660,
              "(owned by root, group " + group_1 + ", mode 0660): drain it as root or a member of group " + group_1),
        // `ls -l` shows 0660, the ACL's mask: the group only writes.
        owned("the_services_channel", 0, 1, 0620,
              "(owned by root, group " + group_1 + ", mode 0620, ACL user:" + user_1 + ":rw-): drain it as root or " +
                  user_1,
              acl(2, {{acl_user, 6, 1}})),
        owned("an_applications_private_channel", 0, 0, 0600,
              "(owned by root, group root, mode 0600, ACL user:" + user_1 + ":rw-,group:" + group_1 +
                  ":-w-): drain it as root or " + user_1,
              acl(0, {{acl_user, 6, 1}, {acl_group, 2, 1}})),
        owned("an_acl_of_many_entries", 0, 0, 0600,
              "(owned by root, group root, mode 0600, ACL user:uid 3999901:rw-,user:uid 3999902:rw-,user:uid "
              "3999903:rw-,user:uid 3999904:rw- and 20 more): drain it as root, uid 3999901, uid 3999902, uid "
              "3999903, uid 3999904 or 16 more named in its ACL",
              acl(0, many_entries())),
        with_names(owned("the_longest_names", unnamed + 21, unnamed + 21, 0660, longest_reason,
                         acl(6, long_group_entries())),
                   {{unnamed + 21, longest_user}}, long_groups())),
    [](const auto& info) { return std::string(info.param.name); });

// Given too few descriptors for all it needs at its start, the drain names what it could not open:
// the channel, or the pipe of its own that it copies through, never the one for the other, with
// the limit and what to raise it to; and it takes nothing from the channel. Each limit from the
// standard streams up, until the drain starts and fails on its output (/dev/full) instead; with
// standard input closed too, where the lowest limit leaves no descriptor above standard error.
struct LimitCase {
    const char* name;
    const char* redirections;  // for the drain's shell, beside its output and standard error
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

// "... Too many open files (the limit is 6 descriptors; it needs 14: ulimit -n 14)": the limit
// that the line says, and what it needs, or -1 where the line is not such.
std::pair<int, int> limit_said(const std::string& line, const std::string& subject) {
    const std::string start = "pipedrain: " + subject + ": Too many open files (the limit is ";
    int limit = -1;
    int needed = -1;
    if (!line.starts_with(start) ||
        sscanf(line.c_str() + start.size(), "%d descriptors; it needs %d", &limit, &needed) != 2 ||
        line != start + std::to_string(limit) + " descriptors; it needs " + std::to_string(needed) + ": ulimit -n " +
                    std::to_string(needed) + ")\n") {
        return {-1, -1};
    }
    return {limit, needed};
}

// Each run is bounded: at the lowest limits, a sanitizer's runtime, starting before the drain,
// may try for ever to move a descriptor of its own above standard error.
int run_with_limit(const Sandbox& sandbox, const LimitCase& c, int limit) {
    return sandbox.shell(std::string("exec > /dev/full 2> err ") + c.redirections + " && ulimit -n " +
                         std::to_string(limit) + " && exec timeout -s KILL 5 " + shell_command(build().test_program));
}

TEST_P(DescriptorLimit, AtTheStartSaysTheLimitAndWhatItNeeds) {
    const LimitCase& c = GetParam();
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    write_all(holder.get(), "waiting");
    const std::string output_failed = "pipedrain: standard output: No space left on device\n";
    std::vector<std::string> said;  // what failed, in the order of the limits
    int needed = -1;
    std::string last;
    // On past the first limit at which the drain starts, up to what the lines said it needs: where
    // it starts once, it starts at every limit above, as what it can do without (the lookout's
    // watch, for timed looks) is made after what it cannot (the copy's own pipe).
    for (int limit = 3; limit < 64 && (last != output_failed || limit <= needed); ++limit) {
        int status = run_with_limit(sandbox, c, limit);
        last = file_content(sandbox.path("err"));
        // Below some limit the dynamic loader, or an emulator, cannot start the drain at all.
        if (!last.starts_with("pipedrain: ")) continue;
        EXPECT_EQ(describe(status), exited(1)) << "with at most " << limit << " descriptors: " << last;
        std::string what = last == output_failed ? "output" : "";
        for (const char* subject : {"1_to_1_fifo", "a pipe of its own"}) {
            auto [limit_named, needs] = limit_said(last, subject);
            if (limit_named < 0) continue;
            EXPECT_EQ(limit_named, limit) << last;
            EXPECT_GT(needs, limit) << last;
            needed = needs;
            what = subject;
        }
        EXPECT_FALSE(what.empty()) << "with at most " << limit << " descriptors: " << last;
        if (said.empty() || said.back() != what) said.push_back(what);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"1_to_1_fifo", "a pipe of its own", "output"}));
    // Raised as it says, the drain starts.
    ASSERT_GT(needed, 0);
    run_with_limit(sandbox, c, needed);
    EXPECT_EQ(file_content(sandbox.path("err")), output_failed) << "with at most " << needed << " descriptors";
    EXPECT_EQ(read_up_to(holder.get(), SIZE_MAX, 100ms), "waiting") << "taken from the channel";
}

INSTANTIATE_TEST_SUITE_P(Start, DescriptorLimit,
                         ::testing::Values(LimitCase{"standard_input_open", ""},
                                           LimitCase{"standard_input_closed", "<&-"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the line tells to raise the limit to is all the drain holds at once, not one more: with
// pipes on standard output and error, whose own descriptors it holds too, and a descriptor it was
// started with, it runs at that limit and holds every descriptor below it.
TEST(DescriptorLimits, WhatItNeedsIsAllItHolds) {
    if (!build().runner.empty()) GTEST_SKIP() << "an emulator holds descriptors of its own beside the drain's";
    Sandbox sandbox;
    sandbox.make_fifo();
    // What the first limit that refuses the channel says it needs.
    int needed = -1;
    for (int limit = 3; limit < 64 && needed < 0; ++limit) {
        (void)run_with_limit(sandbox, {"", "<&- 7< /dev/null"}, limit);
        needed = limit_said(file_content(sandbox.path("err")), "1_to_1_fifo").second;
    }
    ASSERT_GT(needed, 0) << file_content(sandbox.path("err"));
    const std::string limited =
        "exec 7< /dev/null && ulimit -n " + std::to_string(needed) + R"( && "$0" "$@"; exit $?)";
    Drain drain(sandbox, {.wrapper = {"sh", "-c", limited}});
    Fd writer = sandbox.writer();
    write_all(writer.get(), "in\n");
    ASSERT_EQ(read_up_to(drain.out.get(), 3), "in\n") << drain.said(0ms);
    std::vector<int> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(drain.pid()) + "/fd")) {
        // One that the test's environment leaves open is no business of the drain's.
        if (int fd = std::stoi(entry.path().filename()); fd < needed) held.push_back(fd);
    }
    std::sort(held.begin(), held.end());
    // The last it makes, the copy's /dev/null, written into, among them.
    bool discard = false;
    for (int fd : held) {
        const std::string fd_path = "/proc/" + std::to_string(drain.pid()) + "/fd/" + std::to_string(fd);
        const std::string info = file_content("/proc/" + std::to_string(drain.pid()) + "/fdinfo/" + std::to_string(fd));
        unsigned flags = 0;
        const size_t at = info.find("flags:");
        if (at != std::string::npos) flags = std::stoul(info.substr(at + 6), nullptr, 8);
        discard = discard || (std::filesystem::read_symlink(fd_path) == "/dev/null" && (flags & O_ACCMODE) == O_WRONLY);
    }
    EXPECT_TRUE(discard) << "no /dev/null of the copy's own";
    std::vector<int> every(needed);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(held, every);
    drain.signal(SIGTERM);
    // As the shell says of its child that the stop killed.
    EXPECT_EQ(describe(drain.wait()), exited(128 + SIGTERM)) << drain.errors();
}

// A second drain on the same channel would take part of the stream: it is turned away at once,
// told which process reads it (from /proc/locks, with its name from /proc/PID/comm where it may
// be read), and the first goes on delivering every byte.
struct SecondDrainCase {
    const char* name;
    // Readies the test's own process, which both drains inherit: "" or why it cannot here.
    std::function<std::string()> prepare;
    Options second;
    // How the refusal names the first drain, by its pid and its /proc/PID/comm.
    std::function<std::string(pid_t, const std::string&)> holder;
};

void PrintTo(const SecondDrainCase& c, std::ostream* os) { *os << c.name; }

class SecondDrain : public ::testing::TestWithParam<SecondDrainCase> {};

TEST_P(SecondDrain, IsRefusedNamingTheFirstWhichKeepsEveryByte) {
    const SecondDrainCase& c = GetParam();
    if (const std::string why = c.prepare(); !why.empty()) GTEST_SKIP() << why;
    const std::string bytes = pattern(size_t{1} << 20);
    Sandbox sandbox;
    sandbox.make_fifo(0666);
    Drain first(sandbox);
    Fd writer = sandbox.writer();
    write_all(writer.get(), "first\n");
    ASSERT_EQ(read_up_to(first.out.get(), 6), "first\n");
    std::string comm = file_content("/proc/" + std::to_string(first.pid()) + "/comm");
    if (comm.ends_with('\n')) comm.pop_back();

    Drain second(sandbox, c.second);
    EXPECT_EQ(describe(second.wait()), exited(1));
    EXPECT_EQ(second.errors(), "pipedrain: 1_to_1_fifo: " + c.holder(first.pid(), comm) + " is already reading it\n");
    std::thread feed([&] { write_all(writer.get(), bytes); });
    EXPECT_TRUE(read_up_to(first.out.get(), bytes.size()) == bytes);
    feed.join();
    EXPECT_EQ(read_to_end(second.out.get()), "");
}

// /proc mounted again, in a mount namespace of the test's own, where a user sees no other user's
// processes: the second drain, as nobody, finds the first's lock, and not its name.
std::string others_hidden() {
    if (geteuid() != 0) return "needs root, to mount /proc in a mount namespace of its own";
    if (std::string why = own_mount_namespace(); !why.empty()) return why;
    if (mount("proc", "/proc", "proc", 0, "hidepid=invisible") != 0 &&
        mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) {
        return std::string("no /proc that hides others' processes: ") + strerror(errno);
    }
    return "";
}

// A PID namespace of the second drain's own, with its own /proc, where the first is out of sight.
std::string pid_namespaces() {
    if (geteuid() != 0) return "needs root, for a PID namespace and a /proc of the drain's own";
    if (Sandbox sandbox; sandbox.shell("unshare --pid --fork --mount-proc true 2>/dev/null") != 0) {
        return "no PID namespace with a /proc of its own here (unshare --pid --fork --mount-proc)";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SecondDrain,
    ::testing::Values(SecondDrainCase{"named",
                                      [] { return std::string(); },
                                      {},
                                      [](pid_t pid, const std::string& comm) {
                                          return "another pipedrain (pid " + std::to_string(pid) + ", " + comm + ")";
                                      }},
                      SecondDrainCase{"name_hidden",
                                      others_hidden,
                                      {.unprivileged = true},
                                      [](pid_t pid, const std::string&) {
                                          return "another pipedrain (pid " + std::to_string(pid) + ")";
                                      }},
                      SecondDrainCase{"out_of_sight",
                                      pid_namespaces,
                                      {.wrapper = {"unshare", "--pid", "--fork", "--mount-proc"}},
                                      [](pid_t, const std::string&) { return std::string("another pipedrain"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
