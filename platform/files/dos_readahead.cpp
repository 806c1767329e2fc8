// Read-ahead of program files (dos_readahead.h): a few worker threads and a window of buffers.
//
// The listings the walk is inside form a chain, shallowest first: a new listing drops the ones
// that are not its ancestors, and the program's open of a file drops the ones deeper than that
// file's directory (the walk has come back from them). Workers fetch the first waiting candidate
// of the deepest listing, then of the ones below it (which may hold half of the window); when
// the window is full, a file held for a later point of the walk (a shallower listing, or further
// on in the same one) gives its buffer to a nearer one. A file the walk has gone past is dropped.
// While reads are slow, the first worker looks up every entry of the deepest listing and lists
// its subdirectories first, so that the program's own listings and status calls (which the
// read-ahead cannot take over) find the host's caches warm.
//
// Listings ahead are made in the order the walk will enter their directories: the remaining
// subdirectories of the deepest listing, each followed by the listings ahead below it, then
// those of the listing above, and so on. So they form a tree below the chain; when the program
// takes one, its children become children of the level it turns into. A listing needed later
// gives its room to a nearer one.
//
// A worker that lists a subdirectory ahead then reads its likely candidates into buffers kept
// for listings ahead, since the walk wants them the moment it lists the directory, before any
// other worker could start on them. When the program takes the listing and lists the directory,
// each such buffer whose file is one of the directory's candidates becomes that candidate's, as
// if read after the listing; the others are given back.
//
// Only the program's thread changes the chain of listings, under the lock; the workers read it
// under the lock. The state of each candidate and of each buffer is an atomic word, so that the
// program's open and close of a file read ahead take no lock: a worker's last step publishes a
// buffer by turning its candidate from fetching to ready, and the program takes it by turning it
// from ready to dropped; whoever loses such an exchange leaves the buffer alone. An idle worker
// watches the count of work posted for IDLE_SPIN_NS (while the walk goes on, the next listing
// mostly comes sooner), then sleeps on that count (a futex on Linux, outside the lock) until the
// program posts a listing (or, while the window is full, until a quarter of it has been given
// back). The program wakes one sleeping worker at most, and none while a worker still watches; a
// worker woken that finds work wakes the next once it has let the lock go. After IDLE_STOP_NS
// asleep with nothing to do the workers end (the walk is over, or waits for the user), and the
// next listing starts them again; so an idle program uses no processor time. A file a worker is
// reading when the program wants it, and a listing a worker is making of the directory the
// program lists, are waited for (spinning briefly, then blocking) rather than read again. The
// lock is taken by trying for a while before sleeping on it.
//
// The workers call the host directly rather than through host_posix.h: their failures are never
// reported, only dropped, and the program's own call then does the real I/O with every DOS rule
// (critical-error vector, injected test failures, call counts) on the program's thread.
#include "platform/files/dos_readahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/files/dos_files_tables.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#define READAHEAD_GETDENTS 1
#define READAHEAD_FUTEX 1
#else
#define READAHEAD_GETDENTS 0
#define READAHEAD_FUTEX 0
#endif

#ifndef VEXHOUND_READAHEAD
#define VEXHOUND_READAHEAD 1
#endif

