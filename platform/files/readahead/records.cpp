// The read-ahead's shared records (records.h): their definitions, and the steps both the
// program's thread and the workers take on them under the lock.
#include "platform/files/readahead/records.h"

#include <unistd.h>

#if READAHEAD_FUTEX
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

namespace read_ahead {

namespace {

// Calls nothing a candidate: the read-ahead reads nothing until a policy is handed over.
int no_candidate_name(const char*, int*)
{
    return 0;
}

int no_candidate_size(int64_t)
{
    return 0;
}

int no_entry_offset(const uint8_t*, int, int, int32_t, int32_t*)
{
    return -1;
}

// A real object rather than a null pointer, so policy() can dereference policy_in_use without a
// check.
const readahead_policy no_candidates{no_candidate_name, no_candidate_size, no_entry_offset};

}  // namespace

#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
#endif
#if !READAHEAD_FUTEX
pthread_mutex_t idle_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready;
#endif
pthread_cond_t listing_done;
pthread_cond_t fetch_done;
pthread_cond_t work_done;

int few_cores_allowed;
int lean_asked;
int watches_asked;
int watching;
std::atomic<int> lean{0};
std::atomic<const readahead_policy*> policy_in_use{&no_candidates};
int started;
int shut_down;
int hooks_registered;
uint32_t serial_clock;
pthread_t workers[MAX_WORKERS];
int workers_wanted;
int worker_count;
int stopping;
int idle_stopped;
std::atomic<int> idle_workers{0};
int busy_workers;
int program_waiting;
int program_waiting_listing;
int program_waiting_fetch;
int spinning_workers;
int window_full;
std::atomic<int> running{0};
std::atomic<int> waiting_for_slots{0};
std::atomic<int> fetches_held{0};
std::atomic<long> wake_count{0};
std::atomic<int64_t> asleep_on[MAX_WORKERS];
int64_t fetch_ns_average;

uint8_t* window;
int slot_count;
int all_slots;
window_slot slots[MAX_SLOTS + EARLY_SLOTS];
level levels[LEVELS];
int level_count;
directory_copy directories[DIRECTORIES];
listing_ahead listings[LISTINGS];
int closing_fds[DIRECTORIES];
int closing_count;
std::atomic<int> retired_slots{0};
std::atomic<uint32_t> work_posted{0};
std::atomic<uint32_t> listings_finished{0};
std::atomic<int> out_of_memory{0};
// Starts at 1, so a held_verdict whose generation is still its default 0 does not match the
// current one.
std::atomic<uint64_t> change_generation{1};
std::vector<entry_status> staged_statuses;
std::vector<uint8_t> staged_verdict_known;
std::vector<held_verdict> staged_verdicts;
std::atomic<int> verdicts_ahead{0};
std::atomic<int> bare_files_ahead{0};
int32_t staged_node = -1;
uint64_t staged_generation;
int staged_early_count;
int staged_early_slot[EARLY_PER_LISTING];
char staged_early_name[EARLY_PER_LISTING][NAME_MAX + 1];
int staged_directory = -1;
int staged_child_count;
staged_child staged_children[LISTINGS];
std::shared_ptr<container_state> leftovers[LEFTOVERS];
std::atomic<int> leftover_count{0};

void take_lock()
{
    for (int i = 0; i < LOCK_TRIES; i++) {
        if (pthread_mutex_trylock(&lock) == 0)
            return;
        spin_pause();
    }
    pthread_mutex_lock(&lock);
}

// The state goes first and the count after it with release order, so a thread that sees the raised
// count with an acquiring load also finds the slot already retired.
void retire(window_slot& slot)
{
    store(slot.state, SLOT_RETIRED);
    retired_slots.fetch_add(1, std::memory_order_release);
}

// With refs at 2, the first call only lowers the count and the second gives the descriptor up. It
// goes to closing_fds while workers run and there is room, else it is closed here, with the lock
// still held.
void release_directory(int index)
{
    directory_copy& copy = directories[index];
    if (--copy.refs == 0) {
        // The watch goes while the copy is still intact, before its descriptor is handed on and
        // the entry marked unused.
        watch_release(copy);
        if (running.load(std::memory_order_relaxed) > 0 && closing_count < DIRECTORIES)
            closing_fds[closing_count++] = copy.fd;
        else
            close(copy.fd);
        copy.fd = -1;
    }
}

void wake_workers(int count)
{
#if READAHEAD_FUTEX
    // Callers change work_posted before this call: a futex wait refuses to sleep once the word
    // differs from the expected value, so a worker just about to sleep is not missed. With no
    // sleeper the call does nothing.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&work_posted), FUTEX_WAKE_PRIVATE, count,
            nullptr, nullptr, 0);
#else
    // A sleeper that checks work_posted and starts waiting under idle_lock cannot miss a signal
    // sent between the two steps.
    pthread_mutex_lock(&idle_lock);
    // A count other than 1 wakes every sleeper, so more than count may wake.
    if (count == 1)
        pthread_cond_signal(&work_ready);
    else
        pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&idle_lock);
