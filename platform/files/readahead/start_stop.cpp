// Start and stop of the read-ahead's workers (start_stop.h): how many a host gets, the window
// allocated once, the start with the first listing of a process (dos_readahead_listed) and again
// after they ended idle, the stop at exit, and what a forked child keeps. Also the calls that
// hand over the policy and the tests' settings of the workers (readahead.h).
//
// The workers start with the first listing of a process (never in one that has listed nothing),
// and stop, joined, through atexit. A child forked while they run has none and starts none: it
// reads every file itself, from an empty window.
#include "platform/files/readahead/start_stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files/readahead/records.h"
#include "platform/host/host_limits.h"

namespace read_ahead {

namespace {

// At exit: the workers end and are joined before anything they use goes away.
void stop_workers()
{
    take_lock();
    stopping = 1;
    work_posted.fetch_add(1);
    pthread_mutex_unlock(&lock);
    wake_workers(MAX_WORKERS);
    join_workers();
    shut_down = 1;
    take_lock();
    for (int i = 0; i < all_slots; i++) {
        uint8_t state = load(slots[i].state);
        if (state == SLOT_RETIRED || state == SLOT_READY) {
            close(slots[i].fd);
            slots[i].fd = -1;
            store(slots[i].state, SLOT_FREE);
        }
    }
    while (closing_count > 0)
        close(closing_fds[--closing_count]);
    while (closing_watch_count > 0)
        watch_remove(closing_watches[--closing_watch_count]);
    retired_slots.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&lock);
}

void init_conditions()
{
#if !READAHEAD_FUTEX
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&work_ready, &attributes);
    pthread_condattr_destroy(&attributes);
#endif
    pthread_cond_init(&listing_done, nullptr);
    pthread_cond_init(&fetch_done, nullptr);
    pthread_cond_init(&work_done, nullptr);
}

void before_fork()
{
    pthread_mutex_lock(&lock);
}

void after_fork_parent()
{
    pthread_mutex_unlock(&lock);
}

// The child has none of the workers, and starts none (a thread started after a fork of a
// process with threads is not safe everywhere): it reads every file itself. A buffer the
// program has open stays with its handle.
void after_fork_child()
{
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
#if !READAHEAD_FUTEX
    pthread_mutex_t fresh_idle = PTHREAD_MUTEX_INITIALIZER;
#endif
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    fresh = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#endif
    lock = fresh;
    init_conditions();
    worker_count = 0;
    running.store(0, std::memory_order_relaxed);
    waiting_for_slots.store(0, std::memory_order_relaxed);
    idle_workers.store(0);
#if !READAHEAD_FUTEX
    idle_lock = fresh_idle;
#endif
    idle_stopped = 0;
    busy_workers = 0;
    program_waiting = 0;
    program_waiting_listing = 0;
    program_waiting_fetch = 0;
    spinning_workers = 0;
    stopping = 0;
    shut_down = 1;
    retired_slots.store(0, std::memory_order_relaxed);
    while (closing_count > 0)
        close(closing_fds[--closing_count]);
    // The watches are the parent's (one instance, shared since the fork): left to it.
    watches_forget_in_child();
    for (int i = 0; i < all_slots; i++) {
        if (load(slots[i].state) != SLOT_TAKEN) {
            if (slots[i].fd >= 0)
                close(slots[i].fd);
            slots[i].fd = -1;
            store(slots[i].state, SLOT_FREE);
        }
    }
    for (int i = 0; i < level_count; i++)
        levels[i].directory = -1;
    level_count = 0;
    for (listing_ahead& held : listings) {
        held.state = LISTING_FREE;
        held.early_count = 0;
        held.directory = -1;
        held.parent_kind = PARENT_NONE;
        held.own++;
    }
    staged_early_count = 0;
    staged_child_count = 0;
    staged_directory = -1;
    staged_node = -1;
    for (directory_copy& copy : directories) {
        if (copy.fd >= 0)
            close(copy.fd);
        copy.fd = -1;
        copy.refs = 0;
    }
}

// One worker per core beside the program's own (the cores this process may run on, where the
// host says), at most MAX_WORKERS. On two cores one worker, lean (see lean above): a worker that
// also lists ahead cannot keep ahead of the program there and only adds its own costs (measured
// on two cores). On one core none, unless a test asks for one (then not lean, so that the tests
// of listing ahead hold on any host; dos_readahead_use_lean_worker asks for the lean one).
int worker_count_for_host()
{
    long cores = host_usable_cores();
    lean = 0;
    if (lean_asked) {
        lean = 1;
        return 1;
    }
    long count = cores - 1;
    if (count < 2) {
        lean = count == 1 && !few_cores_allowed;
        count = few_cores_allowed || count == 1 ? 1 : 0;
    }
    if (count > MAX_WORKERS)
        count = MAX_WORKERS;
    return int(count);
}

