// The read-ahead's worker threads (start_stop.h starts them): the loop that takes the next job
// (choice.h) and one function for each kind of job.
//
// An idle worker watches the count of work posted for IDLE_SPIN_NS (while the walk goes on, the
// next listing mostly comes sooner), then sleeps on that count (a futex on Linux, outside the
// lock) until the program posts a listing (or, while the window is full, until a quarter of it
// has been given back). The program wakes one sleeping worker at most, and none while a worker
// still watches; a worker woken that finds work wakes the next once it has let the lock go. After
// IDLE_STOP_NS asleep with nothing to do the workers end (the walk is over, or waits for the
// user), and the next listing starts them again; so an idle program uses no processor time.
//
// A worker that lists a subdirectory ahead then reads its likely candidates into buffers kept
// for listings ahead, since the walk wants them the moment it lists the directory, before any
// other worker could start on them. When the program takes the listing and lists the directory,
// each such buffer whose file is one of the directory's candidates becomes that candidate's, as
// if read after the listing; the others are given back.
//
// The workers call the host directly (the direct calls of host_posix.h, or the system itself),
// never through its counted calls: their failures are never reported, only dropped, and the
// program's own call then does the real I/O with every DOS rule (critical-error vector, injected
// test failures, call counts) on the program's thread. Which files are candidates, and where
// their entry is, the policy handed over at start says (readahead.h).
#include "platform/files/readahead/start_stop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/files/readahead/choice.h"
#include "platform/files/readahead/records.h"

#if READAHEAD_FUTEX
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

