// Watches on the directories whose files the workers look at for containers (records.h). On
// Linux one inotify instance for the process, made by the first worker that needs it (one, not
// one per worker: the host allows each user only a few instances); elsewhere none, and every
// look is checked against the file's status as before.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/files/readahead/records.h"

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

namespace read_ahead {

int closing_watches[DIRECTORIES];
int closing_watch_count;

namespace {

constexpr int UNMADE = -2;
// The instance: made by a worker under the lock, read by any thread atomically; -1 when none
// can be had.
std::atomic<int> instance{UNMADE};

int load_watch(directory_copy& copy)
{
    return std::atomic_ref<int>(copy.watch).load(std::memory_order_relaxed);
}

#if defined(__linux__)
// File systems of this machine's own disks and memory, where every change is made through this
// kernel and so reported. (Over a network, or through FUSE, another machine or the file
// system's server may change a file unseen.)
int reports_every_change(int dir_fd)
{
    // Their magic numbers, as statfs gives them (not every system's headers name them all).
    static const unsigned long local_kinds[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0x01021994,  // tmpfs
        0xF2F52010,  // f2fs
        0x2FC12FC1,  // zfs
        0xCA451A4E,  // bcachefs
        0x794C7630,  // overlayfs
        0x4D44,      // vfat, msdos
        0x2011BAB0,  // exfat
        0x7366746E,  // ntfs3
        0x5346544E,  // ntfs
        0x9660,      // iso9660
        0x73717368,  // squashfs
        0x3153464A,  // jfs
        0x52654973,  // reiserfs
    };
    struct statfs about;
    if (fstatfs(dir_fd, &about) != 0)
        return 0;
    for (unsigned long kind : local_kinds)
        if (static_cast<unsigned long>(about.f_type) == kind)
            return 1;
    return 0;
}

// Every change to an entry that could change what a look found, and the directory's own going.
constexpr uint32_t WATCHED_CHANGES = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

// The program's thread: the changes queued so far are read, and each marks the copies under
// its watch changed (an overflow of the queue marks every copy). Without the lock: a copy that
// gets its watch meanwhile is looked at only after the change, and one marked as it is let go
// costs its next user a status per file, nothing more. 1, or 0 when the instance cannot be
// read. (Asking first whether anything is queued would cost a host call too, and mostly
// something is: each watch removed leaves word of it.)
int drain_changes(int fd)
{
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t got = read(fd, events, sizeof events);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (got == 0)
            return 1;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            for (directory_copy& copy : directories) {
                int watch = load_watch(copy);
                if (watch >= 0 && (event->wd == watch || (event->mask & IN_Q_OVERFLOW)))
                    std::atomic_ref<uint8_t>(copy.watch_changed).store(1,
                                                                     std::memory_order_relaxed);
            }
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
        if (size_t(got) < sizeof events - sizeof(inotify_event) - NAME_MAX - 1)
            return 1;  // all there was (a later one is read by the next call)
    }
}
#endif

}  // namespace

int watch_before_looks(int index, size_t files, int* add)
{
    *add = 0;
    directory_copy& copy = directories[index];
    if (copy.watch_state == WATCH_SET)
        return copy.watch;
#if defined(__linux__)
    if (copy.watch_state == WATCH_NONE && watching && (files >= WATCH_FILES || watches_asked)) {
        if (instance.load(std::memory_order_relaxed) == UNMADE)
            instance.store(inotify_init1(IN_NONBLOCK | IN_CLOEXEC), std::memory_order_relaxed);
        if (instance.load(std::memory_order_relaxed) >= 0) {
            copy.watch_state = WATCH_ADDING;
            *add = 1;
        } else {
            copy.watch_state = WATCH_FAILED;
        }
    }
#endif
    return -1;
}

int watch_added_by(int index, int dir_fd)
{
    int watch = -1;
#if defined(__linux__)
    // By the descriptor's own name, so that the watch is on the directory the worker reads
    // (whatever its path names now).
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", dir_fd);
    if (reports_every_change(dir_fd))
        watch = inotify_add_watch(instance.load(std::memory_order_relaxed), path,
                                  WATCHED_CHANGES);
    if (watch < 0)
        watch = -1;
#else
    (void)dir_fd;
#endif
    // Handed to the copy before any look under it, so that a change queued from now on marks
    // the copy.
    take_lock();
    directory_copy& copy = directories[index];
    copy.watch_state = watch >= 0 ? WATCH_SET : WATCH_FAILED;
    std::atomic_ref<int>(copy.watch).store(watch, std::memory_order_relaxed);
    pthread_mutex_unlock(&lock);
    return watch;
}

int watch_over(const held_verdict& looked, int watch)
{
    // A name added after the look and a change through it are not seen either: the file's
    // status would show them, but that is what the watch spares.
    return looked.status.links == 1 ? watch : -1;
}

void watch_release(directory_copy& copy)
{
    int watch = copy.watch;
    std::atomic_ref<int>(copy.watch).store(-1, std::memory_order_relaxed);
    copy.watch_state = WATCH_NONE;
    std::atomic_ref<uint8_t>(copy.watch_changed).store(0, std::memory_order_relaxed);
    if (watch < 0)
        return;
    if (running.load(std::memory_order_relaxed) > 0 && closing_watch_count < DIRECTORIES)
        closing_watches[closing_watch_count++] = watch;
    else
        watch_remove(watch);
}

void watch_remove(int watch)
{
#if defined(__linux__)
    // Gone already when its directory was removed. The queue says so too (as for a watch
    // removed here), which marks any copy still under it changed: a watch is on a directory,
    // not on a copy, and two copies of one directory have the same.
    int fd = instance.load(std::memory_order_relaxed);
    if (fd >= 0)
        inotify_rm_watch(fd, watch);
#else
    (void)watch;
#endif
}

int watches_drained()
{
#if defined(__linux__)
    int fd = instance.load(std::memory_order_relaxed);
    return fd >= 0 && drain_changes(fd);
#else
    return 0;
#endif
}

int watched_unchanged(int index, int watch)
{
    if (watch < 0 || index < 0)
        return 0;
    directory_copy& copy = directories[index];
    // Another copy's watch: this one's directory may never have been watched.
    return load_watch(copy) == watch &&
           std::atomic_ref<uint8_t>(copy.watch_changed).load(std::memory_order_relaxed) == 0;
}

void watches_forget_in_child()
{
    int fd = instance.load(std::memory_order_relaxed);
    if (fd >= 0)
        close(fd);
    instance.store(-1, std::memory_order_relaxed);
    closing_watch_count = 0;
    for (directory_copy& copy : directories) {
        copy.watch = -1;
        copy.watch_state = WATCH_NONE;
        copy.watch_changed = 0;
    }
}

}  // namespace read_ahead