namespace {

constexpr bool read_ahead_built = VEXHOUND_READAHEAD != 0;

// Workers at most; while reads are fast only the first few work, since more only contend for the
// same directories, while slow reads (a cold cache) keep them all busy (measured on a 15-core
// host).
constexpr int MAX_WORKERS = 8;
constexpr int FAST_READ_WORKERS = 6;
constexpr int SLOTS_PER_WORKER = 6;
constexpr int MIN_SLOTS = 16;
constexpr int MAX_SLOTS = MAX_WORKERS * SLOTS_PER_WORKER;
// Of a file: its first 4 KB (the COM head or the EXE header) and the 8 KB from where its entry
// is likely, after the head in the same buffer; a file that fits the buffer is read whole.
constexpr int64_t HEAD_BYTES = 4096;
constexpr int64_t REGION_BYTES = SCAN_BUFFER_BYTES;
constexpr int64_t SLOT_BYTES = HEAD_BYTES + REGION_BYTES;
// The walk scans only files over 1024 bytes.
constexpr int64_t SMALLEST_CANDIDATE = 1025;
constexpr int LEVELS = DOS_PLACE_LEVELS + 1;
// Reads slower than this on average (a cold cache, a slow disk) make the workers also warm the
// host's caches for the program's own listing: they look up every entry of the deepest listing
// and list its subdirectories, so the program's status calls and listings find them in memory.
constexpr int64_t COLD_FETCH_NS = 300000;
// Workers that have had nothing to do for this long end (the walk is over, or waits for the
// user); the next listing starts them again.
constexpr int64_t IDLE_STOP_NS = 200 * 1000000LL;
// A worker with nothing to do watches for new work this long before it sleeps: during a walk the
// next listing comes within tens of microseconds, and a worker that has not slept needs no
// wake-up (which costs the program's thread a host call, and the worker the time to be woken).
constexpr int64_t IDLE_SPIN_NS = 100000;
// The lean worker watches longer: it has a core of its own, and the program's thread then
// mostly finds it watching, to be told of new work without a host call.
constexpr int64_t LEAN_IDLE_SPIN_NS = 1000000;
// The program's thread waits this long, spinning, for a worker that is reading the file it wants,
// and then blocks until that worker is done: reading the file again would take longer.
constexpr int64_t FETCH_SPIN_NS = 60000;
// The same for a listing ahead a worker is making of the directory the program lists.
constexpr int64_t LISTING_SPIN_NS = 200000;
// Tries of a worker for a contended lock before it sleeps on it: the program's thread then finds
// no sleeper to wake when it lets the lock go.
constexpr int LOCK_TRIES = 4000;
// Candidates of the deepest listing this close to the walk are read before any subdirectory is
// listed ahead.
constexpr size_t NEAR_CANDIDATES = 4;
// The lean worker takes the statuses of the entries of the deepest listing from the program's
// place up to the next subdirectory (the walk enters it next, and what lies after it may change
// meanwhile), at most this many ahead, from the furthest back towards the program, this many at
// a time.
constexpr size_t STATUS_REACH = 64;
constexpr size_t STATUS_BATCH = 8;
// A worker's stack: its deepest frames hold a 16 KB listing buffer and a few name arrays.
constexpr size_t WORKER_STACK_BYTES = 256 * 1024;
// Listings ahead still being read that the next one may come after in the walk's order: what
// they hold below them comes first, and listings further on are mostly given up again once that
// is known.
constexpr int FILLING_AHEAD = 2;

enum candidate_state : uint8_t {
    CANDIDATE_WAITING,   // not read yet
    CANDIDATE_FETCHING,  // a worker is reading it
    CANDIDATE_READY,     // held in its slot
    CANDIDATE_DROPPED,   // gone past, taken, failed or no candidate after all
};

struct candidate {
    uint32_t name_at;  // in the level's names
    uint8_t state;     // candidate_state, accessed atomically
    uint8_t exe;       // the DOS name contains ".EXE" (its header gives the entry)
    int16_t slot;      // set before the state turns ready
};

// Any entry of a listing, for warming the host's caches when reading is slow.
struct warm_entry {
    uint32_t name_at;
    uint8_t directory;
    int8_t held;  // under the lock: the listing ahead of this subdirectory, -1 for none
};

// An entry's status as a listing taken from the workers saw it, by record index.
struct entry_status {
    uint8_t known;
    uint8_t owner_may_write;
    host_kind kind;
    int64_t size;
};

// An entry's status as the lean worker took it, with the changes of this layer's made before.
struct ahead_status {
    entry_status status;
    uint64_t generation;
};

enum status_state : uint8_t {
    STATUS_NONE,   // not taken (the program asks the host)
    STATUS_TAKING, // the lean worker asks the host
    STATUS_TAKEN,  // in ahead: written before the state turned taken
};

struct level {
    std::string path;  // host path of the listed directory
    uint32_t serial;   // tells a level apart from a later one at the same index
    int directory;     // index in directories
    std::vector<char> names;
    std::vector<candidate> candidates;
    size_t cursor;      // candidates before this are behind the walk (accessed atomically)
    size_t fetch_from;  // workers only: no candidate before this is waiting
    std::vector<warm_entry> warm;
    size_t warm_next;   // workers only: the next entry to warm
    size_t subdir_done;  // under the lock: warm entries before this are behind the walk
    int32_t node;        // the directory node listed
    // The program's thread only: the statuses of the entries when the listing was taken from
    // the workers, valid while no change of this layer's came after.
    std::vector<entry_status> statuses;
    uint64_t statuses_generation;
    // The lean worker's statuses of entries just ahead of the program's place in this listing,
    // by index in warm, with their states (ahead_state); made only with the lean worker.
    std::vector<uint8_t> ahead_state;  // status_state, accessed atomically
    std::vector<ahead_status> ahead;
    std::vector<int32_t> warm_of_record;  // the index in warm of each record, -1 for none
    size_t ahead_cursor;  // the program's place in warm (accessed atomically)
    uint32_t ahead_epoch;  // under the lock: bumped when the walk enters a subdirectory
};

// A subdirectory listed ahead: its entries as the host listed them, each with its status (when
// the entry is a file, a directory or of a kind the listing did not say), and the directory's
// own status. Its parent is a listing the walk is in (a level) or another listing ahead, so that
// the listings ahead form a tree below the chain, walked in the order the walk will enter them.
constexpr int LISTINGS = 12;
// Copies of the descriptors of the levels and of the listings ahead, and of ones the workers
// still read from after their level or listing has gone, or handed from a listing to its level.
constexpr int DIRECTORIES = LEVELS + LISTINGS + MAX_WORKERS + 1;
enum listing_state : uint8_t {
    LISTING_FREE,
    LISTING_FILLING,  // a worker lists it
    LISTING_READY,
    LISTING_TAKEN,    // the program reads it
};

enum parent_kind : uint8_t {
    PARENT_NONE,     // its parent has gone: no longer on the way of the walk
    PARENT_LEVEL,    // a subdirectory of a listing the walk is in
    PARENT_LISTING,  // a subdirectory of another listing ahead
    PARENT_STAGED,   // its parent has been taken by the program, whose level it waits for
};

struct listed_entry {
    uint32_t name_at;
    host_kind listed_kind;  // what the directory said
    uint8_t status_known;
    uint8_t owner_may_write;
    host_kind kind;
    int64_t size;
};

// Candidates read with a listing ahead at most, and the buffers kept for all listings ahead
// (which also hold such files while they wait in the levels the listings became).
constexpr int EARLY_PER_LISTING = 16;
constexpr int EARLY_SLOTS = LISTINGS * 12;

struct listing_ahead {
    uint8_t state;  // listing_state, under the lock
    // Under the lock: bumped whenever the listing is freed, to tell its children's parent apart.
    uint32_t own;
    // Under the lock: the parent (a level index with its serial, or a listing index with its
    // own), and where this subdirectory is in it (a warm index, or an index in subdirs).
    uint8_t parent_kind;
    int parent;
    uint32_t parent_serial;
    size_t position;
    int directory;  // under the lock: index in directories of its descriptor, -1 for none
    std::string path;
    uint64_t generation;  // the changes of this layer's made before the worker began
    dev_t device;
    ino_t inode;
    timespec modified;
    timespec changed;
    std::vector<char> names;
    std::vector<listed_entry> entries;
    // Its subdirectories (indexes in entries) in the likely order of the walk, and under the
    // lock the listing ahead of each, -1 for none.
    std::vector<uint32_t> subdirs;
    std::vector<int8_t> sub_held;
    // Under the lock: the first candidates read with it (their buffers, their names in names).
    int early_count;
    int early_slot[EARLY_PER_LISTING];
    uint32_t early_name_at[EARLY_PER_LISTING];
};

struct directory_copy {
    int fd;    // copy of the node's descriptor, -1 when unused
    int refs;  // the level and the workers reading from it
};

enum slot_state : uint8_t {
    SLOT_FREE,
    SLOT_FETCHING,  // a worker fills it
    SLOT_READY,     // holds its candidate's bytes
    SLOT_TAKEN,     // the program has it open
    SLOT_RETIRED,   // its descriptor waits for a worker to close it
};

struct window_slot {
    uint8_t* buffer;
    int fd;
    uint8_t state;  // slot_state, accessed atomically
    int level;
    uint32_t serial;
    size_t candidate;
    // The file as the worker saw it.
    dev_t device;
    ino_t inode;
    int64_t size;
    timespec modified;
    timespec changed;
    int64_t head_bytes;    // bytes [0, head_bytes) are at buffer
    int64_t region_at;     // bytes [region_at, region_at + region_bytes) at buffer + HEAD_BYTES
    int64_t region_bytes;
};

// A contended lock spins a little before it sleeps, where the host offers that.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
#endif
#if !READAHEAD_FUTEX
// Idle workers sleep here (on the monotonic clock), under idle_lock rather than the lock.
pthread_mutex_t idle_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready;
#endif
pthread_cond_t listing_done;  // the program waits here for a listing a worker is making
pthread_cond_t fetch_done;    // the program waits here for a file a worker is reading
pthread_cond_t work_done;     // the settling test waits here

// The program's thread only.
int few_cores_allowed;  // tests: a worker even where the host has too few cores
int lean_asked;         // tests: the one-worker way of a two-core host, on any host
// Decided at the first start (or by a test, under the lock): one worker beside
// the program on a host of two usable cores. It lists nothing ahead (the program lists each
// directory itself); it reads the deepest listing's candidates from the far end of its reach
// back towards the walk, and takes the statuses of that listing's entries from the walk's place
// up to the next subdirectory, also the furthest first (status_job). The program reads a file
// or takes a status not ready yet itself at once, so the two meet in between rather than both
// wanting the same next one.
std::atomic<int> lean{0};
int started;       // workers started (in this process)
int shut_down;     // never again in this process: stopped at exit, or could not start
int hooks_registered;
uint32_t serial_clock;
pthread_t workers[MAX_WORKERS];
int workers_wanted;  // decided at the first start
// Started and not joined yet; only the program's thread changes it.
int worker_count;
// Under the lock.
int stopping;
int idle_stopped;  // the workers end, idle; the next listing starts them again
// Workers asleep waiting for work_posted to change; they sleep without the lock, so that waking
// them and their waking up never contend for it.
std::atomic<int> idle_workers{0};
int busy_workers;
int program_waiting;
int program_waiting_listing;
int program_waiting_fetch;
int spinning_workers;  // idle workers watching for work before they sleep
int window_full;  // a worker found a candidate waiting but no buffer for it
// Workers in their loop: when none runs, the program's thread closes what it gives back itself.
std::atomic<int> running{0};
// Set by a worker going idle with the window full: the program's thread wakes one once a quarter
// of the window waits to be closed.
std::atomic<int> waiting_for_slots{0};
// Tests: while set, a worker that has read a candidate keeps it to itself.
std::atomic<int> fetches_held{0};
// Tests: times a worker came back from sleeping.
std::atomic<long> wake_count{0};
// Tests: what work_posted was when each worker went to sleep, -1 while it is awake.
std::atomic<int64_t> asleep_on[MAX_WORKERS];
int64_t fetch_ns_average;  // of the workers' recent reads

uint8_t* window;
int slot_count;   // the window's buffers for the listings the walk is in
int all_slots;    // and after them, EARLY_PER_LISTING buffers kept for each listing ahead
window_slot slots[MAX_SLOTS + EARLY_SLOTS];
level levels[LEVELS];
int level_count;
directory_copy directories[DIRECTORIES];
listing_ahead listings[LISTINGS];
// Under the lock: descriptor copies no longer used, for a worker to close.
int closing_fds[DIRECTORIES];
int closing_count;
// Buffers whose descriptor waits for a worker to close it (counted after each turns retired), so
// that the workers look for them only when there are some.
std::atomic<int> retired_slots{0};
// Bumped under the lock by the program's thread whenever it gives the workers something new to
// do (a new listing, buffers given back to a full window); an idle worker watches it without the
// lock before it sleeps.
std::atomic<uint32_t> work_posted{0};
// Bumped under the lock whenever a worker has finished a listing ahead (made or given up), for the
// program's thread watching for one.
std::atomic<uint32_t> listings_finished{0};
// Set when memory ran out in the read-ahead (a worker's listing ahead, or the program's thread
// making a level): from then on nothing more is listed ahead and no new level is made, so the
// read-ahead asks for no more memory and the program does its own reads.
std::atomic<int> out_of_memory{0};
// Changes of this layer's (created, deleted or changed entries); written by the program's thread.
std::atomic<uint64_t> change_generation{1};
// The program's thread: the statuses of the listing last taken, until its level is made.
std::vector<entry_status> staged_statuses;
int32_t staged_node = -1;
uint64_t staged_generation;
// The program's thread: the candidates read with the listing last taken, until its level is made.
int staged_early_count;
int staged_early_slot[EARLY_PER_LISTING];
char staged_early_name[EARLY_PER_LISTING][NAME_MAX + 1];
// The program's thread, under the lock: the descriptor copy of the listing last taken, which its
// level adopts, and its subdirectories listed ahead (parent PARENT_STAGED), which become the
// level's.
int staged_directory = -1;
struct staged_child {
    int index;
    uint32_t own;
    char name[NAME_MAX + 1];
};
int staged_child_count;
staged_child staged_children[LISTINGS];

void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The lock is taken by trying for a while before sleeping on it: it is held only briefly, and a
// thread asleep on it costs the one that lets it go a wake-up (a host call), and itself the time
// to be woken.
void take_lock()
{
    for (int i = 0; i < LOCK_TRIES; i++) {
        if (pthread_mutex_trylock(&lock) == 0)
            return;
        spin_pause();
    }
    pthread_mutex_lock(&lock);
}


uint8_t load(uint8_t& word)
{
    return std::atomic_ref<uint8_t>(word).load(std::memory_order_acquire);
}

void store(uint8_t& word, uint8_t value)
{
    std::atomic_ref<uint8_t>(word).store(value, std::memory_order_release);
}

// A buffer's descriptor is left for a worker to close.
void retire(window_slot& slot)
{
    store(slot.state, SLOT_RETIRED);
    retired_slots.fetch_add(1, std::memory_order_release);
}

int exchange_if(uint8_t& word, uint8_t expected, uint8_t value)
{
    return std::atomic_ref<uint8_t>(word).compare_exchange_strong(expected, value,
                                                                   std::memory_order_acq_rel);
}

size_t cursor_of(level& listing)
{
    return std::atomic_ref<size_t>(listing.cursor).load(std::memory_order_relaxed);
}

timespec modified_of(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

timespec changed_of(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_ctimespec;
#else
    return st.st_ctim;
#endif
}

int same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

uint16_t word_at(const uint8_t* bytes)
{
    return uint16_t(bytes[0] | bytes[1] << 8);
}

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

// Under the lock: the last reader of a descriptor copy leaves it to a worker to close, so that
// the program's thread does not pay for closing the directories it leaves.
void release_directory(int index)
{
    directory_copy& copy = directories[index];
    if (--copy.refs == 0) {
        if (running.load(std::memory_order_relaxed) > 0 && closing_count < DIRECTORIES)
            closing_fds[closing_count++] = copy.fd;
        else
            close(copy.fd);
        copy.fd = -1;
    }
}

// Wakes up to count workers asleep in idle_sleep (after work_posted has changed).
void wake_workers(int count)
{
#if READAHEAD_FUTEX
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&work_posted), FUTEX_WAKE_PRIVATE, count,
            nullptr, nullptr, 0);
#else
    pthread_mutex_lock(&idle_lock);
    if (count == 1)
        pthread_cond_signal(&work_ready);
    else
        pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&idle_lock);