namespace read_ahead {

namespace {

// Reads count bytes at offset, repeating short reads; the number read.
int64_t read_at(int fd, uint8_t* buffer, int64_t count, int64_t offset)
{
    int64_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, buffer + done, size_t(count - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

// Outside the lock: sleeps until work_posted is no longer posted, or for ns at most; 1 when the
// time ran out. A return after sleeping counts in wake_count. The count of sleepers is raised before work_posted is looked at, and the poster
// bumps work_posted before it looks at the count, so that a wake-up is never missed.
int idle_sleep(uint32_t posted, int64_t ns, int index)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t deadline = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + ns;
#if READAHEAD_FUTEX
    for (int slept = 0;; slept = 1) {
        idle_workers.fetch_add(1);
        if (work_posted.load() != posted) {
            idle_workers.fetch_sub(1);
            wake_count.fetch_add(slept, std::memory_order_relaxed);
            return 0;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = deadline - (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
        if (left <= 0) {
            idle_workers.fetch_sub(1);
            wake_count.fetch_add(slept, std::memory_order_relaxed);
            return 1;
        }
        timespec wait{time_t(left / 1000000000), long(left % 1000000000)};
        asleep_on[index].store(int64_t(posted));
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&work_posted), FUTEX_WAIT_PRIVATE, posted,
                &wait, nullptr, 0);
        asleep_on[index].store(-1);
        idle_workers.fetch_sub(1);
    }
#else
    timespec until{time_t(deadline / 1000000000), long(deadline % 1000000000)};
    int timed_out = 0;
    pthread_mutex_lock(&idle_lock);
    idle_workers.fetch_add(1);
    int slept = 0;
    while (work_posted.load() == posted && !timed_out) {
        asleep_on[index].store(int64_t(posted));
        timed_out = pthread_cond_timedwait(&work_ready, &idle_lock, &until) == ETIMEDOUT;
        slept = 1;
    }
    asleep_on[index].store(-1);
    idle_workers.fetch_sub(1);
    wake_count.fetch_add(slept, std::memory_order_relaxed);
    pthread_mutex_unlock(&idle_lock);
    return timed_out && work_posted.load() == posted;
#endif
}

// Opens and reads one candidate into slot (outside the lock); 0, or -1 with nothing kept open.
// Like the program's own open, it never follows a link and opens nothing but a regular file.
// The head is read, and the region from where the policy says the program will likely read
// its 8 KB (only a guess: a wrong one costs a real read).
int fetch(int dir_fd, const char* name, int exe, window_slot& slot)
{
    // The status taken when the file was checked, through the descriptor opened since.
    host_status file;
    int fd = host_open_read_direct(dir_fd, name, &file);
    if (fd < 0)
        return -1;
    const readahead_policy& rules = policy();
    if (file.kind != HOST_KIND_FILE || !rules.candidate_size(file.size)) {
        close(fd);
        return -1;
    }
    int64_t size = file.size;
    int64_t first = size <= SLOT_BYTES ? size : HEAD_BYTES;
    if (read_at(fd, slot.buffer, first, 0) != first) {
        close(fd);
        return -1;
    }
    slot.head_bytes = first;
    slot.region_at = 0;
    slot.region_bytes = 0;
    int64_t entry = -1;
    int32_t offset;
    if (first < size &&
        rules.entry_offset(slot.buffer, int(first), exe,
                           size > INT32_MAX ? INT32_MAX : int32_t(size), &offset) == 0)
        entry = offset;
    if (entry >= 0 && entry < size && entry + REGION_BYTES > HEAD_BYTES) {
        int64_t want = size - entry < REGION_BYTES ? size - entry : REGION_BYTES;
        if (read_at(fd, slot.buffer + HEAD_BYTES, want, entry) == want) {
            slot.region_at = entry;
            slot.region_bytes = want;
        }
    }
    slot.fd = fd;
    slot.device = dev_t(file.id.device);
    slot.inode = ino_t(file.id.inode);
    slot.size = size;
    slot.modified = timespec{time_t(file.modified_ns / 1000000000), long(file.modified_ns % 1000000000)};
    slot.changed = timespec{time_t(file.changed_ns / 1000000000), long(file.changed_ns % 1000000000)};
    slot.owner_may_write = uint8_t(file.owner_may_write != 0);
    return 0;
}

// Decodes one member of a container into slot (outside the lock), as fetch reads a file: its
// head and its entry region, a member that fits the buffer whole; 0, or -1 when any of that
// cannot be decoded (then the program's own read meets the same failure).
int fetch_member(const std::shared_ptr<container_state>& container, int32_t member,
                 int64_t size, int exe, window_slot& slot)
{
    const readahead_policy& rules = policy();
    if (!rules.candidate_size(size))
        return -1;
    std::unique_ptr<dos_source_file> reader;
    try {
        reader = container_open_member_direct(container, member);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int64_t first = size <= SLOT_BYTES ? size : HEAD_BYTES;
    if (reader->read_at(slot.buffer, int(first), 0) != first)
        return -1;
    slot.head_bytes = first;
    slot.region_at = 0;
    slot.region_bytes = 0;
    int32_t offset;
    if (first < size &&
        rules.entry_offset(slot.buffer, int(first), exe,
                           size > INT32_MAX ? INT32_MAX : int32_t(size), &offset) == 0 &&
        offset >= 0 && offset < size && offset + REGION_BYTES > HEAD_BYTES) {
        int64_t want = size - offset < REGION_BYTES ? size - offset : REGION_BYTES;
        if (reader->read_at(slot.buffer + HEAD_BYTES, int(want), uint64_t(offset)) != want)
            return -1;
        slot.region_at = offset;
        slot.region_bytes = want;
    }
    slot.fd = -1;
    slot.device = 0;
    slot.inode = 0;
    slot.size = size;
    slot.modified = timespec{0, 0};
    slot.changed = timespec{0, 0};
    slot.owner_may_write = 0;
    return 0;
}

// Looks an entry of a directory being warmed up (outside the lock).
int warm_listed(void* context, const char* name, host_kind)
{
    struct stat st;
    fstatat(*static_cast<int*>(context), name, &st, AT_SYMLINK_NOFOLLOW);
    return 0;
}

// Looks name up and, for a directory, lists it and looks up its entries (outside the lock).
void warm(int dir_fd, const char* name, int directory)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !directory || !S_ISDIR(st.st_mode))
        return;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    host_list_directory_direct(fd, 0, warm_listed, &fd);
    close(fd);
}

// Looks at the file name below dir_fd for a container (outside the lock), as the program's own
// look does but through direct calls: 0 with the verdict and the status of the file read in
// *out, or -1 (not a regular file now, or a read failed: no verdict).
int look_for_container(int dir_fd, const char* name, held_verdict* out)
{
    host_status file;
    int fd = host_open_read_direct(dir_fd, name, &file);
    if (fd < 0)
        return -1;
    int found = -1;
    if (file.kind == HOST_KIND_FILE)
        found = file.size > 0 ? container_recognise_host_direct(fd, uint64_t(file.size)) : 0;
    // A container the walk will enter: what it holds is decoded ahead too.
    if (found == 1)
        container_predecode_host_direct(fd, file);
    close(fd);
    if (found < 0)
        return -1;
    out->container = uint8_t(found);
    out->status = file;
    return 0;
}

void upper_name(const char* name, char* out);

// Whether the program may want the status of file name of a listing ahead (bare_files_ahead).
int file_status_wanted(const char* name)
{
    if (!bare_files_ahead.load(std::memory_order_relaxed))
        return 1;
    char key[NAME_MAX + 1];
    upper_name(name, key);
    int is_exe = 0;
    return policy().candidate_name(key, &is_exe);
}

// One entry of a listing ahead, with its status when the program's listing could want it.
void add_listed(int dir_fd, const char* name, host_kind listed_kind, listing_ahead& held)
{
    listed_entry entry{uint32_t(held.names.size()), listed_kind, 0, 0, HOST_KIND_UNKNOWN, 0};
    if ((listed_kind == HOST_KIND_FILE && file_status_wanted(name)) ||
        listed_kind == HOST_KIND_DIRECTORY || listed_kind == HOST_KIND_UNKNOWN) {
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.status_known = 1;
            entry.kind = host_kind_of_mode(st.st_mode);
            entry.size = int64_t(st.st_size);
            entry.owner_may_write = (st.st_mode & S_IWUSR) != 0;
        }
    }
    held.names.insert(held.names.end(), name, name + strlen(name) + 1);
    held.entries.push_back(entry);
}

// A listing ahead being made: the directory's descriptor, and whether memory ran out.
struct listing_fill {
    int fd;
    listing_ahead* held;
    int out_of_memory;
};

// Each entry of the host's listing goes to add_listed; memory that runs out stops the listing.
int fill_listed(void* context, const char* name, host_kind kind)
{
    listing_fill& fill = *static_cast<listing_fill*>(context);
    try {
        add_listed(fill.fd, name, kind, *fill.held);
    } catch (const std::bad_alloc&) {
        fill.out_of_memory = 1;
        return -1;
    }
    return 0;
}

// Lists the subdirectory name below dir_fd into held (outside the lock); 0, or -1. On success
// *kept is a descriptor of the subdirectory for the caller to close, or -1. It never follows a
// link and opens nothing but a directory. Memory that runs out throws std::bad_alloc with
// nothing kept open.
int list_ahead(int dir_fd, const char* name, listing_ahead& held, int* kept)
{
    *kept = -1;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    held.device = st.st_dev;
    held.inode = st.st_ino;
    held.modified = modified_of(st);
    held.changed = changed_of(st);
    held.names.clear();
    held.entries.clear();
    listing_fill fill{fd, &held, 0};
    if (host_list_directory_direct(fd, 0, fill_listed, &fill) != 0) {
        close(fd);
        if (fill.out_of_memory)
            throw std::bad_alloc();
        return -1;
    }
    *kept = fd;
    return 0;
}

// Upper case of an ASCII name, as the DOS names of most candidates are.
void upper_name(const char* name, char* out)
{
    size_t i = 0;
    for (; name[i] && i < NAME_MAX; i++)
        out[i] = name[i] >= 'a' && name[i] <= 'z' ? char(name[i] - 32) : name[i];
    out[i] = 0;
}

// Byte order of the upper case of two ASCII names, the order of most DOS names.
int upper_less(const char* a, const char* b)
{
    for (;; a++, b++) {
        unsigned char x = uint8_t(*a >= 'a' && *a <= 'z' ? *a - 32 : *a);
        unsigned char y = uint8_t(*b >= 'a' && *b <= 'z' ? *b - 32 : *b);
        if (x != y)
            return x < y;
        if (x == 0)
            return 0;
    }
}

// The subdirectories of a fresh listing ahead, in the likely order of the walk (outside the
// lock: the listing is not ready yet).
void order_subdirectories(listing_ahead& held)
{
    held.subdirs.clear();
    for (size_t e = 0; e < held.entries.size(); e++) {
        const listed_entry& entry = held.entries[e];
        if (entry.listed_kind == HOST_KIND_DIRECTORY ||
            (entry.listed_kind == HOST_KIND_UNKNOWN && entry.status_known &&
             entry.kind == HOST_KIND_DIRECTORY))
            held.subdirs.push_back(uint32_t(e));
    }
    const char* names = held.names.data();
    std::sort(held.subdirs.begin(), held.subdirs.end(), [&](uint32_t a, uint32_t b) {
        return upper_less(names + held.entries[a].name_at, names + held.entries[b].name_at);
    });
    held.sub_held.assign(held.subdirs.size(), -1);
}

// The entries of a fresh listing ahead that the walk will likely take first: files the policy
// calls candidates by their size and the upper case of their name, first in byte order of that
// name (the order of most DOS names). Only a guess: a wrong one costs a buffer given back unused.
// Their indexes in held.entries go to chosen, and whether each is an EXE program to exe; their
// number is returned.
int likely_first_candidates(const listing_ahead& held, int wanted, size_t* chosen, uint8_t* exe)
{
    const readahead_policy& rules = policy();
    char keys[EARLY_PER_LISTING][NAME_MAX + 1];
    int count = 0;
    for (size_t e = 0; e < held.entries.size(); e++) {
        const listed_entry& entry = held.entries[e];
        if (!entry.status_known || entry.kind != HOST_KIND_FILE || !rules.candidate_size(entry.size))
            continue;
        char key[NAME_MAX + 1];
        upper_name(held.names.data() + entry.name_at, key);
        int is_exe = 0;
        if (!rules.candidate_name(key, &is_exe))
            continue;
        int at = count;
        while (at > 0 && strcmp(key, keys[at - 1]) < 0)
            at--;
        if (at >= wanted)
            continue;
        int last = count < wanted ? count : wanted - 1;
        for (int i = last; i > at; i--) {
            memcpy(keys[i], keys[i - 1], sizeof keys[i]);
            chosen[i] = chosen[i - 1];
            exe[i] = exe[i - 1];
        }
        memcpy(keys[at], key, sizeof key);
        chosen[at] = e;
        exe[at] = uint8_t(is_exe);
        if (count < wanted)
            count++;
    }
    return count;
}

// With containers shown, the files of a listing ahead being made (held) to look at for
// containers after it is ready: the files of some size whose names make them no programs (one
// that the program's listing names otherwise is looked at again there), in the likely order of
// the walk. Their indexes in entries go to at and their names, each ending in a NUL, to names;
// held's verdicts are sized for them. Memory that runs out throws std::bad_alloc.
void files_to_probe(listing_ahead& held, std::vector<uint32_t>& at, std::vector<char>& names)
{
    at.clear();
    names.clear();
    held.verdict_known.clear();
    if (!verdicts_ahead.load(std::memory_order_relaxed))
        return;
    const readahead_policy& rules = policy();
    for (size_t e = 0; e < held.entries.size(); e++) {
        const listed_entry& entry = held.entries[e];
        // A file whose status was not wanted is looked at whatever its size.
        if (entry.status_known ? entry.kind != HOST_KIND_FILE || entry.size <= 0
                               : entry.listed_kind != HOST_KIND_FILE)
            continue;
        char key[NAME_MAX + 1];
        upper_name(held.names.data() + entry.name_at, key);
        int is_exe = 0;
        if (!rules.candidate_name(key, &is_exe))
            at.push_back(uint32_t(e));
    }
    if (at.empty())
        return;
    const char* listed = held.names.data();
    const std::vector<listed_entry>& entries = held.entries;
    std::sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
        return upper_less(listed + entries[a].name_at, listed + entries[b].name_at);
    });
    for (uint32_t e : at) {
        const char* name = listed + entries[e].name_at;
        names.insert(names.end(), name, name + strlen(name) + 1);
    }
    held.verdict_known.assign(entries.size(), 0);
    held.verdicts.resize(entries.size());
}