// The buffers of the window for the listings the walk is in, with workers workers.
int window_slots_for(int workers)
{
    int count = workers * SLOTS_PER_WORKER;
    return count < MIN_SLOTS ? MIN_SLOTS : count > MAX_SLOTS ? MAX_SLOTS : count;
}

// The most descriptors the read-ahead holds at once: one per buffer of the window, two per
// descriptor copy (the copy, and one left for a worker to close after its slot was reused), and
// one that each worker has open on its own (a directory it warms, a file it reads).
int readahead_descriptors(int workers)
{
    return window_slots_for(workers) + EARLY_SLOTS + 2 * DIRECTORIES + 2 * workers;
}

// What the program itself may hold open while the workers run: the directories of its tables
// (48 kept open, more while a current directory is deeper), its DOS handles, the standard
// streams, the terminal, the report and zoo files, and room to spare.
constexpr int PROGRAM_DESCRIPTORS = 48 + DOS_PLACE_LEVELS + 32 + 32;

// An entry of /proc/self/fd.
int count_descriptor(void* context, const char*, host_kind)
{
    ++*static_cast<int*>(context);
    return 0;
}

// The descriptors open in this process now. (Where the host's listing reads through a copy of
// the descriptor, that copy is counted too: one descriptor fewer for the workers, never one more.)
int descriptors_open()
{
    int count = 0;
    int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        int listed = host_list_directory_direct(fd, 0, count_descriptor, &count);
        close(fd);
        if (listed == 0)
            return count - 1;  // the listing's own
        count = 0;
    }
    for (int fd = 0; fd < 1024; fd++)
        count += fcntl(fd, F_GETFD) != -1;
    return count;
}

// Descriptors the workers may use beside what the program needs, within the process's limit.
long descriptors_to_spare()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > rlim_t(INT_MAX))
        return LONG_MAX;
    return long(limit.rlim_cur) - descriptors_open() - PROGRAM_DESCRIPTORS;
}

}  // namespace

void join_workers()
{
    for (int i = 0; i < worker_count; i++)
        pthread_join(workers[i], nullptr);
    worker_count = 0;
}

int start_workers()
{
    if (!hooks_registered) {
        init_conditions();
        if (atexit(stop_workers) != 0 ||
            pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0)
            return -1;
        hooks_registered = 1;
        for (directory_copy& copy : directories)
            copy.fd = -1;
        for (listing_ahead& held : listings)
            held.directory = -1;
    }
    int wanted = worker_count_for_host();
    long spare = wanted > 0 ? descriptors_to_spare() : 0;
    while (wanted > 0 && readahead_descriptors(wanted) > spare)
        wanted--;
    if (wanted == 0)
        return -1;
    if (window == nullptr) {
        int count = window_slots_for(wanted);
        window = static_cast<uint8_t*>(malloc(size_t(count + EARLY_SLOTS) * size_t(SLOT_BYTES)));
        if (window == nullptr)
            return -1;
        slot_count = count;
        all_slots = count + EARLY_SLOTS;
        for (int i = 0; i < all_slots; i++) {
            slots[i].buffer = window + size_t(i) * size_t(SLOT_BYTES);
            slots[i].fd = -1;
            store(slots[i].state, SLOT_FREE);
        }
    }
    workers_wanted = wanted;
    watching = wanted >= WATCH_WORKERS || watches_asked;
    return launch_workers();
}

int launch_workers()
{
    // Each with a small stack and every host signal blocked (host_start_thread).
    take_lock();
    idle_stopped = 0;
    for (int i = 0; i < workers_wanted; i++) {
        void* index = reinterpret_cast<void*>(intptr_t(worker_count));
        asleep_on[worker_count].store(-1);
        running.fetch_add(1, std::memory_order_acq_rel);
        if (host_start_thread(&workers[worker_count], worker_main, index, WORKER_STACK_BYTES) !=
            0) {
            running.fetch_sub(1, std::memory_order_acq_rel);
            break;
        }
        worker_count++;
    }
    pthread_mutex_unlock(&lock);
    return worker_count > 0 ? 0 : -1;
}

}  // namespace read_ahead

using namespace read_ahead;

void dos_readahead_set_policy(const readahead_policy* handed)
{
    if (handed != nullptr)
        policy_in_use.store(handed, std::memory_order_release);
}

int dos_readahead_enabled()
{
    return read_ahead_built ? 1 : 0;
}

void dos_readahead_use_lean_worker()
{
    lean_asked = 1;
    take_lock();
    lean = 1;
    pthread_mutex_unlock(&lock);
}

void dos_readahead_watch_always(int on)
{
    take_lock();
    watches_asked = on;
    watching = on || workers_wanted >= WATCH_WORKERS;
    pthread_mutex_unlock(&lock);
}

void dos_readahead_allow_few_cores()
{
    few_cores_allowed = 1;
    lean_asked = 0;
    take_lock();
    lean = 0;
    pthread_mutex_unlock(&lock);
}
