// POSIX implementation of the host calls (host_posix.h). errno is read here and nowhere else:
// every call turns it into -1, after sending device I/O errors through the critical-error
// vector. Interrupted calls (EINTR) are simply repeated; the signal handlers only mark.
#include "platform/host/host_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Linux lists a directory with getdents64 into a buffer of ours; elsewhere, or when the build
// asks for it (the CMake option VEXHOUND_PORTABLE_LISTING), readdir does it.
#ifndef VEXHOUND_PORTABLE_LISTING
#if defined(__linux__)
#define VEXHOUND_PORTABLE_LISTING 0
#else
#define VEXHOUND_PORTABLE_LISTING 1
#endif
#endif
#if !VEXHOUND_PORTABLE_LISTING
#if !defined(__linux__)
#error "getdents64 is Linux's: build with VEXHOUND_PORTABLE_LISTING=1 here"
#endif
#define HOST_GETDENTS 1
#include <sys/syscall.h>
#else
#define HOST_GETDENTS 0
#endif


namespace {

// DOS critical error codes handed to the 24h handler.
constexpr int CRITICAL_WRITE_FAULT = 0x0A;
constexpr int CRITICAL_READ_FAULT = 0x0B;
constexpr int CRITICAL_GENERAL_FAILURE = 0x0C;
// Answers of the critical-error handler.
constexpr int CRITICAL_RETRY = 1;
// A handler that keeps answering retry gets this many repeats, then the call fails.
constexpr int CRITICAL_RETRIES = 3;

int (*critical_error_hook)(int error_code) = nullptr;

int injected_error = 0;
int injected_skip = 0;
int injected_count = 0;
int64_t calls_made = 0;

// Counts the call and, when a failure is injected for it, sets errno and answers 1.
int injected_failure()
{
    calls_made++;
    if (injected_error == 0)
        return 0;
    if (injected_skip > 0) {
        injected_skip--;
        return 0;
    }
    errno = injected_error;
    if (--injected_count <= 0)
        injected_error = 0;
    return 1;
}

int is_device_error(int error_number)
{
    switch (error_number) {
    case EIO:
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
#ifdef ESTALE
    case ESTALE:
#endif
        return 1;
    default:
        return 0;
    }
}

// The error of the last call of this thread that failed (host_last_error_text), 0 for none.
thread_local int last_error = 0;

// Runs call (which returns -1 with errno on failure) until it succeeds, fails for a reason other
// than a device error, or the critical-error handler stops answering retry.
template <typename Call>
long long host_call(int critical_code, Call call)
{
    int retries = 0;
    for (;;) {
        long long result;
        if (injected_failure())
            result = -1;
        else
            result = call();
        if (result >= 0)
            return result;
        if (errno == EINTR)
            continue;
        last_error = errno;
        if (!is_device_error(errno))
            return -1;
        int answer = critical_error_hook != nullptr ? critical_error_hook(critical_code) : 0;
        if (answer != CRITICAL_RETRY || retries >= CRITICAL_RETRIES)
            return -1;
        retries++;
    }
}

#if HOST_GETDENTS
struct linux_dirent64_header {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};
#endif

}  // namespace

namespace {

// A descriptor for look-ups only, for a directory that may be searched but not read.
int open_for_lookups(int dir_fd, const char* name, int flags)
{
#if defined(O_PATH)
    return int(host_call(CRITICAL_GENERAL_FAILURE, [&] {
        return openat(dir_fd, name, flags | O_PATH);
    }));
#elif defined(O_SEARCH)
    return int(host_call(CRITICAL_GENERAL_FAILURE, [&] {
        return openat(dir_fd, name, flags | O_SEARCH);
    }));
#else
    (void)dir_fd;
    (void)name;
    (void)flags;
    return -1;
#endif
}

int open_directory(int dir_fd, const char* name, int flags, int* readable)
{
    int fd = int(host_call(CRITICAL_GENERAL_FAILURE, [&] { return openat(dir_fd, name, flags); }));
    *readable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = open_for_lookups(dir_fd, name, flags);
    return fd;
}

}  // namespace

int host_open_root(const char* host_path, int* readable)
{
    return open_directory(AT_FDCWD, host_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, readable);
}

int host_open_directory(int dir_fd, const char* name, int follow_links, int* readable)
{
    return open_directory(dir_fd, name,
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW),
                          readable);
}