#endif
}

void unlock_waking(int wake)
{
    // Letting go first keeps the woken worker from running straight into a lock its waker still
    // holds.
    pthread_mutex_unlock(&lock);
    if (wake)
        wake_workers(1);
}

void give_back(int index)
{
    window_slot& slot = slots[index];
    if (running.load(std::memory_order_acquire) == 0) {
        if (slot.fd >= 0)
            close(slot.fd);
        slot.fd = -1;
        // The state turns free last, since whoever then sees it free may reuse the slot, and fd
        // must already be -1.
        store(slot.state, SLOT_FREE);
        return;
    }
    retire(slot);
    // With 16 slots, 3 retired give 12 and wake no one; 4 give 16 and do.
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
        // Asked again under the lock, because another caller may have cleared the flag meanwhile.
        // When no worker is asleep the flag stays set, so a later buffer given back tries again.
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

void leave_container(std::shared_ptr<container_state>& held)
{
    if (held == nullptr)
        return;
    int free_entry = -1;
    for (int i = 0; i < LEFTOVERS; i++) {
        if (leftovers[i] == held) {
            // Another reference waits there, and only the program's thread lets it go, under
            // the lock: this one is not the last.
            held.reset();
            return;
        }
        if (leftovers[i] == nullptr && free_entry < 0)
            free_entry = i;
    }
    if (free_entry < 0) {
        held.reset();  // cannot happen (see LEFTOVERS); the container is at worst freed here
        return;
    }
    // The move leaves the worker's own reference null, so nothing is left for it to drop.
    leftovers[free_entry] = std::move(held);
    leftover_count.fetch_add(1, std::memory_order_release);
}

// The first test takes no lock, so the usual call with nothing waiting costs one load; a reference
// added just after it stays for the next call.
void free_leftovers()
{
    if (leftover_count.load(std::memory_order_acquire) == 0)
        return;
    std::shared_ptr<container_state> going[LEFTOVERS];
    take_lock();
    for (int i = 0; i < LEFTOVERS; i++)
        going[i] = std::move(leftovers[i]);
    // Reset under the same lock that leave_container's caller holds, so no count is lost.
    leftover_count.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&lock);
    // The references go here, outside the lock: the last frees its container.
}

void retire_early(listing_ahead& held)
{
    for (int k = 0; k < held.early_count; k++)
        give_back(held.early_slot[k]);
    // Zero makes a second call harmless; otherwise the same buffers would be given back twice.
    held.early_count = 0;
}

int parent_valid(const listing_ahead& held)
{
    switch (held.parent_kind) {
    case PARENT_LEVEL:
        // If level 2 had serial 7 and a later level at index 2 has serial 9, a listing that
        // recorded 7 no longer belongs there.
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

// The index kept in warm is only a hint, believed when the listing points back at this same place.
// If warm[5].held is 3 but listing 3 now serves position 8, the answer is -1. The position must
// lie inside warm.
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

// The parent's own plays the part of the level's serial here: once the parent is freed and its
// number raised, children that recorded the old number are no longer found.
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

void free_listing(int index)
{
    listing_ahead& held = listings[index];
    // The parent's link is cleared only if it still leads here, so a listing that took the place
    // since keeps its link. This must come before the state turns free, because the held_below
    // functions answer -1 for a free listing.
    if (held.parent_kind == PARENT_LEVEL && parent_valid(held) &&
        held_below_level(held.parent, held.position) == index)
        levels[held.parent].warm[held.position].held = -1;
    else if (held.parent_kind == PARENT_LISTING && parent_valid(held) &&
             held_below_listing(held.parent, held.position) == index)
        listings[held.parent].sub_held[held.position] = -1;
    // A filling listing is left out: its worker may still be writing sub_held outside the lock.
    if (held.state == LISTING_READY || held.state == LISTING_TAKEN)
        for (size_t j = 0; j < held.sub_held.size(); j++) {
            int child = held_below_listing(index, j);
            // Children are cut loose, not freed: parent_valid then returns 0 for them, and their
            // buffers and descriptors stay theirs until they are freed in turn.
            if (child >= 0)
                listings[child].parent_kind = PARENT_NONE;
        }
    retire_early(held);
    if (held.directory >= 0)
        release_directory(held.directory);
    held.directory = -1;
    held.parent_kind = PARENT_NONE;
    held.state = LISTING_FREE;
    // Raised after the children were looked up, since held_below_listing compares their
    // parent_serial with this number and would find none of them.
    held.own++;
}

}  // namespace read_ahead
