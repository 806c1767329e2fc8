// The read-ahead's shared records (readahead.h): the chain of listings the walk is in (levels),
// the listings ahead, the window of buffers and the descriptor copies, and the words the program's
// thread and the workers signal each other with. Each field says who writes it and who reads it.
//
// Only the program's thread changes the chain of listings, under the lock; the workers read it
// under the lock. The state of each candidate and of each buffer is an atomic word, so that the
// program's open and close of a file read ahead take no lock: a worker's last step publishes a
// buffer by turning its candidate from fetching to ready, and the program takes it by turning it
// from ready to dropped; whoever loses such an exchange leaves the buffer alone. The lock is
// taken by trying for a while before sleeping on it.
//
// "The lock" below is the one mutex, lock; "atomically" means through load, store and
// exchange_if (or std::atomic_ref), with no lock needed.
#pragma once
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/containers/container_source.h"
#include "platform/files/dos_files_tables.h"
#include "platform/files/readahead/readahead.h"

#if defined(__linux__)
#define READAHEAD_FUTEX 1
#else
#define READAHEAD_FUTEX 0
#endif

#ifndef VEXHOUND_READAHEAD
#define VEXHOUND_READAHEAD 1
#endif

namespace read_ahead {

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
// The same for a worker's look at a member for a container (then the program looks itself).
constexpr int64_t VERDICT_SPIN_NS = 200000;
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
// Other workers take the container verdicts of the deepest listing's files from the program's
// place on, at most this many entries ahead, the nearest first, this many files at a time (one:
// the walk comes to the next file within microseconds, so each verdict is handed over at once,
// and the workers share the nearest files rather than one taking several).
constexpr size_t VERDICT_REACH = 256;
constexpr size_t VERDICT_BATCH = 1;
// A watch on a directory costs its worker about what the program's status calls for six files
// cost the program: it pays only for a directory of more files to look at than that, and only
// where the workers have time to spare. Measured with containers shown: on the plain tree slower
// with three workers, faster from four on; on the archive tree (a few files to look at in each
// directory) slower when every directory was watched.
constexpr int WATCH_WORKERS = 4;
constexpr size_t WATCH_FILES = 6;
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

// A candidate of a level: a file of the listing that the policy calls one.
struct candidate {
    // In the level's names. The program's thread writes it as it makes the level (under the
    // lock); the workers read it under the lock.
    uint32_t name_at;
    // candidate_state, accessed atomically by both: the workers turn waiting to fetching (under
    // the lock), fetching to ready or dropped, and ready back to waiting when its buffer goes to
    // a nearer file; the program's thread turns any state to dropped (passing or taking it).
    uint8_t state;
    // Its entry is an EXE header's (the policy says so by the DOS name). The program's thread
    // writes it as it makes the level; the worker that fetches it reads it under the lock.
    uint8_t exe;
    // The buffer that holds it. A worker writes it under the lock before the state turns ready
    // (the program's thread, for one read with a listing ahead, as it makes the level); the
    // program's thread reads it once it has won the state from ready.
    int16_t slot;
    // Of a member of a container (a level of a container directory): its index in the
    // catalogue and its size, -1 and 0 for a host file. The program's thread writes both as it
    // makes the level; the worker that fetches it reads them under the lock.
    int32_t member;
    int64_t member_size;
};

// Any entry of a listing, for warming the host's caches when reading is slow.
struct warm_entry {
    // In the level's names, and 1 for a subdirectory: the program's thread writes both as it
    // makes the level; the workers read them under the lock.
    uint32_t name_at;
    uint8_t directory;
    // The listing ahead of this subdirectory, -1 for none: written and read under the lock, by
    // the workers (list_job, free_listing) and the program's thread (taking a listing).
    int8_t held;
    // With containers shown, 1 for a file whose DOS name is no program's and whose container
    // verdict is not known yet (the workers look at it): the program's thread, making it.
    uint8_t probe;
};

// A worker's look at a file for a container (container_recognise_host_direct): the verdict, and
// the file's status as the worker saw it through the descriptor it read. The worker writes it
// under the lock before its state (in verdict_state) turns taken; the program's thread reads it
// without the lock once it sees that state, and takes the verdict for the file as it has been
// since the walk listed its directory or last came back to it from a subdirectory: a look made
// since then (of a level's file, with the level's epoch and this layer's change generation
// unchanged since it began), or one with no change seen under the watch that was on its
// directory before the look, or else one whose file's status now equals this one.
struct held_verdict {
    uint8_t container;
    host_status status;
    int watch = -1;  // the directory's watch when the look began (watch_before_looks), or -1
    // A look at a file of a level (made after the program's listing): the level's look_epoch
    // and the change generation when it began.
    uint8_t of_level = 0;
    uint32_t epoch = 0;
    uint64_t generation = 0;
};

// An entry's status as a listing taken from the workers saw it, by record index. Written and read
// by the program's thread only (copied from the listing ahead it took).
struct entry_status {
    uint8_t known;
    uint8_t owner_may_write;
    host_kind kind;
    int64_t size;
    // Which file it was and its times, for the check of a buffer read of it
    // (dos_readahead_note_listed): taken by the lean worker, after the program's listing. A
    // listing ahead leaves them 0, since its statuses may be older than the walk's arrival, and a
    // buffer is then checked against the file as it is now.
    host_file_id id;
    int64_t modified_ns;
    int64_t changed_ns;
};

// An entry's status as the lean worker took it, with the changes of this layer's made before.
// The lean worker writes it under the lock before its state turns taken; the program's thread
// reads it without the lock once it sees that state.
struct ahead_status {
    entry_status status;
    uint64_t generation;
};

enum status_state : uint8_t {
    STATUS_NONE,   // not taken (the program asks the host)
    STATUS_TAKING, // the lean worker asks the host
    STATUS_TAKEN,  // in ahead: written before the state turned taken
    STATUS_DONE,   // verdicts only: failed or checked; the program looks itself
    STATUS_UNWANTED,  // statuses only: one the walk never asks for (none is taken)
    STATUS_BY_FETCH,  // statuses only: a candidate's, taken with its fetch (none on its own)
};

// A listing the walk is in. The program's thread makes it and takes it away, under the lock; the
// workers read it under the lock (and keep a copy of what they need before letting the lock go).
// The program's thread also reads it without the lock, since no one else changes the chain.
struct level {
    std::string path;  // host path of the listed directory: the program's thread, making it
    // Tells a level apart from a later one at the same index: the program's thread writes it
    // under the lock (0 once the level is gone); the workers compare it under the lock.
    uint32_t serial;
    int directory;     // index in directories: the program's thread, under the lock
    std::vector<char> names;            // the program's thread, making it; the workers read
    std::vector<candidate> candidates;  // the program's thread, making it (states: see above)
    // Candidates before this are behind the walk: the program's thread writes it atomically
    // (dos_readahead_take); the workers read it atomically.
    size_t cursor;
    size_t fetch_from;  // workers only, under the lock: no candidate before this is waiting
    std::vector<warm_entry> warm;  // the program's thread, making it; the workers read
    size_t warm_next;   // workers only, under the lock: the next entry to warm
    // Warm entries before this are behind the walk: the program's thread writes it under the
    // lock; the workers read it under the lock.
    size_t subdir_done;
    int32_t node;        // the directory node listed: the program's thread only
    // The program's thread only: the statuses of the entries when the listing was taken from
    // the workers, valid while no change of this layer's came after.
    std::vector<entry_status> statuses;
    uint64_t statuses_generation;
    // The lean worker's statuses of entries just ahead of the program's place in this listing,
    // by index in warm, with their states (ahead_state); made only with the lean worker. The
    // program's thread sizes both as it makes the level; the lean worker turns a state from none
    // to taking (under the lock) and writes ahead and then the state taken (under the lock); the
    // program's thread reads them atomically, and turns taken back to none (under the lock) when
    // the walk enters a subdirectory.
    std::vector<uint8_t> ahead_state;  // status_state, accessed atomically
    std::vector<ahead_status> ahead;
    // With containers shown, the workers' container verdicts of its entries to probe (warm's
    // probe), by index in warm, with their states (status_state): made when some entry is to
    // probe. The program's thread sizes both as it makes the level; a worker turns a state from
    // none to taking (under the lock: verdict_job, or status_job with the lean worker), writes
    // the verdict and then the state taken (under the lock); the program's thread reads them
    // atomically, and turns a verdict it has checked, taken or not, to done.
    std::vector<uint8_t> verdict_state;
    std::vector<held_verdict> verdicts;
    size_t probes;  // warm's entries to probe: the program's thread, making it
    // Workers only, under the lock: no entry before this is waiting for a verdict.
    size_t verdict_next;
    // A listing of a directory of a container, with containers shown: the catalogue index of
    // each warm entry (its files to probe that are members). The program's thread, making it;
    // the workers read it under the lock.
    std::vector<int32_t> warm_member;
    // The index in warm of each record, -1 for none (made with the lean worker or with
    // verdicts): the program's thread only.
    std::vector<int32_t> warm_of_record;
    // The program's place in warm: the program's thread writes it atomically, the lean worker
    // reads it atomically (under the lock).
    size_t ahead_cursor;
    // Bumped by the program's thread under the lock when the walk enters a subdirectory; the
    // lean worker compares it under the lock before it stores what it took.
    uint32_t ahead_epoch;
    // Bumped by the program's thread (under the lock; the workers read it there) when the walk
    // asks about this listing's entries again after it listed another directory, so that a
    // worker's look begun before that return is told apart (held_verdict's epoch).
    uint32_t look_epoch;
    // The program's thread only: listings_made when the walk last asked about this listing's
    // entries, and whether the changes under the watches have been taken in since (once after
    // the program's listing, and once after each return to it, looks made ahead are checked).
    uint64_t asked_at;
    uint8_t watches_drained;
    // A listing of a directory of a container: the container, whose members its candidates are
    // (not kept alive by the level: it goes when the DOS layer forgets the directory), and its
    // identity. The program's thread writes them as it makes the level (null for a host
    // directory, whose level has a descriptor copy instead); a worker makes its own reference
    // under the lock for as long as it decodes a member.
    std::weak_ptr<container_state> container;
    const container_state* container_id;
    // The container reads each member from its start (a solid archive): one worker at a time
    // reads its candidates, in order. in_order: the program's thread, making it; busy: the
    // workers, under the lock.
    uint8_t in_order;
    uint8_t busy;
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

// An entry of a listing ahead: the worker that lists it writes it outside the lock while the
// listing is filling (no one else looks at a filling listing's entries); afterwards the workers
// read it under the lock and the program's thread reads it once it has taken the listing.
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
    // listing_state, under the lock: a worker turns free to filling and filling to ready (or
    // free), the program's thread ready to taken and then free.
    uint8_t state;
    // Under the lock: bumped whenever the listing is freed, to tell its children's parent apart.
    uint32_t own;
    // Under the lock: the parent (a level index with its serial, or a listing index with its
    // own), and where this subdirectory is in it (a warm index, or an index in subdirs). Written
    // by the worker that chooses it (list_job) and by the program's thread (staging, levels).
    uint8_t parent_kind;
    int parent;
    uint32_t parent_serial;
    size_t position;
    int directory;  // under the lock: index in directories of its descriptor, -1 for none
    // Written under the lock by the worker that chooses it (list_job); read by that worker and,
    // under the lock, by the program's thread looking for the listing of a directory.
    std::string path;
    uint64_t generation;  // the changes of this layer's made before the worker began (list_job)
    // The directory's own status, and everything below but early_*: written by the worker that
    // lists it, outside the lock while it is filling; read by the workers under the lock and by
    // the program's thread once it has taken it.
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
    // With containers shown, the container verdicts of its files that are no programs by their
    // names, by index in entries (verdict_known 1 for one made): sized by the worker that lists
    // it while filling; written by that worker under the lock while the listing is ready (it
    // looks at them after listing it); read by the program's thread once it has taken it.
    std::vector<uint8_t> verdict_known;
    std::vector<held_verdict> verdicts;
    // Under the lock: the first candidates read with it (their buffers, their names in names),
    // added by the worker that listed it, taken or given back by the program's thread.
    int early_count;
    int early_slot[EARLY_PER_LISTING];
    uint32_t early_name_at[EARLY_PER_LISTING];
};

// Under the lock, by both: a copy of a directory's descriptor and its readers, and the watch on
// that directory for changes to its entries (watches.cpp) while workers look at its files for
// containers.
enum watch_state : uint8_t {
    WATCH_NONE,
    WATCH_ADDING,  // a worker adds it
    WATCH_SET,
    WATCH_FAILED,
};
struct directory_copy {
    int fd = -1;    // copy of the node's descriptor, -1 when unused
    int refs = 0;   // the level and the workers reading from it
    // The watch descriptor (watch_before_looks), -1 for none: written under the lock, read by
    // the program's thread atomically without it (for a copy its level holds).
    int watch = -1;
    uint8_t watch_state = WATCH_NONE;
    // Set by the program's thread (atomically, under the lock) once a change under the watch
    // has been seen: no look under it stands any more.
    uint8_t watch_changed = 0;
};

enum slot_state : uint8_t {
    SLOT_FREE,
    SLOT_FETCHING,  // a worker fills it
    SLOT_READY,     // holds its candidate's bytes
    SLOT_TAKEN,     // the program has it open
    SLOT_RETIRED,   // its descriptor waits for a worker to close it
};

// A buffer of the window. The worker whose slot state is fetching writes everything but state
// outside the lock; once the state is ready the buffer is read (by the program's thread after it
// has taken the candidate, without the lock; by the workers choosing one to give up, under the
// lock) and changed by no one until it is free again.
struct window_slot {
    uint8_t* buffer;  // set once, as the window is allocated
    // Its open file: the fetching worker sets it; the worker that closes it (or the program's
    // thread, when no worker runs) sets -1.
    int fd;
    uint8_t state;  // slot_state, accessed atomically by both
    // The level, its serial and the candidate whose file it holds: the fetching worker writes
    // them under the lock (the program's thread, for a file read with a listing ahead, as it
    // makes the level); the workers read them under the lock.
    int level;
    uint32_t serial;
    size_t candidate;
    // The file as the worker saw it.
    dev_t device;
    ino_t inode;
    int64_t size;
    timespec modified;
    timespec changed;
    uint8_t owner_may_write;
    // change_generation as the fetch began: its status stands for the file while this layer
    // has changed nothing since.
    uint64_t generation;
    int64_t head_bytes;    // bytes [0, head_bytes) are at buffer
    int64_t region_at;     // bytes [region_at, region_at + region_bytes) at buffer + HEAD_BYTES
    int64_t region_bytes;
};

// --- The words both sides share (defined in records.cpp) --------------------------------------

// References to containers a worker has finished with: the program's thread lets them go
// (free_leftovers), so that a container is never freed on a worker (its descriptor is closed
// by a counted host call). Each entry is a distinct container; a worker can hold only the
// containers of the levels, one at a time. Under the lock, by both; the count also atomically.
constexpr int LEFTOVERS = LEVELS + MAX_WORKERS;
extern std::shared_ptr<container_state> leftovers[LEFTOVERS];
extern std::atomic<int> leftover_count;

// The lock: a contended lock spins a little before it sleeps, where the host offers that.
extern pthread_mutex_t lock;
#if !READAHEAD_FUTEX
// Idle workers sleep here (on the monotonic clock), under idle_lock rather than the lock.
extern pthread_mutex_t idle_lock;
extern pthread_cond_t work_ready;
#endif
extern pthread_cond_t listing_done;  // the program waits here for a listing a worker is making
extern pthread_cond_t fetch_done;    // the program waits here for a file a worker is reading
extern pthread_cond_t work_done;     // the settling test waits here

// The program's thread only.
extern int few_cores_allowed;  // tests: a worker even where the host has too few cores
extern int lean_asked;         // tests: the one-worker way of a two-core host, on any host
extern int watches_asked;      // tests: watches (watches.cpp) however few the workers, files
// Under the lock: the workers watch the directories whose files they look at (start_workers
// decides: with WATCH_WORKERS workers or more, or when a test asks).
extern int watching;
// Decided at the first start (or by a test, under the lock): one worker beside
// the program on a host of two usable cores. It lists nothing ahead (the program lists each
// directory itself); it reads the deepest listing's candidates from the far end of its reach
// back towards the walk, and takes the statuses of that listing's entries from the walk's place
// up to the next subdirectory, also the furthest first (status_job). The program reads a file
// or takes a status not ready yet itself at once, so the two meet in between rather than both
// wanting the same next one. Written by the program's thread; read by both.
extern std::atomic<int> lean;
// What the walk scans and where its entry is (dos_readahead_set_policy): written by the program's
// thread, read by both (the program's thread as it makes a level, the workers as they fetch).
extern std::atomic<const readahead_policy*> policy_in_use;
// The program's thread only.
extern int started;       // workers started (in this process)
extern int shut_down;     // never again in this process: stopped at exit, or could not start
extern int hooks_registered;
extern uint32_t serial_clock;
extern pthread_t workers[MAX_WORKERS];
extern int workers_wanted;  // decided at the first start
// Started and not joined yet; only the program's thread changes it.
extern int worker_count;
// Under the lock, by both.
extern int stopping;      // the program's thread sets it at exit; the workers end
extern int idle_stopped;  // the workers end, idle; the next listing starts them again
// Workers asleep waiting for work_posted to change; they sleep without the lock, so that waking
// them and their waking up never contend for it. The workers count themselves; the program's
// thread reads it to know whether to wake one.
extern std::atomic<int> idle_workers;
// Under the lock, by both: the workers count themselves busy and spinning, and the program's
// thread (and the settling test) count themselves waiting.
extern int busy_workers;
extern int program_waiting;
extern int program_waiting_listing;
extern int program_waiting_fetch;
extern int spinning_workers;  // idle workers watching for work before they sleep (also atomically)
extern int window_full;  // workers, under the lock: one found a candidate waiting but no buffer
// Workers in their loop (counted by the workers and by launch_workers): when none runs, the
// program's thread closes what it gives back itself.
extern std::atomic<int> running;
// Set by a worker going idle with the window full: the program's thread wakes one once a quarter
// of the window waits to be closed.
extern std::atomic<int> waiting_for_slots;
// Tests: while set, a worker that has read a candidate keeps it to itself.
extern std::atomic<int> fetches_held;
// Tests: times a worker came back from sleeping.
extern std::atomic<long> wake_count;
// Tests: what work_posted was when each worker went to sleep, -1 while it is awake.
extern std::atomic<int64_t> asleep_on[MAX_WORKERS];
extern int64_t fetch_ns_average;  // of the workers' recent reads: the workers, under the lock

// The window: allocated once by the program's thread at the first start; each buffer's own state
// says who may touch it (window_slot).
extern uint8_t* window;
extern int slot_count;   // the window's buffers for the listings the walk is in
extern int all_slots;    // and after them, EARLY_PER_LISTING buffers kept for each listing ahead
extern window_slot slots[MAX_SLOTS + EARLY_SLOTS];
// The chain, shallowest first: the program's thread changes it under the lock (level).
extern level levels[LEVELS];
extern int level_count;
extern directory_copy directories[DIRECTORIES];  // under the lock, by both
extern listing_ahead listings[LISTINGS];        // see listing_ahead
// Under the lock, by both: descriptor copies no longer used, for a worker to close, and the
// watches on their directories, for a worker to remove.
extern int closing_fds[DIRECTORIES];
extern int closing_count;
extern int closing_watches[DIRECTORIES];
extern int closing_watch_count;
// Buffers whose descriptor waits for a worker to close it (counted after each turns retired), so
// that the workers look for them only when there are some.
extern std::atomic<int> retired_slots;
// Bumped under the lock by the program's thread whenever it gives the workers something new to
// do (a new listing, buffers given back to a full window); an idle worker watches it without the
// lock before it sleeps.
extern std::atomic<uint32_t> work_posted;
// Bumped under the lock whenever a worker has finished a listing ahead (made or given up), for the
// program's thread watching for one.
extern std::atomic<uint32_t> listings_finished;
// Set when memory ran out in the read-ahead (a worker's listing ahead, or the program's thread
// making a level): from then on nothing more is listed ahead and no new level is made, so the
// read-ahead asks for no more memory and the program does its own reads.
extern std::atomic<int> out_of_memory;
// Changes of this layer's (created, deleted or changed entries); written by the program's thread,
// read by both.
extern std::atomic<uint64_t> change_generation;
// The program's thread: the statuses of the listing last taken, until its level is made.
extern std::vector<entry_status> staged_statuses;
extern int32_t staged_node;
extern uint64_t staged_generation;
// The program's thread: the container verdicts of the listing last taken, by record (known 1 for
// one made), until its level is made.
extern std::vector<uint8_t> staged_verdict_known;
extern std::vector<held_verdict> staged_verdicts;
// With containers shown, the workers also look at the files of the listings ahead for
// containers: the program's thread writes it as it makes a level; the workers read it.
extern std::atomic<int> verdicts_ahead;
// Written by the program's thread as it lists a directory, read by the workers: 1 when a listing
// ahead takes no status of a file that no name makes a candidate, since the program never asks
// for one (statuses on request) or takes it with its own look (containers shown).
extern std::atomic<int> bare_files_ahead;
// The program's thread: the candidates read with the listing last taken, until its level is made.
extern int staged_early_count;
extern int staged_early_slot[EARLY_PER_LISTING];
extern char staged_early_name[EARLY_PER_LISTING][NAME_MAX + 1];
// The program's thread, under the lock: the descriptor copy of the listing last taken, which its
// level adopts, and its subdirectories listed ahead (parent PARENT_STAGED), which become the
// level's.
extern int staged_directory;
struct staged_child {
    int index;
    uint32_t own;
    char name[NAME_MAX + 1];
};
extern int staged_child_count;
extern staged_child staged_children[LISTINGS];

// --- Small helpers of both sides ---------------------------------------------------------------

inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

inline uint8_t load(uint8_t& word)
{
    return std::atomic_ref<uint8_t>(word).load(std::memory_order_acquire);
}

inline void store(uint8_t& word, uint8_t value)
{
    std::atomic_ref<uint8_t>(word).store(value, std::memory_order_release);
}

inline int exchange_if(uint8_t& word, uint8_t expected, uint8_t value)
{
    return std::atomic_ref<uint8_t>(word).compare_exchange_strong(expected, value,
                                                                   std::memory_order_acq_rel);
}

inline size_t cursor_of(level& listing)
{
    return std::atomic_ref<size_t>(listing.cursor).load(std::memory_order_relaxed);
}

inline timespec modified_of(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

inline timespec changed_of(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_ctimespec;
#else
    return st.st_ctim;
#endif
}

// A time as the host status gives it (host_status's modified_ns and changed_ns).
inline int64_t nanoseconds_of(const timespec& time)
{
    return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

inline int same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The policy in use: the one handed over, or one that calls nothing a candidate.
inline const readahead_policy& policy()
{
    return *policy_in_use.load(std::memory_order_acquire);
}

// The lock is taken by trying for a while before sleeping on it: it is held only briefly, and a
// thread asleep on it costs the one that lets it go a wake-up (a host call), and itself the time
// to be woken.
void take_lock();
// A buffer's descriptor is left for a worker to close.
void retire(window_slot& slot);
// Under the lock: the last reader of a descriptor copy leaves it to a worker to close, so that
// the program's thread does not pay for closing the directories it leaves.
void release_directory(int index);
// Wakes up to count workers asleep in idle_sleep (after work_posted has changed).
void wake_workers(int count);
// Lets the lock go, and then wakes one idle worker when wake is set.
void unlock_waking(int wake);
// The program's thread: give a buffer back (one the program held, or one of a candidate it won
// from ready to dropped). Its descriptor is closed by a worker, or here when there are none.
void give_back(int index);
// A worker, under the lock: its reference to a container goes to the leftovers.
void leave_container(std::shared_ptr<container_state>& held);
// The program's thread, without the lock held: the leftovers go.
void free_leftovers();
// Under the lock: the buffers of the candidates read with a listing ahead go back.
void retire_early(listing_ahead& held);
// Under the lock: the listing ahead held still belongs where its parent says.
int parent_valid(const listing_ahead& held);
// Under the lock: the listing ahead of the subdirectory at position of a level or listing ahead,
// -1 for none.
int held_below_level(int level_index, size_t position);
int held_below_listing(int listing_index, size_t position);
// Watches on the directories whose files the workers look at for containers (watches.cpp). A
// change to an entry of a watched directory (written, truncated, its attributes or times set,
// created, removed or renamed over) is queued by the host before the call that made it returns,
// so a look made under a watch stands for as long as no change is queued for that directory: the
// program's thread learns that from one question to the host instead of a status per file.
//
// A worker, under the lock, before it looks at files of directory copy index, which has files to
// look at: the watch that looks made from now are under, or -1. *add is set when this worker is
// to add it: then it calls watch_added_by before its first look.
int watch_before_looks(int index, size_t files, int* add);
// A worker, outside the lock: adds the watch on the directory of copy index (read through
// dir_fd) and hands it to the copy; the watch its looks are under from now, or -1. A directory
// of a file system that may not report every change (one over a network, or FUSE) is not
// watched.
int watch_added_by(int index, int dir_fd);
// The watch that a look made under watch stands under: none for a file of more than one name,
// whose changes through another name are reported to that name's directory only.
int watch_over(const held_verdict& looked, int watch);
// Under the lock: copy index is no longer used; its watch goes (now, or by a worker).
void watch_release(directory_copy& copy);
// A worker, outside the lock: a watch handed to it to remove.
void watch_remove(int watch);
// The program's thread: the changes queued up to now are taken in (each marks the copies under
// its watch changed): 1, or 0 when there is no watching here.
int watches_drained();
// The program's thread: 1 when watch is the watch of directory copy index, and no change under
// it has been taken in by watches_drained; else 0.
int watched_unchanged(int index, int watch);
// The child of a fork: the watches are the parent's; the child has none.
void watches_forget_in_child();

// Under the lock: a listing ahead is let go. Its parent forgets it, its children have no parent
// any more, its buffers go back and its descriptor copy is released.
void free_listing(int index);

}  // namespace read_ahead
