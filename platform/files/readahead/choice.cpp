// The read-ahead's choice of work (choice.h): what a worker does next.
//
// The listings the walk is inside form a chain, shallowest first (program.cpp keeps it). Workers
// fetch the first waiting candidate of the deepest listing, then of the ones below it (which may
// hold half of the window); when the window is full, a file held for a later point of the walk (a
// shallower listing, or further on in the same one) gives its buffer to a nearer one. A file the
// walk has gone past is dropped. While reads are slow, the first worker looks up every entry of
// the deepest listing and lists its subdirectories first, so that the program's own listings and
// status calls (which the read-ahead cannot take over) find the host's caches warm.
//
// Listings ahead are made in the order the walk will enter their directories: the remaining
// subdirectories of the deepest listing, each followed by the listings ahead below it, then
// those of the listing above, and so on. So they form a tree below the chain; when the program
// takes one, its children become children of the level it turns into. A listing needed later
// gives its room to a nearer one.
#include "platform/files/readahead/choice.h"

#include <new>

#include "platform/files/readahead/records.h"

namespace read_ahead {

namespace {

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

}  // namespace

job warm_job(int take)
{
    job next{JOB_NONE, -1, -1, -1, 0};
    if (level_count == 0 || fetch_ns_average < COLD_FETCH_NS)
        return next;
    level& top = levels[level_count - 1];
    if (top.warm_next >= top.warm.size())
        return next;
    next.kind = JOB_WARM;
    next.level = level_count - 1;
    next.candidate = top.warm_next;
    if (take)
        top.warm_next++;
    return next;
}

job next_job(int take)
{
    job next{JOB_NONE, -1, -1, -1, 0};
    if (closing_count > 0) {
        if (take)
            next.fd = closing_fds[--closing_count];
        next.kind = JOB_CLOSE;
        return next;
    }
    if (closing_watch_count > 0) {
        if (take)
            next.watch = closing_watches[--closing_watch_count];
        next.kind = JOB_CLOSE;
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
            next.kind = JOB_CLOSE;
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
        if (listing.busy)
            continue;  // a solid archive: its one worker reads it in order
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
            int backwards = lean && !listing.in_order;
            if (backwards && end > i + size_t(slot_count / 2))
                end = i + size_t(slot_count / 2);
            for (size_t j = end; backwards && j-- > i;)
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
            next.kind = JOB_CLOSE;
            return next;
        }
        return job{JOB_NONE, -1, -1, -1, 0};
    }
    next.kind = JOB_FETCH;
    next.slot = free_slot;
    next.level = chosen_level;
    next.candidate = chosen;
    return next;
}

job status_job(int take)
{
    job next{JOB_NONE, -1, -1, -1, 0};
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
    next.kind = JOB_STATUSES;
    next.level = level_count - 1;
    next.candidate = first;
    next.slot = int(last - first);
    return next;
}

job verdict_job(int take)
{
    job next{JOB_NONE, -1, -1, -1, 0};
    if (lean || level_count == 0)
        return next;
    level& top = levels[level_count - 1];
    if (top.verdict_state.size() != top.warm.size())
        return next;
    size_t cursor = std::atomic_ref<size_t>(top.ahead_cursor).load(std::memory_order_relaxed);
    size_t end = top.warm.size() - cursor > VERDICT_REACH ? cursor + VERDICT_REACH
                                                           : top.warm.size();
    size_t first = top.verdict_next > cursor ? top.verdict_next : cursor;
    while (first < end && (!top.warm[first].probe || load(top.verdict_state[first]) != STATUS_NONE))
        first++;
    if (take)
        top.verdict_next = first;
    if (first >= end)
        return next;
    // The files after it up to one another worker has, VERDICT_BATCH of them at most.
    size_t last = first, files = 0;
    while (last < end && files < VERDICT_BATCH) {
        if (top.warm[last].probe) {
            if (load(top.verdict_state[last]) != STATUS_NONE)
                break;
            files++;
            if (take)
                store(top.verdict_state[last], STATUS_TAKING);
        }
        last++;
    }
    next.kind = JOB_VERDICTS;
    next.level = level_count - 1;
    next.candidate = first;
    next.slot = int(last - first);
    return next;
}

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

job list_job(int take)
{
    job next{JOB_NONE, -1, -1, -1, 0};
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
    next.kind = JOB_LIST_AHEAD;
    next.slot = chosen;
    next.level = directory;
    return next;
}

}  // namespace read_ahead
