// POSIX implementation of the host calls (host_posix.h). errno is read here and nowhere else:
// every call turns it into -1, after sending device I/O errors through the critical-error
// vector. Interrupted calls (EINTR) are simply repeated; the signal handlers only mark.
#include "platform/host_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// Linux lists a directory with getdents64 into a buffer of ours; elsewhere readdir does it.
#if defined(__linux__) && !defined(VEXHOUND_PORTABLE_LISTING)
#define HOST_GETDENTS 1
#include <sys/syscall.h>
#else
#define HOST_GETDENTS 0
#endif

#include "platform/dos_interrupts.h"

namespace {

// DOS critical error codes handed to the 24h handler.
constexpr int CRITICAL_WRITE_FAULT = 0x0A;
constexpr int CRITICAL_READ_FAULT = 0x0B;
constexpr int CRITICAL_GENERAL_FAILURE = 0x0C;
// Answers of the critical-error handler.
constexpr int CRITICAL_RETRY = 1;
// A handler that keeps answering retry gets this many repeats, then the call fails.
constexpr int CRITICAL_RETRIES = 3;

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
        if (!is_device_error(errno))
            return -1;
        int answer = dos_critical_error(critical_code);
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

int host_list_directory(int dir_fd, int rewind, host_entry_visitor visit, void* context)
{
#if HOST_GETDENTS
    if (rewind &&
        host_call(CRITICAL_READ_FAULT, [&] { return (long long)lseek(dir_fd, 0, SEEK_SET); }) < 0)
        return -1;
    alignas(8) char buffer[16384];
    for (;;) {
        long long got = host_call(CRITICAL_READ_FAULT, [&] {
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
            visit(context, name, host_kind_of_dirent_type(entry->d_type));
        }
    }
#else
    (void)rewind;
    int copy = int(host_call(CRITICAL_READ_FAULT, [&] { return dup(dir_fd); }));
    if (copy < 0)
        return -1;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return -1;
    }
    rewinddir(dir);
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        host_kind kind = HOST_KIND_UNKNOWN;
        switch (entry->d_type) {
        case DT_REG: kind = HOST_KIND_FILE; break;
        case DT_DIR: kind = HOST_KIND_DIRECTORY; break;
        case DT_LNK: kind = HOST_KIND_LINK; break;
        case DT_UNKNOWN: break;
        default: kind = HOST_KIND_OTHER; break;
        }
        visit(context, name, kind);
    }
    int failed = errno != 0;
    if (failed && is_device_error(errno))
        dos_critical_error(CRITICAL_READ_FAULT);
    closedir(dir);
    return failed ? -1 : 0;
#endif
}

int host_status_at(int dir_fd, const char* name, int follow_links, host_status* status)
{
    struct stat st;
    int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (host_call(CRITICAL_GENERAL_FAILURE, [&] { return fstatat(dir_fd, name, &st, flags); }) < 0)
        return -1;
    status->kind = host_kind_of_mode(st.st_mode);
    status->size = int64_t(st.st_size);
    status->owner_may_write = (st.st_mode & S_IWUSR) != 0;
    return 0;
}

int host_open_read(int dir_fd, const char* name)
{
    // O_NONBLOCK: a FIFO put where a file was listed must not stall the open.
    int fd = int(host_call(CRITICAL_GENERAL_FAILURE, [&] {
        return openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (fd < 0)
        return -1;
    struct stat st;
    if (host_call(CRITICAL_GENERAL_FAILURE, [&] { return fstat(fd, &st); }) < 0 ||
        !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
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

int host_seek(int fd, uint32_t offset)
{
    return host_call(CRITICAL_READ_FAULT,
                     [&] { return (long long)lseek(fd, off_t(offset), SEEK_SET); }) < 0
               ? -1
               : 0;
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

int host_set_writable(int dir_fd, const char* name, int writable)
{
    struct stat st;
    if (host_call(CRITICAL_GENERAL_FAILURE,
                  [&] { return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); }) < 0)
        return -1;
    if (S_ISLNK(st.st_mode))
        return -1;  // a mode change would reach the link's target
    mode_t mode = st.st_mode & 07777;
    mode = writable ? (mode | S_IWUSR) : (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
    return host_call(CRITICAL_WRITE_FAULT, [&] { return fchmodat(dir_fd, name, mode, 0); }) < 0
               ? -1
               : 0;
}

int host_unlink(int dir_fd, const char* name)
{
    return host_call(CRITICAL_WRITE_FAULT, [&] { return unlinkat(dir_fd, name, 0); }) < 0 ? -1
                                                                                          : 0;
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