int host_check_searchable(int dir_fd)
{
    // Looking "." up inside the directory needs search permission on it, like any other name.
    struct stat st;
    return host_call(CRITICAL_GENERAL_FAILURE, [&] { return fstatat(dir_fd, ".", &st, 0); }) < 0
               ? -1
               : 0;
}

void host_status_from_stat(const struct stat& st, host_status* status)
{
    status->kind = host_kind_of_mode(st.st_mode);
    status->size = int64_t(st.st_size);
    status->owner_may_write = (st.st_mode & S_IWUSR) != 0;
    status->id = host_file_id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    status->links = uint64_t(st.st_nlink);
#if defined(__APPLE__)
    status->modified_ns = int64_t(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
    status->changed_ns = int64_t(st.st_ctimespec.tv_sec) * 1000000000 + st.st_ctimespec.tv_nsec;
#else
    status->modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    status->changed_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
}

int host_status_at(int dir_fd, const char* name, int follow_links, host_status* status)
{
    struct stat st;
    int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (host_call(CRITICAL_GENERAL_FAILURE, [&] { return fstatat(dir_fd, name, &st, flags); }) < 0)
        return -1;
    host_status_from_stat(st, status);
    return 0;
}

namespace {

// How a call reaches the host: through host_call (counted, retried, critical errors), or
// directly for the read-ahead's worker threads (only an interrupted call is repeated).
struct counted_calls {
    template <typename Call>
    long long operator()(int critical_code, Call call) const
    {
        return host_call(critical_code, call);
    }
    // A call made outside host_call failed (errno says why): a device error goes through the
    // critical-error vector.
    void read_failed(int critical_code) const
    {
        if (is_device_error(errno) && critical_error_hook != nullptr)
            critical_error_hook(critical_code);
    }
};
struct direct_calls {
    template <typename Call>
    long long operator()(int, Call call) const
    {
        for (;;) {
            long long result = call();
            if (result >= 0 || errno != EINTR)
                return result;
        }
    }
    void read_failed(int) const {}
};

// The one listing of a directory, with its host calls made through calls (counted_calls or
// direct_calls): visit(name, kind) for every entry but "." and "..", until it answers other than
// 0 (then -1). Nothing is allocated per entry.
template <typename Calls, typename Visit>
int list_entries(Calls calls, int dir_fd, int rewind, Visit visit)
{
#if HOST_GETDENTS
    if (rewind &&
        calls(CRITICAL_READ_FAULT, [&] { return (long long)lseek(dir_fd, 0, SEEK_SET); }) < 0)
        return -1;
    alignas(8) char buffer[16384];
    for (;;) {
        long long got = calls(CRITICAL_READ_FAULT, [&] {
            return (long long)syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
        });
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        for (long long at = 0; at < got;) {
            auto* entry = reinterpret_cast<linux_dirent64_header*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            if (visit(name, host_kind_of_dirent_type(entry->d_type)) != 0)
                return -1;
        }
    }
#else
    (void)rewind;
    int copy = int(calls(CRITICAL_READ_FAULT, [&] { return dup(dir_fd); }));
    if (copy < 0)
        return -1;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return -1;
    }
    rewinddir(dir);
    int stopped = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        if (visit(name, host_kind_of_dirent_type(entry->d_type)) != 0) {
            stopped = 1;
            break;
        }
    }
    int failed = !stopped && errno != 0;
    if (failed)
        calls.read_failed(CRITICAL_READ_FAULT);
    closedir(dir);
    return failed || stopped ? -1 : 0;
#endif
}

int same_file(const struct stat& st, const host_file_id& id)
{
    return uint64_t(st.st_dev) == id.device && uint64_t(st.st_ino) == id.inode;
}