#endif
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

// Lets the lock go, and then wakes one idle worker when wake is set.
void unlock_waking(int wake)
{
    pthread_mutex_unlock(&lock);
    if (wake)
        wake_workers(1);
}

// The program's thread: give a buffer back (one the program held, or one of a candidate it won
// from ready to dropped). Its descriptor is closed by a worker, or here when there are none.
void give_back(int index)
{
    window_slot& slot = slots[index];
    if (running.load(std::memory_order_acquire) == 0) {
        if (slot.fd >= 0)
            close(slot.fd);
        slot.fd = -1;
        store(slot.state, SLOT_FREE);
        return;
    }
    retire(slot);
    if (waiting_for_slots.load(std::memory_order_acquire) &&
        retired_slots.load(std::memory_order_relaxed) * 4 >= slot_count) {
        // A worker waits for buffers: the ones given back are reason enough to wake it. Many
        // callers give buffers back with the lock already held (a listing freed while the
        // program takes it), and the lock is not recursive: only a lock that is free now is
        // taken. Otherwise the wake is left out; the worker's sleep is bounded, so it only
        // comes to the buffers a little later.
        if (pthread_mutex_trylock(&lock) != 0)
            return;
        int wake = 0;
        if (waiting_for_slots.load(std::memory_order_relaxed) && idle_workers.load() > 0) {
            waiting_for_slots.store(0, std::memory_order_relaxed);
            work_posted.fetch_add(1);
            wake = 1;
        }
        pthread_mutex_unlock(&lock);
        if (wake)
            wake_workers(1);
    }
}

// Under the lock: the buffers of the candidates read with a listing ahead go back.
void retire_early(listing_ahead& held)
{
    for (int k = 0; k < held.early_count; k++)
        give_back(held.early_slot[k]);
    held.early_count = 0;
}

// The program's thread, under the lock: the same for the listing last taken.
void retire_staged_early()
{
    for (int k = 0; k < staged_early_count; k++)
        give_back(staged_early_slot[k]);
    staged_early_count = 0;
}

// Under the lock: the listing ahead held still belongs where its parent says.
int parent_valid(const listing_ahead& held)
{
    switch (held.parent_kind) {
    case PARENT_LEVEL:
        return held.parent < level_count && levels[held.parent].serial == held.parent_serial;
    case PARENT_LISTING: {
        const listing_ahead& parent = listings[held.parent];
        return parent.own == held.parent_serial && parent.state == LISTING_READY;
    }
    case PARENT_STAGED:
        return 1;
    default:
        return 0;
    }
}

// Under the lock: the listing ahead of the subdirectory at position of a level or listing ahead,
// -1 for none.
int held_below_level(int level_index, size_t position)
{
    int index = levels[level_index].warm[position].held;
    if (index < 0)
        return -1;
    const listing_ahead& held = listings[index];
    return held.state != LISTING_FREE && held.parent_kind == PARENT_LEVEL &&
                   held.parent == level_index && held.position == position &&
                   held.parent_serial == levels[level_index].serial
               ? index
               : -1;
}

int held_below_listing(int listing_index, size_t position)
{
    int index = listings[listing_index].sub_held[position];
    if (index < 0)
        return -1;
    const listing_ahead& held = listings[index];
    return held.state != LISTING_FREE && held.parent_kind == PARENT_LISTING &&
                   held.parent == listing_index && held.position == position &&
                   held.parent_serial == listings[listing_index].own
               ? index
               : -1;
}

// Under the lock: a listing ahead is let go. Its parent forgets it, its children have no parent
// any more, its buffers go back and its descriptor copy is released.
void free_listing(int index)
{
    listing_ahead& held = listings[index];
    if (held.parent_kind == PARENT_LEVEL && parent_valid(held) &&
        held_below_level(held.parent, held.position) == index)
        levels[held.parent].warm[held.position].held = -1;
    else if (held.parent_kind == PARENT_LISTING && parent_valid(held) &&
             held_below_listing(held.parent, held.position) == index)
        listings[held.parent].sub_held[held.position] = -1;
    if (held.state == LISTING_READY || held.state == LISTING_TAKEN)
        for (size_t j = 0; j < held.sub_held.size(); j++) {
            int child = held_below_listing(index, j);
            if (child >= 0)
                listings[child].parent_kind = PARENT_NONE;
        }
    retire_early(held);
    if (held.directory >= 0)
        release_directory(held.directory);
    held.directory = -1;
    held.parent_kind = PARENT_NONE;
    held.state = LISTING_FREE;
    held.own++;
}

// The program's thread, under the lock: the children of the listing last taken lose their
// parent, and its descriptor copy is released (its level was not made).
void unstage()
{
    for (int k = 0; k < staged_child_count; k++) {
        listing_ahead& child = listings[staged_children[k].index];
        if (child.own == staged_children[k].own && child.parent_kind == PARENT_STAGED)
            child.parent_kind = PARENT_NONE;
    }
    staged_child_count = 0;
    if (staged_directory >= 0)
        release_directory(staged_directory);
    staged_directory = -1;
}

// The program's thread: the walk has gone past this candidate.
void drop_candidate(level& owner, size_t index)
{
    candidate& entry = owner.candidates[index];
    for (;;) {
        uint8_t state = load(entry.state);
        if (state == CANDIDATE_DROPPED)
            return;
        if (!exchange_if(entry.state, state, CANDIDATE_DROPPED))
            continue;
        // One being fetched is let go by its worker, which sees the state.
        if (state == CANDIDATE_READY)
            give_back(entry.slot);
        return;
    }
}

// The program's thread, under the lock.
void remove_top_level()
{
    level& top = levels[level_count - 1];
    for (size_t i = 0; i < top.candidates.size(); i++)
        drop_candidate(top, i);
    top.serial = 0;
    if (top.directory >= 0)
        release_directory(top.directory);
    top.directory = -1;
    level_count--;
}