// Outside the lock: watches work_posted for up to IDLE_SPIN_NS; 1 when it changed from posted.
int watch_for_work(uint32_t posted)
{
    int64_t until = 0;
    for (int round = 0;; round++) {
        for (int i = 0; i < 64; i++) {
            if (work_posted.load(std::memory_order_acquire) != posted)
                return 1;
            spin_pause();
        }
        int64_t now = now_ns();
        if (round == 0)
            until = now + (lean ? LEAN_IDLE_SPIN_NS : IDLE_SPIN_NS);
        else if (now >= until)
            return 0;
    }
}

// Under the lock, as the last worker ends: the descriptors waiting to be closed are closed.
void close_waiting()
{
    while (closing_count > 0)
        close(closing_fds[--closing_count]);
    while (closing_watch_count > 0)
        watch_remove(closing_watches[--closing_watch_count]);
    for (int i = 0; retired_slots.load(std::memory_order_acquire) > 0 && i < all_slots; i++) {
        if (load(slots[i].state) == SLOT_RETIRED) {
            if (slots[i].fd >= 0)  // a member's buffer has none
                close(slots[i].fd);
            slots[i].fd = -1;
            store(slots[i].state, SLOT_FREE);
            retired_slots.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}


// Each job runs with the lock held on entry and on return; it lets the lock go while it
// calls the host.

// JOB_CLOSE: closes a descriptor given up, or removes a watch, outside the lock (a member's
// buffer given back has no descriptor: it is free now).
void close_job(const job& next, int wake_next)
{
    if (next.fd < 0 && next.watch < 0)
        return;
    unlock_waking(wake_next);
    if (next.fd >= 0)
        close(next.fd);
    if (next.watch >= 0)
        watch_remove(next.watch);
    take_lock();
}

// JOB_WARM: looks an entry of the deepest listing up (and lists it, for a subdirectory).
void warm_entry_job(const job& next, int wake_next)
{
    char name[NAME_MAX + 1];
    level& listing = levels[next.level];
    const warm_entry& entry = listing.warm[next.candidate];
    const char* listed_name = listing.names.data() + entry.name_at;
    size_t length = strnlen(listed_name, NAME_MAX);
    memcpy(name, listed_name, length);
    name[length] = 0;
    int is_directory = entry.directory;
    int directory = listing.directory;
    directories[directory].refs++;
    int dir_fd = directories[directory].fd;
    busy_workers++;
    unlock_waking(wake_next);
    warm(dir_fd, name, is_directory);
    take_lock();
    busy_workers--;
    release_directory(directory);
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
}

// JOB_STATUSES: the lean worker takes the statuses of a few entries of the deepest listing.
void statuses_job(const job& next, int wake_next)
{
    level& listing = levels[next.level];
    uint32_t serial = listing.serial, epoch = listing.ahead_epoch, look_epoch = listing.look_epoch;
    int directory = listing.directory;
    directories[directory].refs++;
    int dir_fd = directories[directory].fd;
    int count = next.slot;
    char names[STATUS_BATCH][NAME_MAX + 1];
    // Files to look at for a container: their status comes with the look.
    int probe[STATUS_BATCH];
    int verdicts_made = listing.verdict_state.size() == listing.warm.size();
    for (int k = 0; k < count; k++) {
        const warm_entry& entry = listing.warm[next.candidate + size_t(k)];
        const char* listed_name = listing.names.data() + entry.name_at;
        size_t length = strnlen(listed_name, NAME_MAX);
        memcpy(names[k], listed_name, length);
        names[k][length] = 0;
        probe[k] = verdicts_made && entry.probe;
    }
    int add_watch = 0, watch = -1;
    for (int k = 0; k < count && watch < 0 && !add_watch; k++)
        if (probe[k])
            watch = watch_before_looks(directory, listing.probes, &add_watch);
    // A status taken after this may stand for the entry while this layer changes
    // nothing more.
    uint64_t generation = change_generation.load(std::memory_order_acquire);
    busy_workers++;
    unlock_waking(wake_next);
    if (add_watch)
        watch = watch_added_by(directory, dir_fd);
    ahead_status taken[STATUS_BATCH];
    int known[STATUS_BATCH];
    held_verdict looked[STATUS_BATCH];
    for (int k = 0; k < count; k++) {
        if (probe[k] && look_for_container(dir_fd, names[k], &looked[k]) == 0) {
            looked[k].watch = watch_over(looked[k], watch);
            looked[k].of_level = 1;
            looked[k].epoch = look_epoch;
            looked[k].generation = generation;
            const host_status& file = looked[k].status;
            known[k] = 1;
            taken[k] = ahead_status{entry_status{1, uint8_t(file.owner_may_write != 0), file.kind,
                                                 file.size, file.id, file.modified_ns,
                                                 file.changed_ns},
                                    generation};
            continue;
        }
        probe[k] = 0;
        struct stat st;
        known[k] = fstatat(dir_fd, names[k], &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known[k]) {
            host_status file;
            host_status_from_stat(st, &file);
            taken[k] = ahead_status{entry_status{1, uint8_t(file.owner_may_write != 0), file.kind,
                                                 file.size, file.id, file.modified_ns,
                                                 file.changed_ns},
                                    generation};
        }
    }
    take_lock();
    busy_workers--;
    release_directory(directory);
    if (next.level < level_count && levels[next.level].serial == serial) {
        level& now = levels[next.level];
        for (int k = 0; k < count; k++) {
            size_t at = next.candidate + size_t(k);
            if (known[k] && now.ahead_epoch == epoch) {
                now.ahead[at] = taken[k];
                store(now.ahead_state[at], STATUS_TAKEN);
            } else {
                store(now.ahead_state[at], STATUS_NONE);
            }
            // A verdict stands on its own (the program checks the file's status now).
            if (probe[k] && now.verdict_state.size() == now.warm.size() &&
                load(now.verdict_state[at]) == STATUS_NONE) {
                now.verdicts[at] = looked[k];
                store(now.verdict_state[at], STATUS_TAKEN);
            }
        }
    }
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
}

// JOB_VERDICTS: a worker looks at a few files of the deepest listing for containers.
void verdicts_job(const job& next, int wake_next)
{
    level& listing = levels[next.level];
    uint32_t serial = listing.serial, look_epoch = listing.look_epoch;
    uint64_t generation = change_generation.load(std::memory_order_acquire);
    int directory = listing.directory;
    int dir_fd = -1;
    if (directory >= 0) {
        directories[directory].refs++;
        dir_fd = directories[directory].fd;
    }
    char names[VERDICT_BATCH][NAME_MAX + 1];
    size_t at[VERDICT_BATCH] = {};
    int count = 0;
    for (size_t i = next.candidate;
         i < next.candidate + size_t(next.slot) && count < int(VERDICT_BATCH); i++) {
        if (!listing.warm[i].probe || load(listing.verdict_state[i]) != STATUS_TAKING)
            continue;
        const char* listed_name = listing.names.data() + listing.warm[i].name_at;
        size_t length = strnlen(listed_name, NAME_MAX);
        memcpy(names[count], listed_name, length);
        names[count][length] = 0;
        at[count++] = i;
    }
    // A directory of a container: its members are looked at, the container kept alive
    // meanwhile (gone: the walk has left it, and there is nothing to look at).
    std::shared_ptr<container_state> container;
    int32_t members[VERDICT_BATCH] = {};
    if (listing.container_id != nullptr) {
        container = listing.container.lock();
        for (int k = 0; k < count; k++)
            members[k] = listing.warm_member[at[k]];
    }
    int add_watch = 0;
    int watch = directory >= 0 && count > 0
                    ? watch_before_looks(directory, listing.probes, &add_watch)
                    : -1;
    busy_workers++;
    unlock_waking(wake_next);
    if (add_watch)
        watch = watch_added_by(directory, dir_fd);
    held_verdict looked[VERDICT_BATCH];
    int known[VERDICT_BATCH] = {};
    for (int k = 0; k < count; k++) {
        if (directory < 0) {
            int found = container == nullptr
                            ? -1
                            : container_recognise_member_direct(container, members[k]);
            known[k] = found >= 0;
            looked[k] = held_verdict{uint8_t(found > 0), host_status{}};
        } else {
            known[k] = look_for_container(dir_fd, names[k], &looked[k]) == 0;
            looked[k].watch = watch_over(looked[k], watch);
            looked[k].of_level = 1;
            looked[k].epoch = look_epoch;
            looked[k].generation = generation;
        }
    }
    take_lock();
    busy_workers--;
    if (directory >= 0)
        release_directory(directory);
    else
        leave_container(container);
    if (next.level < level_count && levels[next.level].serial == serial) {
        level& now = levels[next.level];
        for (int k = 0; k < count; k++) {
            if (known[k])
                now.verdicts[at[k]] = looked[k];
            // One that failed is left to the program's own look (never taken again).
            exchange_if(now.verdict_state[at[k]], STATUS_TAKING,
                        known[k] ? STATUS_TAKEN : STATUS_DONE);
        }
    }
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
}

// JOB_LIST_AHEAD: lists a subdirectory ahead, then reads its likely first candidates into
// buffers kept for listings ahead.
void list_ahead_job(const job& next, int wake_next)
{
    char name[NAME_MAX + 1];
    // list_job has counted this worker as a reader of the parent's descriptor.
    int directory = next.level;
    int dir_fd = directories[directory].fd;
    listing_ahead& held = listings[next.slot];
    const char* listed_name = strrchr(held.path.c_str(), '/') + 1;
    size_t length = strnlen(listed_name, NAME_MAX);
    memcpy(name, listed_name, length);
    name[length] = 0;
    // Buffers kept for listings ahead that are free now (others hold files read with
    // listings, some of them now candidates of the levels they became).
    int early[EARLY_PER_LISTING], early_free = 0, closing[EARLY_PER_LISTING], closes = 0;
    for (int index = slot_count; index < all_slots && early_free < EARLY_PER_LISTING;
         index++) {
        uint8_t state = load(slots[index].state);
        if (state == SLOT_RETIRED) {
            closing[closes++] = slots[index].fd;
            slots[index].fd = -1;
            retired_slots.fetch_sub(1, std::memory_order_relaxed);
        } else if (state != SLOT_FREE) {
            continue;
        }
        store(slots[index].state, SLOT_FETCHING);
        early[early_free++] = index;
    }
    busy_workers++;
    unlock_waking(wake_next);
    for (int k = 0; k < closes; k++)
        close(closing[k]);
    int kept = -1;
    size_t chosen[EARLY_PER_LISTING];
    uint8_t exe[EARLY_PER_LISTING];
    char early_names[EARLY_PER_LISTING][NAME_MAX + 1];
    int early_count = 0;
    int listed = -1;
    std::vector<uint32_t> probe_at;
    std::vector<char> probe_names;
    try {
        listed = list_ahead(dir_fd, name, held, &kept);
        if (listed == 0)
            order_subdirectories(held);
        if (listed == 0)
            files_to_probe(held, probe_at, probe_names);
    } catch (const std::bad_alloc&) {
        // Memory ran out: this listing fails, its memory goes back, and nothing more is
        // listed ahead.
        out_of_memory.store(1, std::memory_order_relaxed);
        if (listed == 0 && kept >= 0)
            close(kept);  // order_subdirectories failed after the listing
        listed = -1;
        kept = -1;
        std::vector<char>().swap(held.names);
        std::vector<listed_entry>().swap(held.entries);
        std::vector<uint32_t>().swap(held.subdirs);
        std::vector<int8_t>().swap(held.sub_held);
        std::vector<uint8_t>().swap(held.verdict_known);
        std::vector<held_verdict>().swap(held.verdicts);
        probe_at.clear();
    }
    if (listed == 0) {
        if (kept >= 0)
            early_count = likely_first_candidates(held, early_free, chosen, exe);
        for (int k = 0; k < early_count; k++) {
            const char* early_name = held.names.data() + held.entries[chosen[k]].name_at;
            size_t early_length = strnlen(early_name, NAME_MAX);
            memcpy(early_names[k], early_name, early_length);
            early_names[k][early_length] = 0;
        }
    }
    take_lock();
    release_directory(directory);
    // The listing is ready before its first candidates are read, so that the listings
    // below it can start and the program can take it at once; each candidate read
    // joins it while it is still this listing.
    uint32_t own = held.own;
    int own_directory = -1, early_fd = -1;
    if (listed == 0 && parent_valid(held)) {
        // Its own descriptor stays open for the listings below it and for its level.
        for (int d = 0; d < DIRECTORIES && kept >= 0; d++) {
            if (directories[d].fd < 0 && directories[d].refs == 0) {
                directories[d].fd = kept;
                directories[d].refs = 2;  // the listing's, and this worker's for now
                held.directory = d;
                own_directory = d;
                early_fd = kept;
                kept = -1;
            }
        }
        held.early_count = 0;
        held.state = LISTING_READY;
    } else {
        free_listing(next.slot);
    }
    listings_finished.fetch_add(1, std::memory_order_release);
    if (program_waiting_listing)
        pthread_cond_broadcast(&listing_done);
    if (own_directory < 0)
        early_count = 0;
    for (int k = early_count; k < early_free; k++)
        store(slots[early[k]].state, SLOT_FREE);
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
    pthread_mutex_unlock(&lock);
    if (kept >= 0)
        close(kept);
    for (int k = 0; k < early_count; k++) {
        window_slot& slot = slots[early[k]];
        int fetched = fetch(early_fd, early_names[k], exe[k], slot) == 0;
        take_lock();
        if (fetched && held.own == own && held.state == LISTING_READY) {
            slot.level = -1;
            store(slot.state, SLOT_READY);
            held.early_slot[held.early_count] = early[k];
            held.early_name_at[held.early_count] = held.entries[chosen[k]].name_at;
            held.early_count++;
        } else {
            if (fetched)
                retire(slot);
            else
                store(slot.state, SLOT_FREE);
        }
        pthread_mutex_unlock(&lock);
    }
    // Then its files that are no programs, for containers, while it is still this listing and
    // not taken: the program's listing takes what is made by then.
    int watch = -1;
    if (!probe_at.empty() && own_directory >= 0) {
        int add_watch = 0;
        take_lock();
        watch = watch_before_looks(own_directory, probe_at.size(), &add_watch);
        pthread_mutex_unlock(&lock);
        if (add_watch)
            watch = watch_added_by(own_directory, early_fd);
    }
    const char* probe_name = probe_names.data();
    for (size_t k = 0; k < probe_at.size() && own_directory >= 0; k++) {
        held_verdict looked;
        int known = look_for_container(early_fd, probe_name, &looked) == 0;
        looked.watch = watch_over(looked, watch);
        probe_name += strlen(probe_name) + 1;
        take_lock();
        int still = held.own == own && held.state == LISTING_READY && !stopping;
        if (still && known) {
            held.verdicts[probe_at[k]] = looked;
            held.verdict_known[probe_at[k]] = 1;
        }
        pthread_mutex_unlock(&lock);
        if (!still)
            break;
    }
    take_lock();
    if (own_directory >= 0)
        release_directory(own_directory);
    busy_workers--;
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
}

// JOB_FETCH: reads a candidate of a level into its buffer (a file of a host directory, or a
// member of a container decoded) and publishes it.
void fetch_job(const job& next, int wake_next)
{
    char name[NAME_MAX + 1];
    level& listing = levels[next.level];
    const candidate& entry = listing.candidates[next.candidate];
    uint32_t serial = listing.serial;
    int directory = listing.directory;
    const char* listed_name = listing.names.data() + entry.name_at;
    size_t length = strnlen(listed_name, NAME_MAX);
    memcpy(name, listed_name, length);
    name[length] = 0;
    int exe = entry.exe;
    int32_t member = entry.member;
    int64_t member_size = entry.member_size;
    // A member's container, kept alive while it is decoded (gone: the walk has left it).
    std::shared_ptr<container_state> container;
    if (listing.container_id != nullptr) {
        container = listing.container.lock();
        listing.busy = listing.in_order;
    }
    window_slot& slot = slots[next.slot];
    store(slot.state, SLOT_FETCHING);
    slot.level = next.level;
    slot.serial = serial;
    slot.candidate = next.candidate;
    slot.generation = change_generation.load(std::memory_order_acquire);
    int dir_fd = -1;
    if (directory >= 0) {
        directories[directory].refs++;
        dir_fd = directories[directory].fd;
    }
    busy_workers++;
    unlock_waking(wake_next);

    if (next.fd >= 0)
        close(next.fd);
    int64_t fetch_start = now_ns();
    int fetched = -1;
    if (directory >= 0)
        fetched = fetch(dir_fd, name, exe, slot);
    else if (container != nullptr)
        fetched = fetch_member(container, member, member_size, exe, slot);
    while (fetches_held.load(std::memory_order_acquire)) {
        timespec pause{0, 1000000};  // tests only: dos_readahead_hold_fetches
        nanosleep(&pause, nullptr);
    }
    int64_t fetch_time = now_ns() - fetch_start;

    take_lock();
    busy_workers--;
    if (directory >= 0) {
        // Decoding says nothing of how fast the host reads: only files count.
        fetch_ns_average = (fetch_ns_average * 7 + fetch_time) / 8;
        release_directory(directory);
    } else {
        if (next.level < level_count && levels[next.level].serial == serial)
            levels[next.level].busy = 0;
        leave_container(container);
    }
    int published = 0;
    if (fetched == 0 && next.level < level_count && levels[next.level].serial == serial) {
        candidate& wanted = levels[next.level].candidates[next.candidate];
        wanted.slot = int16_t(next.slot);
        store(slot.state, SLOT_READY);
        published = exchange_if(wanted.state, CANDIDATE_FETCHING, CANDIDATE_READY);
    } else if (next.level < level_count && levels[next.level].serial == serial) {
        exchange_if(levels[next.level].candidates[next.candidate].state, CANDIDATE_FETCHING,
                    CANDIDATE_DROPPED);
    }
    if (!published) {
        if (slot.fd >= 0)
            retire(slot);
        else
            store(slot.state, SLOT_FREE);
    }
    if (program_waiting_fetch)
        pthread_cond_broadcast(&fetch_done);
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
}

}  // namespace

// The first worker warms first, the others read first; the ones past FAST_READ_WORKERS work
// only while reads are slow.
void* worker_main(void* argument)
{
    int index = int(reinterpret_cast<intptr_t>(argument));
    int woken = 0;
    take_lock();
    while (!stopping && !idle_stopped) {
        job next = index == 0 ? warm_job(1) : job{JOB_NONE, -1, -1, -1, 0};
        int reads = index < FAST_READ_WORKERS || fetch_ns_average >= COLD_FETCH_NS;
        // The lean worker takes the next statuses first: the program asks for one at every
        // entry, and a file not read yet it reads itself (about 2% less time on two cores than
        // reading the nearest files first).
        if (next.kind == JOB_NONE && reads && lean)
            next = status_job(1);
        if (next.kind == JOB_NONE && reads) {
            if (near_work())
                next = next_job(1);
            if (next.kind == JOB_NONE)
                next = verdict_job(1);
            if (next.kind == JOB_NONE)
                next = list_job(1);
            if (next.kind == JOB_NONE)
                next = next_job(1);
            if (next.kind == JOB_NONE)
                next = status_job(1);
        }
        if (next.kind == JOB_NONE) {
            // Nothing to do: sleep until something is posted. After IDLE_STOP_NS with none of
            // the workers busy and nothing to do, all of them end.
            if (program_waiting)
                pthread_cond_broadcast(&work_done);
            if (window_full) {
                window_full = 0;
                waiting_for_slots.store(1, std::memory_order_release);
            }
            uint32_t posted = work_posted.load(std::memory_order_relaxed);
            if (reads && !stopping && !idle_stopped) {
                // New work comes soon while the walk goes on: watch for it a little first.
                std::atomic_ref<int>(spinning_workers).fetch_add(1);
                pthread_mutex_unlock(&lock);
                int seen = watch_for_work(posted);
                take_lock();
                std::atomic_ref<int>(spinning_workers).fetch_sub(1);
                if (seen) {
                    woken = 1;
                    continue;
                }
            }
            if (stopping || idle_stopped)
                continue;
            pthread_mutex_unlock(&lock);
            int timed_out = idle_sleep(posted, IDLE_STOP_NS, index);
            take_lock();
            woken = work_posted.load(std::memory_order_relaxed) != posted;
            if (timed_out && !woken && !stopping && !idle_stopped && busy_workers == 0 &&
                next_job(0).kind == JOB_NONE && list_job(0).kind == JOB_NONE &&
                warm_job(0).kind == JOB_NONE && status_job(0).kind == JOB_NONE &&
                verdict_job(0).kind == JOB_NONE) {
                idle_stopped = 1;
                work_posted.fetch_add(1);
                pthread_mutex_unlock(&lock);
                wake_workers(MAX_WORKERS);
                take_lock();
            }
            continue;
        }
        // A worker woken for new work that found some wakes the next idle one (which does the
        // same, until one finds nothing), so that the program's thread wakes one at most.
        // The wake-up is sent once the lock is let go, so that the one woken finds it free.
        int wake_next = woken && idle_workers.load() > 0 && spinning_workers == 0;
        woken = 0;
        switch (next.kind) {
        case JOB_CLOSE:
            close_job(next, wake_next);
            break;
        case JOB_WARM:
            warm_entry_job(next, wake_next);
            break;
        case JOB_STATUSES:
            statuses_job(next, wake_next);
            break;
        case JOB_VERDICTS:
            verdicts_job(next, wake_next);
            break;
        case JOB_LIST_AHEAD:
            list_ahead_job(next, wake_next);
            break;
        case JOB_FETCH:
            fetch_job(next, wake_next);
            break;
        case JOB_NONE:
            break;
        }
    }
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1)
        close_waiting();
    pthread_cond_broadcast(&listing_done);
    pthread_cond_broadcast(&fetch_done);
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
    pthread_mutex_unlock(&lock);
    return nullptr;
}

}  // namespace read_ahead