host_file_id file_id_of(const struct stat& st)
{
    return host_file_id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// The name under which the host reaches the file behind a descriptor itself, whatever name it
// has now (Linux's /proc/self/fd).
void descriptor_path(int fd, char* out, size_t out_size)
{
    snprintf(out, out_size, "/proc/self/fd/%d", fd);
}

// A descriptor of the entry name below dir_fd as it is now (a link as itself) and its status,
// taken without opening the entry: with O_PATH, nothing behind a FIFO or a device is reached.
// -1 when there is no such entry.
template <typename Run>
int open_entry(Run run, int dir_fd, const char* name, struct stat* st)
{
#if defined(O_PATH)
    constexpr int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#endif
    int fd = int(run(CRITICAL_GENERAL_FAILURE, [&] { return openat(dir_fd, name, flags); }));
    if (fd < 0)
        return -1;
    if (run(CRITICAL_GENERAL_FAILURE, [&] { return fstat(fd, st); }) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Open name again with flags and keep it only when it is still the file seen (a host without
// /proc, where a path descriptor cannot be opened for reading itself).
template <typename Run>
int open_same_again(Run run, int dir_fd, const char* name, int flags, const struct stat& seen)
{
    int fd = int(run(CRITICAL_GENERAL_FAILURE, [&] {
        return openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (fd < 0)
        return -1;
    struct stat now;
    if (run(CRITICAL_GENERAL_FAILURE, [&] { return fstat(fd, &now); }) < 0 ||
        !same_file(now, file_id_of(seen))) {
        close(fd);
        return -1;
    }
    return fd;
}

// A descriptor for reading of the regular file name, or -1 (see host_open_read); *checked (when
// not null) receives the status of the file as checked. The entry is opened as it is now, a link
// refused (O_NOFOLLOW) and nothing waited for (O_NONBLOCK, O_NOCTTY): a FIFO, socket or device
// that took a listed file's name is seen by the status of its descriptor and closed unread.
template <typename Run>
int open_regular(Run run, int dir_fd, const char* name, host_file_id* opened,
                 host_status* checked = nullptr)
{
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = int(run(CRITICAL_GENERAL_FAILURE, [&] {
        int got = openat(dir_fd, name, flags);
        // A socket, or a device without its driver, answers ENXIO or ENODEV: that is an entry
        // that is no file (to DOS, no such file), not a failing disk for the critical handler.
        // Only a regular file still there keeps the error as a device's.
        if (got < 0 && (errno == ENXIO || errno == ENODEV)) {
            int error = errno;
            struct stat now;
            if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode))
                error = ENOENT;
            errno = error;
        }
        return got;
    }));
    if (fd < 0)
        return -1;
    struct stat st;
    if (run(CRITICAL_GENERAL_FAILURE, [&] { return fstat(fd, &st); }) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (opened != nullptr)
        *opened = file_id_of(st);
    if (checked != nullptr)
        host_status_from_stat(st, checked);
    return fd;
}

}  // namespace

int host_list_directory(int dir_fd, int rewind, host_entry_visitor visit, void* context)
{
    return list_entries(counted_calls{}, dir_fd, rewind, [&](const char* name, host_kind kind) {
        visit(context, name, kind);
        return 0;
    });
}

int host_list_directory_direct(int dir_fd, int rewind, host_raw_visitor visit, void* context)
{
    return list_entries(direct_calls{}, dir_fd, rewind, [&](const char* name, host_kind kind) {
        return visit(context, name, kind);
    });
}

int host_open_read(int dir_fd, const char* name, host_file_id* opened)
{
    return open_regular(counted_calls{}, dir_fd, name, opened);
}

int host_open_read_status(int dir_fd, const char* name, host_status* status)
{
    return open_regular(counted_calls{}, dir_fd, name, nullptr, status);
}

int host_open_read_direct(int dir_fd, const char* name, host_status* status)
{
    return open_regular(direct_calls{}, dir_fd, name, nullptr, status);
}

int host_create_truncate(int dir_fd, const char* name)
{
    // Check before opening, so that no FIFO or device is ever opened (and truncated).
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return -1;
    int fd = int(host_call(CRITICAL_WRITE_FAULT, [&] {
        return openat(dir_fd, name,
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    }));
    if (fd < 0)
        return -1;
    if (host_call(CRITICAL_GENERAL_FAILURE, [&] { return fstat(fd, &st); }) < 0 ||
        !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int host_read(int fd, void* buffer, int count)
{
    if (count <= 0)
        return count == 0 ? 0 : -1;
    return int(host_call(CRITICAL_READ_FAULT,
                         [&] { return (long long)read(fd, buffer, size_t(count)); }));
}

int host_pread(int fd, void* buffer, int count, uint64_t offset)
{
    if (count <= 0)
        return count == 0 ? 0 : -1;
    return int(host_call(CRITICAL_READ_FAULT, [&] {
        return (long long)pread(fd, buffer, size_t(count), off_t(offset));
    }));
}

int host_pread_direct(int fd, void* buffer, int count, uint64_t offset)
{
    if (count <= 0)
        return count == 0 ? 0 : -1;
    return int(direct_calls{}(CRITICAL_READ_FAULT, [&] {
        return (long long)pread(fd, buffer, size_t(count), off_t(offset));
    }));
}

int host_seek(int fd, uint32_t offset)
{
    return host_call(CRITICAL_READ_FAULT,
                     [&] { return (long long)lseek(fd, off_t(offset), SEEK_SET); }) < 0
               ? -1
               : 0;
}

int host_write_direct(int fd, const void* buffer, size_t count)
{
    const char* at = static_cast<const char*>(buffer);
    while (count > 0) {
        long long wrote = direct_calls{}(CRITICAL_WRITE_FAULT, [&] {
            return (long long)write(fd, at, count);
        });
        if (wrote <= 0)
            return -1;
        at += wrote;
        count -= size_t(wrote);
    }
    return 0;
}

int host_write(int fd, const void* buffer, int count)
{
    const char* at = static_cast<const char*>(buffer);
    while (count > 0) {
        long long wrote = host_call(CRITICAL_WRITE_FAULT,
                                    [&] { return (long long)write(fd, at, size_t(count)); });
        if (wrote <= 0)
            return -1;
        at += wrote;
        count -= int(wrote);
    }
    return 0;
}

int host_close(int fd)
{
    calls_made++;  // never made to fail: the descriptor must go whatever happens
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int host_set_writable(int dir_fd, const char* name, int writable, const host_file_id* expected)
{
    struct stat st;
    int entry = open_entry(counted_calls{}, dir_fd, name, &st);
    if (entry < 0)
        return -1;
    // A link is refused: a mode change would reach its target.
    if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ||
        (expected != nullptr && !same_file(st, *expected))) {
        close(entry);
        return -1;
    }
    mode_t mode = st.st_mode & 07777;
    mode = writable ? (mode | S_IWUSR) : (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
#if defined(O_PATH)
    // The mode of the entry checked, reached through its descriptor, never by name again.
    char path[40];
    descriptor_path(entry, path, sizeof path);
    long long changed =
        host_call(CRITICAL_WRITE_FAULT, [&] { return fchmodat(AT_FDCWD, path, mode, 0); });
    if (changed < 0 && errno == ENOENT) {
        int fd = open_same_again(counted_calls{}, dir_fd, name,
                                 S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY, st);
        changed = fd < 0 ? -1 : host_call(CRITICAL_WRITE_FAULT, [&] { return fchmod(fd, mode); });
        if (fd >= 0)
            close(fd);
    }
#else
    long long changed = host_call(CRITICAL_WRITE_FAULT, [&] { return fchmod(entry, mode); });
#endif
    close(entry);
    return changed < 0 ? -1 : 0;
}

namespace {

// The file moved aside for removal has this name in its private directory.
constexpr const char* REMOVED_NAME = "removed";

// Rename from (below from_dir) to to (below to_dir), never over an existing entry.
int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to)
{
#if defined(RENAME_NOREPLACE)
    long long renamed = host_call(CRITICAL_WRITE_FAULT, [&] {
        return renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
    });
    if (renamed == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // A file system that cannot rename so: a new link refuses an existing name just the same.
    if (host_call(CRITICAL_WRITE_FAULT, [&] { return linkat(from_dir, from, to_dir, to, 0); }) < 0)
        return -1;
    host_call(CRITICAL_WRITE_FAULT, [&] { return unlinkat(from_dir, from, 0); });
    return 0;
}

// Make a directory next to the entry that only this process may change (its owner, mode 0700),
// for moving an entry into before it is checked and removed. Its descriptor (and *made, its
// identity), or -1.
int make_private_directory(int dir_fd, char* name, size_t name_size, host_file_id* made)
{
    static unsigned made_count = 0;
    int attempts = 0;
    for (;;) {
        snprintf(name, name_size, ".vexhound-delete-%ld-%u", long(getpid()), made_count++);
        if (host_call(CRITICAL_WRITE_FAULT, [&] { return mkdirat(dir_fd, name, 0700); }) == 0)
            break;
        if (errno != EEXIST || ++attempts == 100)
            return -1;
    }
    int fd = int(host_call(CRITICAL_GENERAL_FAILURE, [&] {
        return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (fd < 0)
        return -1;
    // Another directory put in its place meanwhile belongs to someone else: not used.
    struct stat st;
    if (host_call(CRITICAL_GENERAL_FAILURE, [&] { return fstat(fd, &st); }) < 0 ||
        st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    *made = file_id_of(st);
    return fd;
}

// Remove the private directory again, by name only while that name is still it.
void remove_private_directory(int dir_fd, const char* name, int fd, const host_file_id& made)
{
    close(fd);
    struct stat st;
    if (host_call(CRITICAL_GENERAL_FAILURE,
                  [&] { return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); }) == 0 &&
        S_ISDIR(st.st_mode) && same_file(st, made))
        host_call(CRITICAL_WRITE_FAULT, [&] { return unlinkat(dir_fd, name, AT_REMOVEDIR); });
}

// Put an entry moved aside back under name, or, when name has been taken meanwhile, under a
// new name of its own, so that nothing is lost and nothing existing is replaced.
void put_back(int room_fd, int dir_fd, const char* name)
{
    if (rename_without_replacing(room_fd, REMOVED_NAME, dir_fd, name) == 0)
        return;
    for (int i = 0; i < 100; i++) {
        char kept[64];
        snprintf(kept, sizeof kept, ".vexhound-kept-%ld-%d", long(getpid()), i);
        if (rename_without_replacing(room_fd, REMOVED_NAME, dir_fd, kept) == 0)
            return;
    }
}

}  // namespace

int host_remove_file(int dir_fd, const char* name, const host_file_id* expected)
{
    char room_name[64];
    host_file_id room_id{};
    int room = make_private_directory(dir_fd, room_name, sizeof room_name, &room_id);
    if (room < 0)
        return -1;
    int result = -1;
    // Whatever has the name now moves into the private directory, where it cannot be swapped
    // for another file between its check and its removal.
    if (host_call(CRITICAL_WRITE_FAULT,
                  [&] { return renameat(dir_fd, name, room, REMOVED_NAME); }) == 0) {
        struct stat st;
        if (host_call(CRITICAL_GENERAL_FAILURE,
                      [&] { return fstatat(room, REMOVED_NAME, &st, AT_SYMLINK_NOFOLLOW); }) ==
                0 &&
            S_ISREG(st.st_mode) && (expected == nullptr || same_file(st, *expected)) &&
            host_call(CRITICAL_WRITE_FAULT, [&] { return unlinkat(room, REMOVED_NAME, 0); }) == 0)
            result = 0;
        if (result != 0)
            put_back(room, dir_fd, name);
    }
    remove_private_directory(dir_fd, room_name, room, room_id);
    return result;
}

int host_working_directory(char* out, int out_size)
{
    if (out_size <= 1)
        return -1;
    return host_call(CRITICAL_GENERAL_FAILURE, [&] {
               return getcwd(out, size_t(out_size)) == nullptr ? -1 : 0;
           }) < 0
               ? -1
               : 0;
}

void host_get_local_time(host_local_time* time_out)
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        memset(&local, 0, sizeof local);
    time_out->year = local.tm_year + 1900;
    time_out->month = local.tm_mon + 1;
    time_out->day = local.tm_mday;
    time_out->weekday = local.tm_wday;
    time_out->hour = local.tm_hour;
    time_out->minute = local.tm_min;
    time_out->second = local.tm_sec;
}

void host_set_critical_error_hook(int (*hook)(int error_code))
{
    critical_error_hook = hook;
}

void host_inject_failure(int error_number, int skip_calls, int failing_calls)
{
    injected_error = failing_calls > 0 ? error_number : 0;
    injected_skip = skip_calls < 0 ? 0 : skip_calls;
    injected_count = failing_calls;
}

int64_t host_call_count()
{
    return calls_made;
}

host_kind host_kind_of_mode(unsigned mode)
{
    if (S_ISREG(mode))
        return HOST_KIND_FILE;
    if (S_ISDIR(mode))
        return HOST_KIND_DIRECTORY;
    if (S_ISLNK(mode))
        return HOST_KIND_LINK;
    return HOST_KIND_OTHER;
}

host_kind host_kind_of_dirent_type(unsigned char type)
{
    switch (type) {
    case DT_REG:
        return HOST_KIND_FILE;
    case DT_DIR:
        return HOST_KIND_DIRECTORY;
    case DT_LNK:
        return HOST_KIND_LINK;
    case DT_UNKNOWN:
        return HOST_KIND_UNKNOWN;
    default:
        return HOST_KIND_OTHER;
    }
}

const char* host_last_error_text()
{
    return last_error != 0 ? std::strerror(last_error) : nullptr;
}

void host_clear_last_error()
{
    last_error = 0;
}

const char* host_entry_kind_text(int dir_fd, const char* name)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "other";
    if (S_ISLNK(st.st_mode))
        return "symbolic link";
    if (S_ISFIFO(st.st_mode))
        return "FIFO";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    if (S_ISCHR(st.st_mode))
        return "character device";
    if (S_ISBLK(st.st_mode))
        return "block device";
    return "other";
}