int is_ancestor(const std::string& parent, const std::string& path)
{
    if (parent == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// A job for a worker, chosen under the lock.
struct job {
    int kind;  // 0 none, 1 close fd, 2 fetch, 3 warm, 4 list a subdirectory ahead, 5 statuses
    int fd;    // to close (kind 1, or the buffer taken from a later file for kind 2)
    int slot;
    int level;
    size_t candidate;
};

// Under the lock: an entry of the deepest listing to warm, when reads are slow.
job warm_job(int take)
{
    job next{0, -1, -1, -1, 0};
    if (level_count == 0 || fetch_ns_average < COLD_FETCH_NS)
        return next;
    level& top = levels[level_count - 1];
    if (top.warm_next >= top.warm.size())
        return next;
    next.kind = 3;
    next.level = level_count - 1;
    next.candidate = top.warm_next;
    if (take)
        top.warm_next++;
    return next;
}

// Under the lock: the next thing a worker should do, with the candidate already turned to
// fetching. With take 0 nothing is changed (to ask whether there is anything to do).
job next_job(int take)
{
    job next{0, -1, -1, -1, 0};
    if (closing_count > 0) {
        if (take)
            next.fd = closing_fds[--closing_count];
        next.kind = 1;
        return next;
    }
    for (int i = 0; retired_slots.load(std::memory_order_acquire) > 0 && i < all_slots; i++) {
        if (load(slots[i].state) == SLOT_RETIRED) {
            if (take) {
                next.fd = slots[i].fd;
                slots[i].fd = -1;
                store(slots[i].state, SLOT_FREE);
                retired_slots.fetch_sub(1, std::memory_order_relaxed);
            }
            next.kind = 1;
            return next;
        }
    }
    int free_slot = -1, held_below = 0;
    for (int i = 0; i < slot_count; i++) {
        uint8_t state = load(slots[i].state);
        if (state == SLOT_FREE && free_slot < 0)
            free_slot = i;
        held_below += (state == SLOT_READY || state == SLOT_FETCHING) &&
                      slots[i].level < level_count - 1;
    }
    // Files of shallower listings are needed only after the deepest one's subtree: they may
    // hold half of the window at most.
    int lowest = held_below * 2 < slot_count ? 0 : level_count - 1;
    int chosen_level = -1;
    size_t chosen = 0;
    for (int l = level_count - 1; l >= lowest && chosen_level < 0; l--) {
        level& listing = levels[l];
        size_t cursor = cursor_of(listing);
        size_t i = listing.fetch_from < cursor ? cursor : listing.fetch_from;
        while (i < listing.candidates.size() &&
               load(listing.candidates[i].state) != CANDIDATE_WAITING)
            i++;
        if (take)
            listing.fetch_from = i;
        if (i < listing.candidates.size()) {
            chosen_level = l;
            chosen = i;
            // The lean worker takes the last waiting one within half the window from there.
            size_t end = listing.candidates.size();
            if (lean && end > i + size_t(slot_count / 2))
                end = i + size_t(slot_count / 2);
            for (size_t j = end; lean && j-- > i;)
                if (load(listing.candidates[j].state) == CANDIDATE_WAITING) {
                    chosen = j;
                    break;
                }
        }
    }
    if (chosen_level < 0)
        return warm_job(take);
    if (free_slot < 0) {
        // The held file needed furthest from now: the shallowest listing, the latest in it.
        for (int i = 0; i < slot_count; i++) {
            const window_slot& slot = slots[i];
            if (load(slots[i].state) != SLOT_READY)
                continue;
            int later = slot.level < chosen_level ||
                        (slot.level == chosen_level && slot.candidate > chosen);
            if (!later)
                continue;
            if (free_slot < 0 || slot.level < slots[free_slot].level ||
                (slot.level == slots[free_slot].level &&
                 slot.candidate > slots[free_slot].candidate))
                free_slot = i;
        }
        if (free_slot < 0) {
            if (take)
                window_full = 1;
            return warm_job(take);
        }
        if (take) {
            window_slot& victim = slots[free_slot];
            level& owner = levels[victim.level];
            // Lost when the program has just taken or passed it: then leave it alone.
            if (!exchange_if(owner.candidates[victim.candidate].state, CANDIDATE_READY,
                             CANDIDATE_WAITING))
                return next;
            if (victim.candidate < owner.fetch_from)
                owner.fetch_from = victim.candidate;
            next.fd = victim.fd;
            victim.fd = -1;
            store(victim.state, SLOT_FREE);
        }
    }
    if (take && !exchange_if(levels[chosen_level].candidates[chosen].state, CANDIDATE_WAITING,
                             CANDIDATE_FETCHING)) {
        // The program passed it just now; the buffer freed for it stays free.
        if (next.fd >= 0) {
            next.kind = 1;
            return next;
        }
        return job{0, -1, -1, -1, 0};
    }
    next.kind = 2;
    next.slot = free_slot;
    next.level = chosen_level;
    next.candidate = chosen;
    return next;
}

// Under the lock: the lean worker's next statuses to take, entries [candidate, candidate + slot)
// of the deepest listing (turned to taking), the furthest not taken first.
job status_job(int take)
{
    job next{0, -1, -1, -1, 0};
    if (!lean || level_count == 0)
        return next;
    level& top = levels[level_count - 1];
    if (top.ahead_state.size() != top.warm.size())
        return next;
    size_t from = std::atomic_ref<size_t>(top.ahead_cursor).load(std::memory_order_relaxed);
    size_t end = from;
    while (end < top.warm.size() && end - from < STATUS_REACH)
        if (top.warm[end++].directory)
            break;
    size_t last = end;
    while (last > from && load(top.ahead_state[last - 1]) != STATUS_NONE)
        last--;
    if (last == from)
        return next;
    size_t first = last - 1;
    while (first > from && last - first < STATUS_BATCH && load(top.ahead_state[first - 1]) == STATUS_NONE)
        first--;
    if (take)
        for (size_t k = first; k < last; k++)
            store(top.ahead_state[k], STATUS_TAKING);
    next.kind = 5;
    next.level = level_count - 1;
    next.candidate = first;
    next.slot = int(last - first);
    return next;
}

// Under the lock: the deepest listing has a candidate waiting close to where the walk is.
int near_work()
{
    if (level_count == 0)
        return 0;
    level& top = levels[level_count - 1];
    size_t cursor = cursor_of(top);
    size_t end = cursor + NEAR_CANDIDATES < top.candidates.size() ? cursor + NEAR_CANDIDATES
                                                                   : top.candidates.size();
    for (size_t i = top.fetch_from < cursor ? cursor : top.fetch_from; i < end; i++)
        if (load(top.candidates[i].state) == CANDIDATE_WAITING)
            return 1;
    return 0;
}

// Under the lock: the directories the walk will enter, in its order, as far as they are known
// (the remaining subdirectories of the deepest listing, each followed by what is listed ahead
// below it, then those of the listing above, and so on). It finds the first one not listed
// ahead and ranks the listings ahead met on the way; it stops once as many as the listings ahead
// can hold come after that one, since any further listing can only give its room.
struct list_walk {
    int found;
    uint8_t parent_kind;
    int parent;
    size_t position;
    int rank;
    int found_rank;
    int rank_of[LISTINGS];  // -1: not met (behind the walk, or too far ahead)
    int filling;
};

int walk_done(const list_walk& walk)
{
    return (walk.found && walk.rank - walk.found_rank > LISTINGS) ||
           (!walk.found && walk.filling >= FILLING_AHEAD);
}

void walk_step(list_walk& walk, uint8_t parent_kind, int parent, size_t position, int held)
{
    if (held < 0) {
        if (!walk.found) {
            walk.found = 1;
            walk.parent_kind = parent_kind;
            walk.parent = parent;
            walk.position = position;
            walk.found_rank = walk.rank;
        }
        walk.rank++;
        return;
    }
    walk.rank_of[held] = walk.rank++;
    const listing_ahead& listing = listings[held];
    walk.filling += listing.state == LISTING_FILLING;
    if (listing.state != LISTING_READY || listing.directory < 0)
        return;  // its subdirectories are not known yet, or cannot be opened below it
    for (size_t j = 0; j < listing.subdirs.size() && !walk_done(walk); j++)
        walk_step(walk, PARENT_LISTING, held, j, held_below_listing(held, j));
}

// Under the lock: the next subdirectory to list ahead, the first in the walk's order that is not
// listed ahead yet, into a free listing or one that the walk needs later (it is listed again
// then), or one no longer on the walk's way. With take 0 nothing is changed.
job list_job(int take)
{
    job next{0, -1, -1, -1, 0};
    if (out_of_memory.load(std::memory_order_relaxed) || lean)
        return next;
    list_walk walk;
    walk.found = 0;
    walk.rank = 0;
    walk.found_rank = 0;
    walk.filling = 0;
    for (int& rank : walk.rank_of)
        rank = -1;
    for (int l = level_count - 1; l >= 0 && !walk_done(walk); l--) {
        const level& listing = levels[l];
        for (size_t i = listing.subdir_done; i < listing.warm.size() && !walk_done(walk); i++)
            if (listing.warm[i].directory)
                walk_step(walk, PARENT_LEVEL, l, i, held_below_level(l, i));
    }
    if (!walk.found)
        return next;
    int chosen = -1;
    for (int s = 0; s < LISTINGS && chosen < 0; s++)
        if (listings[s].state == LISTING_FREE)
            chosen = s;
    for (int s = 0; s < LISTINGS && chosen < 0; s++)
        if (listings[s].state == LISTING_READY && walk.rank_of[s] < 0 &&
            listings[s].parent_kind != PARENT_STAGED)
            chosen = s;
    for (int s = 0; s < LISTINGS; s++)
        if (listings[s].state == LISTING_READY && walk.rank_of[s] > walk.found_rank &&
            listings[s].parent_kind != PARENT_STAGED &&
            (chosen < 0 || walk.rank_of[s] > walk.rank_of[chosen]))
            chosen = s;
    if (chosen < 0)
        return next;  // every listing ahead is needed sooner, or busy
    const std::string* parent_path;
    const char* name;
    int directory;
    if (walk.parent_kind == PARENT_LEVEL) {
        const level& parent = levels[walk.parent];
        parent_path = &parent.path;
        name = parent.names.data() + parent.warm[walk.position].name_at;
        directory = parent.directory;
    } else {
        const listing_ahead& parent = listings[walk.parent];
        parent_path = &parent.path;
        name = parent.names.data() + parent.entries[parent.subdirs[walk.position]].name_at;
        directory = parent.directory;
    }
    if (take) {
        if (listings[chosen].state != LISTING_FREE) {
            free_listing(chosen);
        }
        listing_ahead& held = listings[chosen];
        held.state = LISTING_FILLING;
        held.parent_kind = walk.parent_kind;
        held.parent = walk.parent;
        held.position = walk.position;
        if (walk.parent_kind == PARENT_LEVEL) {
            held.parent_serial = levels[walk.parent].serial;
            levels[walk.parent].warm[walk.position].held = int8_t(chosen);
        } else {
            held.parent_serial = listings[walk.parent].own;
            listings[walk.parent].sub_held[walk.position] = int8_t(chosen);
        }
        held.generation = change_generation.load(std::memory_order_acquire);
        try {
            held.path.clear();
            if (*parent_path != "/")
                held.path.append(*parent_path);
            held.path.push_back('/');
            held.path.append(name);
        } catch (const std::bad_alloc&) {
            out_of_memory.store(1, std::memory_order_relaxed);
            free_listing(chosen);
            return next;
        }
        directories[directory].refs++;
    }
    next.kind = 4;
    next.slot = chosen;
    next.level = directory;
    return next;
}

// Where the program will likely read its 8 KB: for an EXE name with an MZ or ZM header, the
// entry its header gives; otherwise where a COM program's first jump or call leads. Only a guess
// (a wrong one costs a real read); -1 for none.
int64_t likely_entry(const uint8_t* head, int64_t size, int exe)
{
    uint16_t signature = word_at(head);
    if (exe) {
        if (signature != 0x5A4D && signature != 0x4D5A)
            return -1;
        return (int64_t(int16_t(word_at(head + 8))) + int64_t(int16_t(word_at(head + 22)))) * 16 +
               int64_t(word_at(head + 20));
    }
    if (head[0] == 0xEB && head[1] + 2 <= size)
        return head[1] + 2;
    for (int i = 0; i <= 28; i++) {
        if (head[i] != 0xE9 && head[i] != 0xE8)
            continue;
        int64_t offset = uint16_t(i + 3 + word_at(head + i + 1));
        if (offset <= size)
            return offset;
    }
    return 0;
}

// Opens and reads one candidate into slot (outside the lock); 0, or -1 with nothing kept open.
// Like the program's own open, it never follows a link and opens nothing but a regular file.
int fetch(int dir_fd, const char* name, int exe, window_slot& slot)
{
    // The status taken when the file was checked, through the descriptor opened since.
    host_status file;
    int fd = host_open_read_direct(dir_fd, name, &file);
    if (fd < 0)
        return -1;
    if (file.kind != HOST_KIND_FILE || file.size < SMALLEST_CANDIDATE) {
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
    int64_t entry = first < size ? likely_entry(slot.buffer, size, exe) : -1;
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
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    while (struct dirent* entry = readdir(listing)) {
        const char* entry_name = entry->d_name;
        if (entry_name[0] == '.' &&
            (entry_name[1] == 0 || (entry_name[1] == '.' && entry_name[2] == 0)))
            continue;
        fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW);
    }
    closedir(listing);
}

// One entry of a listing ahead, with its status when the program's listing could want it.
void add_listed(int dir_fd, const char* name, host_kind listed_kind, listing_ahead& held)
{
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
        return;
    listed_entry entry{uint32_t(held.names.size()), listed_kind, 0, 0, HOST_KIND_UNKNOWN, 0};
    if (listed_kind == HOST_KIND_FILE || listed_kind == HOST_KIND_DIRECTORY ||
        listed_kind == HOST_KIND_UNKNOWN) {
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
#if READAHEAD_GETDENTS
    struct dirent64_header {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
    };
    alignas(8) char buffer[16384];
    for (;;) {
        long got = long(syscall(SYS_getdents64, fd, buffer, sizeof buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            return -1;
        }
        if (got == 0)
            break;
        try {
            for (long at = 0; at < got;) {
                auto* entry = reinterpret_cast<dirent64_header*>(buffer + at);
                at += entry->d_reclen;
                add_listed(fd, entry->d_name, host_kind_of_dirent_type(entry->d_type), held);
            }
        } catch (const std::bad_alloc&) {
            close(fd);
            throw;
        }
    }
    *kept = fd;
    return 0;
#else
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return -1;
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        try {
            add_listed(fd, entry->d_name, host_kind_of_dirent_type(entry->d_type), held);
        } catch (const std::bad_alloc&) {
            closedir(listing);
            throw;
        }
    }
    int failed = errno != 0;
    if (!failed)
        *kept = fcntl(dirfd(listing), F_DUPFD_CLOEXEC, 0);
    closedir(listing);
    return failed ? -1 : 0;
#endif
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

// The entries of a fresh listing ahead that the walk will likely take first: files over 1024
// bytes whose upper-case name holds ".COM" or ".EXE", first in byte order of that name (the
// order of most DOS names). Only a guess: a wrong one costs a buffer given back unused. Their
// indexes in held.entries go to chosen, and whether each is an EXE name to exe; their number is
// returned.
int likely_first_candidates(const listing_ahead& held, int wanted, size_t* chosen, uint8_t* exe)
{
    char keys[EARLY_PER_LISTING][NAME_MAX + 1];
    int count = 0;
    for (size_t e = 0; e < held.entries.size(); e++) {
        const listed_entry& entry = held.entries[e];
        if (!entry.status_known || entry.kind != HOST_KIND_FILE || entry.size < SMALLEST_CANDIDATE)
            continue;
        char key[NAME_MAX + 1];
        upper_name(held.names.data() + entry.name_at, key);
        int is_exe = strstr(key, ".EXE") != nullptr;
        if (!is_exe && strstr(key, ".COM") == nullptr)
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

int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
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
    for (int i = 0; retired_slots.load(std::memory_order_acquire) > 0 && i < all_slots; i++) {
        if (load(slots[i].state) == SLOT_RETIRED) {
            close(slots[i].fd);
            slots[i].fd = -1;
            store(slots[i].state, SLOT_FREE);
            retired_slots.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

// The first worker warms first, the others read first; the ones past FAST_READ_WORKERS work
// only while reads are slow.
void* worker_main(void* argument)
{
    int index = int(reinterpret_cast<intptr_t>(argument));
    char name[NAME_MAX + 1];
    int woken = 0;
    take_lock();
    while (!stopping && !idle_stopped) {
        job next = index == 0 ? warm_job(1) : job{0, -1, -1, -1, 0};
        int reads = index < FAST_READ_WORKERS || fetch_ns_average >= COLD_FETCH_NS;
        if (next.kind == 0 && reads) {
            if (near_work())
                next = next_job(1);
            if (next.kind == 0)
                next = list_job(1);
            if (next.kind == 0)
                next = next_job(1);
            if (next.kind == 0)
                next = status_job(1);
        }
        if (next.kind == 0) {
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
                next_job(0).kind == 0 && list_job(0).kind == 0 && warm_job(0).kind == 0 &&
                status_job(0).kind == 0) {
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
        if (next.kind == 1) {
            unlock_waking(wake_next);
            close(next.fd);
            take_lock();
            continue;
        }
        if (next.kind == 3) {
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
            continue;
        }
        if (next.kind == 5) {
            level& listing = levels[next.level];
            uint32_t serial = listing.serial, epoch = listing.ahead_epoch;
            int directory = listing.directory;
            directories[directory].refs++;
            int dir_fd = directories[directory].fd;
            int count = next.slot;
            char names[STATUS_BATCH][NAME_MAX + 1];
            for (int k = 0; k < count; k++) {
                const char* listed_name =
                    listing.names.data() + listing.warm[next.candidate + size_t(k)].name_at;
                size_t length = strnlen(listed_name, NAME_MAX);
                memcpy(names[k], listed_name, length);
                names[k][length] = 0;
            }
            // A status taken after this may stand for the entry while this layer changes
            // nothing more.
            uint64_t generation = change_generation.load(std::memory_order_acquire);
            busy_workers++;
            unlock_waking(wake_next);
            ahead_status taken[STATUS_BATCH];
            int known[STATUS_BATCH];
            for (int k = 0; k < count; k++) {
                struct stat st;
                known[k] = fstatat(dir_fd, names[k], &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (known[k])
                    taken[k] = ahead_status{entry_status{1, uint8_t((st.st_mode & S_IWUSR) != 0),
                                                         host_kind_of_mode(st.st_mode),
                                                         int64_t(st.st_size)},
                                            generation};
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
                }
            }
            if (program_waiting)
                pthread_cond_broadcast(&work_done);
            continue;
        }
        if (next.kind == 4) {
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
            try {
                listed = list_ahead(dir_fd, name, held, &kept);
                if (listed == 0)
                    order_subdirectories(held);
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
            take_lock();
            if (own_directory >= 0)
                release_directory(own_directory);
            busy_workers--;
            if (program_waiting)
                pthread_cond_broadcast(&work_done);
            continue;
        }
        level& listing = levels[next.level];
        const candidate& entry = listing.candidates[next.candidate];
        uint32_t serial = listing.serial;
        int directory = listing.directory;
        const char* listed_name = listing.names.data() + entry.name_at;
        size_t length = strnlen(listed_name, NAME_MAX);
        memcpy(name, listed_name, length);
        name[length] = 0;
        int exe = entry.exe;
        window_slot& slot = slots[next.slot];
        store(slot.state, SLOT_FETCHING);
        slot.level = next.level;
        slot.serial = serial;
        slot.candidate = next.candidate;
        directories[directory].refs++;
        int dir_fd = directories[directory].fd;
        busy_workers++;
        unlock_waking(wake_next);

        if (next.fd >= 0)
            close(next.fd);
        int64_t fetch_start = now_ns();
        int fetched = fetch(dir_fd, name, exe, slot);
        while (fetches_held.load(std::memory_order_acquire)) {
            timespec pause{0, 1000000};  // tests only: dos_readahead_hold_fetches
            nanosleep(&pause, nullptr);
        }
        int64_t fetch_time = now_ns() - fetch_start;

        take_lock();
        fetch_ns_average = (fetch_ns_average * 7 + fetch_time) / 8;
        busy_workers--;
        release_directory(directory);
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
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1)
        close_waiting();
    pthread_cond_broadcast(&listing_done);
    pthread_cond_broadcast(&fetch_done);
    if (program_waiting)
        pthread_cond_broadcast(&work_done);
    pthread_mutex_unlock(&lock);
    return nullptr;
}

// The program's thread: the workers that have ended (or are ending) are joined.
void join_workers()
{
    for (int i = 0; i < worker_count; i++)
        pthread_join(workers[i], nullptr);
    worker_count = 0;
}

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
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = CPU_COUNT(&allowed);
#endif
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

// The descriptors open in this process now.
int descriptors_open()
{
    int count = 0;
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (struct dirent* entry = readdir(listing))
            count += entry->d_name[0] != '.';
        closedir(listing);
        return count - 1;  // the listing's own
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

int launch_workers();

// Allocates the window (once per process image) and starts the workers; -1 when it cannot. As
// many workers as the host's cores call for, fewer or none when the descriptors they would hold
// are not to spare, so that the read-ahead never takes a descriptor the program needs.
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
    return launch_workers();
}

// Starts workers_wanted workers; 0 when at least one runs.
int launch_workers()
{
    // Host signals stay with the program's thread: the workers block them all.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // A small stack of their own: the host's default (often 8 MB each) would take most of a
    // modest limit on the process's address space.
    pthread_attr_t attributes;
    int attributes_made = pthread_attr_init(&attributes) == 0;
    if (attributes_made)
        pthread_attr_setstacksize(&attributes, WORKER_STACK_BYTES);
    take_lock();
    idle_stopped = 0;
    for (int i = 0; i < workers_wanted; i++) {
        void* index = reinterpret_cast<void*>(intptr_t(worker_count));
        asleep_on[worker_count].store(-1);
        running.fetch_add(1, std::memory_order_acq_rel);
        if (pthread_create(&workers[worker_count], attributes_made ? &attributes : nullptr,
                           worker_main, index) != 0) {
            running.fetch_sub(1, std::memory_order_acq_rel);
            break;
        }
        worker_count++;
    }
    pthread_mutex_unlock(&lock);
    if (attributes_made)
        pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return worker_count > 0 ? 0 : -1;
}

int differs(const window_slot& slot, const struct stat& now)
{
    return !S_ISREG(now.st_mode) || now.st_dev != slot.device || now.st_ino != slot.inode ||
           int64_t(now.st_size) != slot.size || !same_time(modified_of(now), slot.modified) ||
           !same_time(changed_of(now), slot.changed);
}

// The program's thread: a worker is reading this candidate; wait for its result (spinning a
// little, then blocking until the worker has published or dropped it).
void wait_while_fetching(candidate& entry)
{
    if (load(entry.state) != CANDIDATE_FETCHING)
        return;
    int64_t until = now_ns() + FETCH_SPIN_NS;
    for (;;) {
        for (int i = 0; i < 64; i++) {
            if (load(entry.state) != CANDIDATE_FETCHING)
                return;
            spin_pause();
        }
        if (now_ns() >= until)
            break;
    }
    take_lock();
    program_waiting_fetch++;
    while (load(entry.state) == CANDIDATE_FETCHING && running.load(std::memory_order_relaxed) > 0)
        pthread_cond_wait(&fetch_done, &lock);
    program_waiting_fetch--;
    pthread_mutex_unlock(&lock);
}


}  // namespace

void dos_readahead_listed(int32_t node_index, int dir_fd)
{
    if (!read_ahead_built || shut_down || dir_fd < 0)
        return;
    if (!started) {
        if (start_workers() != 0) {
            shut_down = 1;
            return;
        }
        started = 1;
    }
    const dos_node& node = *dos_files.nodes[size_t(node_index)];
    take_lock();
    while (level_count > 0 && !is_ancestor(levels[level_count - 1].path, node.host_path))
        remove_top_level();
    if (staged_node != node_index) {
        retire_staged_early();
        unstage();
    }
    // A listing taken from the workers hands its descriptor copy to its level.
    int directory = staged_directory;
    staged_directory = -1;
    for (int i = 0; i < DIRECTORIES && directory < 0; i++)
        if (directories[i].fd < 0 && directories[i].refs == 0)
            directory = i;
    int starved = out_of_memory.load(std::memory_order_relaxed);
    if (level_count >= LEVELS || directory < 0 || starved) {
        if (directory >= 0 && directories[directory].fd >= 0)
            release_directory(directory);
        retire_staged_early();
        unstage();
        // Once memory has run out the read-ahead winds down: the levels go, with what they hold.
        while (starved && level_count > 0)
            remove_top_level();
        pthread_mutex_unlock(&lock);
        return;
    }
    level& listing = levels[level_count];
    listing.names.clear();
    listing.candidates.clear();
    listing.warm.clear();
    listing.ahead_state.clear();
    listing.warm_of_record.clear();
    try {
        listing.path = node.host_path;
        if (lean)
            listing.warm_of_record.assign(node.records.size(), -1);
        for (int32_t index : node.order) {
            const dos_record& record = node.records[size_t(index)];
            if (!record.present ||
                (record.kind != HOST_KIND_FILE && record.kind != HOST_KIND_DIRECTORY))
                continue;
            if (lean)
                listing.warm_of_record[size_t(index)] = int32_t(listing.warm.size());
            listing.warm.push_back({uint32_t(listing.names.size()),
                                    uint8_t(record.kind == HOST_KIND_DIRECTORY), -1});
            listing.names.insert(listing.names.end(), record.host_name.begin(),
                                 record.host_name.end());
            listing.names.push_back(0);
            if (record.kind != HOST_KIND_FILE)
                continue;
            int exe = strstr(record.dos_name, ".EXE") != nullptr;
            if (!exe && strstr(record.dos_name, ".COM") == nullptr)
                continue;
            candidate entry{listing.warm.back().name_at, CANDIDATE_WAITING, uint8_t(exe), -1};
            // A candidate read with the listing ahead is ready at once.
            int early = -1;
            for (int k = 0; k < staged_early_count; k++) {
                if (staged_early_slot[k] < 0 || record.host_name != staged_early_name[k])
                    continue;
                entry.state = CANDIDATE_READY;
                entry.slot = int16_t(staged_early_slot[k]);
                early = k;
            }
            listing.candidates.push_back(entry);
            if (early >= 0) {
                window_slot& slot = slots[staged_early_slot[early]];
                slot.level = level_count;
                slot.candidate = listing.candidates.size() - 1;
                staged_early_slot[early] = -1;
            }
        }
        if (lean) {
            listing.ahead.resize(listing.warm.size());
            listing.ahead_state.assign(listing.warm.size(), STATUS_NONE);
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out while making the level: it is not made, what it took goes back, and
        // the read-ahead makes no more levels (the program reads every file itself).
        out_of_memory.store(1, std::memory_order_relaxed);
        for (const candidate& entry : listing.candidates)
            if (entry.state == CANDIDATE_READY)
                give_back(entry.slot);
        for (int k = 0; k < staged_early_count; k++)
            if (staged_early_slot[k] >= 0)
                give_back(staged_early_slot[k]);
        staged_early_count = 0;
        std::vector<char>().swap(listing.names);
        std::vector<candidate>().swap(listing.candidates);
        std::vector<warm_entry>().swap(listing.warm);
        std::vector<uint8_t>().swap(listing.ahead_state);
        std::vector<int32_t>().swap(listing.warm_of_record);
        if (directories[directory].fd >= 0)
            release_directory(directory);
        unstage();
        pthread_mutex_unlock(&lock);
        return;
    }
    // Read ahead but not a candidate after all.
    for (int k = 0; k < staged_early_count; k++)
        if (staged_early_slot[k] >= 0)
            give_back(staged_early_slot[k]);
    staged_early_count = 0;
    int adopted = directories[directory].fd >= 0;
    int copy = listing.warm.empty() ? -1
               : adopted        ? directories[directory].fd
                                : fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        if (adopted)
            release_directory(directory);
        unstage();
        for (size_t i = 0; i < listing.candidates.size(); i++)
            drop_candidate(listing, i);
        pthread_mutex_unlock(&lock);
        return;
    }
    if (!adopted) {
        directories[directory].fd = copy;
        directories[directory].refs = 1;
    }
    listing.serial = ++serial_clock;
    if (listing.serial == 0)
        listing.serial = ++serial_clock;
    for (const candidate& entry : listing.candidates)
        if (entry.state == CANDIDATE_READY)
            slots[entry.slot].serial = listing.serial;
    listing.directory = directory;
    listing.cursor = 0;
    listing.fetch_from = 0;
    listing.warm_next = 0;
    listing.subdir_done = 0;
    listing.node = node_index;
    listing.ahead_cursor = 0;
    listing.ahead_epoch = 0;
    listing.statuses.clear();
    if (staged_node == node_index) {
        listing.statuses.swap(staged_statuses);
        listing.statuses_generation = staged_generation;
    }
    staged_node = -1;
    // The walk leaves the level above for this subdirectory: the statuses taken ahead there may
    // be old once it comes back, so they go (a worker taking some now keeps none).
    if (level_count > 0) {
        level& parent = levels[level_count - 1];
        parent.ahead_epoch++;
        for (uint8_t& state : parent.ahead_state)
            if (load(state) == STATUS_TAKEN)
                store(state, STATUS_NONE);
    }
    // The walk is in this subdirectory of the level above now: the ones before it are behind.
    size_t slash = node.host_path.rfind('/');
    if (level_count > 0 && slash != std::string::npos) {
        level& parent = levels[level_count - 1];
        size_t parent_length = parent.path == "/" ? 0 : parent.path.size();
        const char* own_name = node.host_path.c_str() + slash + 1;
        if (slash == parent_length)
            for (size_t i = parent.subdir_done; i < parent.warm.size(); i++)
                if (parent.warm[i].directory &&
                    strcmp(parent.names.data() + parent.warm[i].name_at, own_name) == 0) {
                    parent.subdir_done = i + 1;
                    break;
                }
    }
    // Its subdirectories listed ahead become this level's.
    for (int k = 0; k < staged_child_count; k++) {
        listing_ahead& child = listings[staged_children[k].index];
        if (child.own != staged_children[k].own || child.parent_kind != PARENT_STAGED)
            continue;
        child.parent_kind = PARENT_NONE;
        for (size_t i = 0; i < listing.warm.size(); i++)
            if (listing.warm[i].directory &&
                strcmp(listing.names.data() + listing.warm[i].name_at,
                       staged_children[k].name) == 0) {
                child.parent_kind = PARENT_LEVEL;
                child.parent = level_count;
                child.parent_serial = listing.serial;
                child.position = i;
                listing.warm[i].held = int8_t(staged_children[k].index);
                break;
            }
    }
    staged_child_count = 0;
    level_count++;
    work_posted.fetch_add(1, std::memory_order_release);
    // A worker still watching for work takes it without a wake-up; else one sleeping is woken
    // (once the lock is let go), and a worker that finds work wakes the next, while there is
    // work.
    int wake = idle_workers.load() > 0 && spinning_workers == 0;
    int restart = idle_stopped;
    pthread_mutex_unlock(&lock);
    if (wake)
        wake_workers(1);
    if (restart) {
        // The workers ended while idle: they are joined, and started again for this listing.
        join_workers();
        launch_workers();
    }
}

int dos_readahead_use_listing(int32_t node_index, int dir_fd, dos_readahead_visitor visit,
                              void* context)
{
    staged_node = -1;
    if (!read_ahead_built || !started || shut_down)
        return -1;
    if (staged_early_count > 0 || staged_child_count > 0 || staged_directory >= 0) {
        take_lock();
        retire_staged_early();
        unstage();
        pthread_mutex_unlock(&lock);
    }
    const dos_node& node = *dos_files.nodes[size_t(node_index)];
    // A listing from the host replaces what an earlier one taken from the workers said.
    for (int l = 0; l < level_count; l++)
        if (levels[l].node == node_index)
            levels[l].statuses.clear();
    int found = -1, spun = 0;
    take_lock();
    for (;;) {
        int filling = 0;
        for (int s = 0; s < LISTINGS && found < 0; s++) {
            listing_ahead& held = listings[s];
            // Whatever its parent now, the check of the directory's status below decides.
            if (held.state == LISTING_FREE || held.path != node.host_path)
                continue;
            if (held.state == LISTING_READY)
                found = s;
            filling |= held.state == LISTING_FILLING;
        }
        if (found >= 0) {
            // Its subdirectories listed ahead wait for its level, where they are near the walk.
            listing_ahead& held = listings[found];
            for (size_t j = 0; j < held.sub_held.size(); j++) {
                int child = held_below_listing(found, j);
                if (child < 0)
                    continue;
                staged_child& staged = staged_children[staged_child_count++];
                staged.index = child;
                staged.own = listings[child].own;
                const char* child_name = strrchr(listings[child].path.c_str(), '/') + 1;
                size_t length = strnlen(child_name, NAME_MAX);
                memcpy(staged.name, child_name, length);
                staged.name[length] = 0;
                listings[child].parent_kind = PARENT_STAGED;
            }
            // The walk is in this subdirectory now: the ones before it are behind, and it is
            // not to be listed ahead again.
            if (held.parent_kind == PARENT_LEVEL && parent_valid(held) &&
                levels[held.parent].subdir_done < held.position + 1)
                levels[held.parent].subdir_done = held.position + 1;
            held.state = LISTING_TAKEN;
        }
        if (found >= 0 || !filling || running.load(std::memory_order_relaxed) == 0)
            break;
        // A worker is listing it just now: waiting for that takes less than listing it again.
        // It is watched for a while (the listing is seldom long), then waited for blocking.
        if (!spun) {
            spun = 1;
            uint32_t finished = listings_finished.load(std::memory_order_relaxed);
            pthread_mutex_unlock(&lock);
            int64_t until = now_ns() + LISTING_SPIN_NS;
            while (listings_finished.load(std::memory_order_acquire) == finished &&
                   now_ns() < until)
                for (int i = 0; i < 16; i++)
                    spin_pause();
            take_lock();
            continue;
        }
        program_waiting_listing++;
        pthread_cond_wait(&listing_done, &lock);
        program_waiting_listing--;
    }
    pthread_mutex_unlock(&lock);
    if (found < 0)
        return -1;
    listing_ahead& held = listings[found];
    struct stat now;
    int valid = held.generation == change_generation.load(std::memory_order_relaxed) &&
                fstat(dir_fd, &now) == 0 && now.st_dev == held.device &&
                now.st_ino == held.inode && same_time(modified_of(now), held.modified) &&
                same_time(changed_of(now), held.changed);
    if (valid) {
        staged_statuses.clear();
        for (const listed_entry& entry : held.entries) {
            host_kind kind = entry.listed_kind;
            if (kind == HOST_KIND_UNKNOWN) {
                if (!entry.status_known)
                    continue;  // gone already
                kind = entry.kind;
            }
            int32_t record = visit(context, held.names.data() + entry.name_at, kind);
            if (record < 0 || !entry.status_known)
                continue;
            if (staged_statuses.size() <= size_t(record))
                staged_statuses.resize(size_t(record) + 1, entry_status{0, 0, HOST_KIND_UNKNOWN, 0});
            staged_statuses[size_t(record)] =
                entry_status{1, entry.owner_may_write, entry.kind, entry.size};
        }
        staged_node = node_index;
        staged_generation = held.generation;
    }
    take_lock();
    if (valid) {
        // The candidates read with it wait for the directory's level (dos_readahead_listed).
        for (int k = 0; k < held.early_count; k++) {
            staged_early_slot[k] = held.early_slot[k];
            const char* early_name = held.names.data() + held.early_name_at[k];
            size_t length = strnlen(early_name, NAME_MAX);
            memcpy(staged_early_name[k], early_name, length);
            staged_early_name[k][length] = 0;
        }
        staged_early_count = held.early_count;
        held.early_count = 0;
        staged_directory = held.directory;
        held.directory = -1;
    } else {
        unstage();
    }
    free_listing(found);
    pthread_mutex_unlock(&lock);
    return valid ? 0 : -1;
}

int dos_readahead_entry_status(int32_t node_index, int32_t record, host_status* status)
{
    if (!read_ahead_built || !started || shut_down || record < 0)
        return -1;
    for (int l = level_count - 1; l >= 0; l--) {
        const level& listing = levels[l];
        if (listing.node != node_index || listing.statuses.empty())
            continue;
        if (listing.statuses_generation != change_generation.load(std::memory_order_relaxed) ||
            size_t(record) >= listing.statuses.size() || !listing.statuses[size_t(record)].known ||
            listing.path != dos_files.nodes[size_t(node_index)]->host_path)
            return -1;
        const entry_status& known = listing.statuses[size_t(record)];
        status->kind = known.kind;
        status->size = known.size;
        status->owner_may_write = known.owner_may_write;
        return 0;
    }
    // The lean worker's status of the entry, taken after the program's listing.
    for (int l = level_count - 1; l >= 0; l--) {
        level& listing = levels[l];
        if (listing.node != node_index || listing.ahead_state.empty())
            continue;
        if (size_t(record) >= listing.warm_of_record.size() ||
            listing.warm_of_record[size_t(record)] < 0 ||
            listing.path != dos_files.nodes[size_t(node_index)]->host_path)
            return -1;
        if (l < level_count - 1) {
            // The walk is back in this listing: the deeper ones are behind it, and the worker
            // turns to this one.
            take_lock();
            while (level_count > l + 1)
                remove_top_level();
            work_posted.fetch_add(1, std::memory_order_release);
            int wake = idle_workers.load() > 0 && spinning_workers == 0;
            pthread_mutex_unlock(&lock);
            if (wake)
                wake_workers(1);
        }
        size_t at = size_t(listing.warm_of_record[size_t(record)]);
        // The worker takes the ones after this.
        std::atomic_ref<size_t>(listing.ahead_cursor).store(at + 1, std::memory_order_relaxed);
        if (std::atomic_ref<uint8_t>(listing.ahead_state[at]).load(std::memory_order_acquire) !=
                STATUS_TAKEN ||
            listing.ahead[at].generation != change_generation.load(std::memory_order_relaxed))
            return -1;
        *status = host_status{};
        status->kind = listing.ahead[at].status.kind;
        status->size = listing.ahead[at].status.size;
        status->owner_may_write = listing.ahead[at].status.owner_may_write;
        return 0;
    }
    return -1;
}

void dos_readahead_changed()
{
    if (read_ahead_built)
        change_generation.fetch_add(1, std::memory_order_release);
}

int dos_readahead_take(int32_t node_index, int32_t record_index, int dir_fd, int* fd)
{
    if (!read_ahead_built || !started || shut_down)
        return -1;
    const dos_node& node = *dos_files.nodes[size_t(node_index)];
    const std::string& name = node.records[size_t(record_index)].host_name;
    // The chain changes only on this thread, so it is read here without the lock.
    int found = level_count - 1;
    while (found >= 0 && levels[found].path != node.host_path)
        found--;
    if (found < 0)
        return -1;
    if (level_count > found + 1) {
        // Deeper listings are behind the walk now.
        take_lock();
        while (level_count > found + 1)
            remove_top_level();
        pthread_mutex_unlock(&lock);
    }
    level& listing = levels[found];
    size_t cursor = cursor_of(listing);
    size_t index = cursor;
    while (index < listing.candidates.size() &&
           strcmp(listing.names.data() + listing.candidates[index].name_at, name.c_str()) != 0)
        index++;
    if (index == listing.candidates.size())
        return -1;
    for (size_t i = cursor; i < index; i++)
        drop_candidate(listing, i);
    std::atomic_ref<size_t>(listing.cursor).store(index + 1, std::memory_order_relaxed);
    // The lean worker's reach has moved on: a worker watching for work is told so (a sleeping
    // one is left to sleep, as it would be woken by a host call on this thread).
    if (lean && std::atomic_ref<int>(spinning_workers).load(std::memory_order_relaxed) > 0)
        work_posted.fetch_add(1, std::memory_order_release);
    candidate& entry = listing.candidates[index];
    wait_while_fetching(entry);
    if (!exchange_if(entry.state, CANDIDATE_READY, CANDIDATE_DROPPED)) {
        // Not read ahead, or failed: the program opens it itself.
        drop_candidate(listing, index);
        return -1;
    }
    int slot = entry.slot;
    store(slots[slot].state, SLOT_TAKEN);

    // The file as it is now must be the one the worker read.
    struct stat now;
    if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || differs(slots[slot], now)) {
        give_back(slot);
        return -1;
    }
    *fd = slots[slot].fd;
    // The program's later attribute change or deletion of the name acts on this file only.
    dos_record& taken = dos_files.nodes[size_t(node_index)]->records[size_t(record_index)];
    taken.opened = host_file_id{uint64_t(slots[slot].device), uint64_t(slots[slot].inode)};
    taken.opened_known = 1;
    return slot;
}

int dos_readahead_serve(int slot_index, uint32_t position, void* buffer, int count)
{
    if (slot_index < 0 || slot_index >= all_slots || count < 0)
        return -1;
    const window_slot& slot = slots[slot_index];
    int64_t at = position, end = at + count;
    auto copy = [&](const uint8_t* from, int64_t bytes) {
        memcpy(buffer, from, size_t(bytes));
        return int(bytes);
    };
    if (slot.head_bytes == slot.size) {  // the whole file
        if (at >= slot.size)
            return 0;
        return copy(slot.buffer + at, (end <= slot.size ? end : slot.size) - at);
    }
    if (end <= slot.head_bytes)
        return copy(slot.buffer + at, count);
    int64_t region_end = slot.region_at + slot.region_bytes;
    if (slot.region_bytes > 0 && at >= slot.region_at) {
        const uint8_t* region = slot.buffer + HEAD_BYTES;
        if (end <= region_end)
            return copy(region + (at - slot.region_at), count);
        if (region_end == slot.size)  // the region reaches the end of the file
            return at >= slot.size ? 0 : copy(region + (at - slot.region_at), slot.size - at);
    }
    return -1;
}

void dos_readahead_release(int slot_index)
{
    if (slot_index < 0 || slot_index >= all_slots)
        return;
    give_back(slot_index);
}

void dos_readahead_reset()
{
    if (!read_ahead_built || !started)
        return;
    take_lock();
    while (level_count > 0)
        remove_top_level();
    retire_staged_early();
    unstage();
    for (int s = 0; s < LISTINGS; s++)
        if (listings[s].state == LISTING_READY)
            free_listing(s);
    pthread_mutex_unlock(&lock);
    staged_node = -1;
}

long dos_readahead_wake_count()
{
    return wake_count.load(std::memory_order_relaxed);
}

void dos_readahead_hold_fetches(int hold)
{
    fetches_held.store(hold, std::memory_order_release);
}

int dos_readahead_fetching()
{
    if (!read_ahead_built || !started)
        return 0;
    int count = 0;
    for (int l = 0; l < level_count; l++)
        for (candidate& entry : levels[l].candidates)
            count += load(entry.state) == CANDIDATE_FETCHING;
    return count;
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

void dos_readahead_allow_few_cores()
{
    few_cores_allowed = 1;
    lean_asked = 0;
    take_lock();
    lean = 0;
    pthread_mutex_unlock(&lock);
}

int dos_readahead_settle()
{
    if (!read_ahead_built || !started)
        return 0;
    take_lock();
    program_waiting++;
    for (;;) {
        int workers = running.load(std::memory_order_acquire);
        if (stopping || workers == 0)
            break;
        int working = busy_workers > 0 || list_job(0).kind != 0 || next_job(0).kind != 0 ||
                      status_job(0).kind != 0;
        // Then every worker is to be asleep on the work posted last, with no wake-up on its way
        // (it goes to sleep without the lock, so this is looked at again every millisecond).
        int asleep = 0;
        for (int i = 0; i < MAX_WORKERS; i++)
            asleep += asleep_on[i].load() == int64_t(work_posted.load());
        if (!working && asleep >= workers)
            break;
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&work_done, &lock, &until);
    }
    program_waiting--;
    int ready = 0;
    for (int i = 0; i < all_slots; i++)
        ready += load(slots[i].state) == SLOT_READY;
    pthread_mutex_unlock(&lock);
    return ready;
}
