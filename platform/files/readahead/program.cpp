// The program's side of the read-ahead (readahead.h): the chain of listings the walk is in, and
// the calls of the DOS file services that take what the workers made.
//
// The listings the walk is inside form a chain, shallowest first: a new listing drops the ones
// that are not its ancestors, and the program's open of a file drops the ones deeper than that
// file's directory (the walk has come back from them). Only the program's thread changes the
// chain, under the lock (records.h). The program's open and close of a file read ahead take no
// lock: it takes a buffer by turning its candidate from ready to dropped. A file a worker is
// reading when the program wants it, and a listing a worker is making of the directory the
// program lists, are waited for (spinning briefly, then blocking) rather than read again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/files/readahead/choice.h"
#include "platform/files/readahead/records.h"
#include "platform/files/readahead/start_stop.h"

namespace read_ahead {

namespace {

// The program's thread, under the lock: the same for the listing last taken.
void retire_staged_early()
{
    for (int k = 0; k < staged_early_count; k++)
        give_back(staged_early_slot[k]);
    staged_early_count = 0;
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

int is_ancestor(const std::string& parent, const std::string& path)
{
    if (parent == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// The program's thread: bumped by each listing of the program's (dos_readahead_listed), the walk
// entering a directory or listing one again.
uint64_t listings_made = 1;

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
    top.container.reset();
    top.container_id = nullptr;
    top.in_order = 0;
    top.busy = 0;
    level_count--;
}

// The program's thread, under the lock: the levels that are not ancestors of path go (the walk
// has left them).
void leave_levels_for(const std::string& path)
{
    while (level_count > 0 && !is_ancestor(levels[level_count - 1].path, path))
        remove_top_level();
}


int differs(const window_slot& slot, const struct stat& now)
{
    return !S_ISREG(now.st_mode) || now.st_dev != slot.device || now.st_ino != slot.inode ||
           int64_t(now.st_size) != slot.size || !same_time(modified_of(now), slot.modified) ||
           !same_time(changed_of(now), slot.changed);
}

// Whether the file a slot holds differs from the status the program's listing gave of its entry.
int differs_from_listed(const window_slot& slot, const host_status& listed)
{
    return uint64_t(slot.device) != listed.id.device || uint64_t(slot.inode) != listed.id.inode ||
           slot.size != listed.size || nanoseconds_of(slot.modified) != listed.modified_ns ||
           nanoseconds_of(slot.changed) != listed.changed_ns;
}

// The program's thread: the entry whose status the listing gave last
// (dos_readahead_note_listed), with that status and the changes of this layer's made before it;
// node -1 for none.
int32_t listed_node = -1;
int32_t listed_record = -1;
host_status listed_status;
uint64_t listed_generation = 0;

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

// The program's thread, under the lock, with the level made: it is posted to the workers, and
// the lock let go.
void post_level()
{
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

// The program's thread, under the lock: the walk leaves the level above for a directory below
// it, so the statuses taken ahead there may be old once it comes back: they go (a worker taking
// some now keeps none).
void leave_parent_statuses()
{
    if (level_count > 0) {
        level& parent = levels[level_count - 1];
        parent.ahead_epoch++;
        for (uint8_t& state : parent.ahead_state)
            if (load(state) == STATUS_TAKEN || load(state) == STATUS_BY_FETCH)
                store(state, STATUS_NONE);
    }
}

// A directory of a container has been listed: a level of its candidate members, which the
// workers decode from the container (it has no descriptor, no subdirectory is listed ahead and
// no status taken ahead: the container answers those at once).
void listed_members(int32_t node_index)
{
    const dos_node& node = *dos_files.nodes[size_t(node_index)];
    take_lock();
    leave_levels_for(node.host_path);
    retire_staged_early();
    unstage();
    staged_node = -1;
    int starved = out_of_memory.load(std::memory_order_relaxed);
    if (level_count >= LEVELS || starved) {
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
    listing.verdict_state.clear();
    listing.warm_of_record.clear();
    listing.warm_member.clear();
    listing.statuses.clear();
    std::shared_ptr<container_state> container;
    int in_order = 0;
    const readahead_policy& rules = policy();
    // With containers shown, the workers also look at the member files that are no programs
    // for a container (dos_record_is_container's look, made ahead of the walk); a container
    // does not change while it is listed, so their verdicts stand as made.
    int probing = dos_files.containers_shown;
    try {
        listing.path = node.host_path;
        if (probing)
            listing.warm_of_record.assign(node.records.size(), -1);
        for (int32_t index : node.order) {
            const dos_record& record = node.records[size_t(index)];
            int exe = 0;
            if (probing && record.present && record.kind == HOST_KIND_FILE &&
                record.container == 0 &&
                (dos_files.is_program_name == nullptr ||
                 !dos_files.is_program_name(record.dos_name))) {
                std::shared_ptr<container_state> of;
                int32_t member;
                uint64_t size;
                if (container_member_of(node.source.get(), record.host_name.c_str(), &of,
                                        &member, &size, &in_order) == 0 &&
                    (container == nullptr || of == container) && size > 0) {
                    container = std::move(of);
                    listing.warm_of_record[size_t(index)] = int32_t(listing.warm.size());
                    listing.warm.push_back({uint32_t(listing.names.size()), 0, -1, 1});
                    listing.warm_member.push_back(member);
                    listing.names.insert(listing.names.end(), record.host_name.begin(),
                                         record.host_name.end());
                    listing.names.push_back(0);
                }
            }
            if (!record.present || record.kind != HOST_KIND_FILE ||
                !rules.candidate_name(record.dos_name, &exe))
                continue;
            std::shared_ptr<container_state> of;
            int32_t member;
            uint64_t size;
            if (container_member_of(node.source.get(), record.host_name.c_str(), &of, &member,
                                    &size, &in_order) != 0 ||
                (container != nullptr && of != container))
                continue;
            int64_t dos_size = int64_t(std::min<uint64_t>(size, INT64_MAX));
            if (!rules.candidate_size(dos_size))
                continue;
            container = std::move(of);
            listing.candidates.push_back(candidate{uint32_t(listing.names.size()),
                                                   CANDIDATE_WAITING, uint8_t(exe), -1, member,
                                                   dos_size});
            listing.names.insert(listing.names.end(), record.host_name.begin(),
                                 record.host_name.end());
            listing.names.push_back(0);
        }
        // A solid archive's members are read from its start, one worker at a time, in order:
        // the program looks at those itself.
        if (in_order || listing.warm.empty()) {
            listing.warm.clear();
            listing.warm_member.clear();
            listing.warm_of_record.clear();
        } else {
            listing.verdicts.resize(listing.warm.size());
            listing.verdict_state.assign(listing.warm.size(), STATUS_NONE);
        }
    } catch (const std::bad_alloc&) {
        out_of_memory.store(1, std::memory_order_relaxed);
        std::vector<char>().swap(listing.names);
        std::vector<candidate>().swap(listing.candidates);
        std::vector<warm_entry>().swap(listing.warm);
        std::vector<int32_t>().swap(listing.warm_member);
        std::vector<int32_t>().swap(listing.warm_of_record);
        std::vector<uint8_t>().swap(listing.verdict_state);
        pthread_mutex_unlock(&lock);
        return;
    }
    if (listing.candidates.empty() && listing.warm.empty()) {
        pthread_mutex_unlock(&lock);
        return;
    }
    listing.serial = ++serial_clock;
    if (listing.serial == 0)
        listing.serial = ++serial_clock;
    listing.directory = -1;
    listing.container = container;
    listing.container_id = container.get();
    listing.in_order = uint8_t(in_order);
    listing.busy = 0;
    listing.cursor = 0;
    listing.fetch_from = 0;
    // Its entries are members, with no host directory to warm.
    listing.warm_next = listing.warm.size();
    listing.subdir_done = listing.warm.size();
    listing.node = node_index;
    listing.ahead_cursor = 0;
    listing.ahead_epoch = 0;
    listing.look_epoch = 0;
    listing.asked_at = listings_made;
    listing.watches_drained = 0;
    listing.probes = 0;  // members are looked at under no watch: a container does not change
    listing.verdict_next = 0;
    leave_parent_statuses();
    post_level();
    // The program's reference goes outside the lock (never the last: the node holds one).
}

// The program's thread: the index of the candidate host name of listing from the walk's place
// on, or the number of candidates when there is none.
size_t candidate_named(level& listing, const std::string& name)
{
    size_t index = cursor_of(listing);
    while (index < listing.candidates.size() &&
           strcmp(listing.names.data() + listing.candidates[index].name_at, name.c_str()) != 0)
        index++;
    return index;
}

// The program's thread: the candidate of the deepest listing of the directory of node that
// record is, won from ready (the walk is there now: deeper listings and the candidates before
// it go); its buffer, or -1 when it was not read ahead (or failed). A member's candidate is
// taken only from a level of that same container.
int take_candidate(int32_t node_index, int32_t record_index, const container_state* container,
                   int32_t member)
{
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
    if (listing.container_id != container)
        return -1;
    size_t cursor = cursor_of(listing);
    size_t index = candidate_named(listing, name);
    if (index == listing.candidates.size() || listing.candidates[index].member != member)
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
    return slot;
}

// The program's thread: the status of the candidate name of listing as the worker's fetch of it
// took it (a fetch under way is waited for), when that fetch is done and this layer has changed
// nothing since it began: 0; else -1 (the caller asks the host). The take that follows checks
// the buffer against this status, so a buffer given to another file meanwhile is not served.
int fetched_status(level& listing, const std::string& name, host_status* status)
{
    size_t index = candidate_named(listing, name);
    if (index == listing.candidates.size())
        return -1;
    candidate& entry = listing.candidates[index];
    wait_while_fetching(entry);
    int known = 0;
    take_lock();
    if (load(entry.state) == CANDIDATE_READY) {
        const window_slot& slot = slots[entry.slot];
        if (slot.generation == change_generation.load(std::memory_order_relaxed)) {
            *status = host_status{};
            status->kind = HOST_KIND_FILE;
            status->size = slot.size;
            status->owner_may_write = slot.owner_may_write;
            status->id = host_file_id{uint64_t(slot.device), uint64_t(slot.inode)};
            status->modified_ns = nanoseconds_of(slot.modified);
            status->changed_ns = nanoseconds_of(slot.changed);
            known = 1;
        }
    }
    pthread_mutex_unlock(&lock);
    return known ? 0 : -1;
}

// The program's thread: the entry whose status dos_readahead_entry_status gave last from a
// worker's container verdict, checked against the file as it is now, and that verdict (for
// dos_readahead_container_verdict, which the same listing step calls next); node -1 for none.
int32_t confirmed_node = -1;
int32_t confirmed_record = -1;
int64_t confirmed_size = 0;
int confirmed_verdict = 0;

// The program's thread: the walk is back in level l (it asks about one of its entries), so the
// deeper levels are behind it, and the workers turn to this one. A worker watching for work is
// told so; a sleeping one is left to sleep (as take_candidate does): the files ahead in this
// level were mostly looked at with its listing, and the next listing wakes one.
void return_to_level(int l)
{
    if (l >= level_count - 1)
        return;
    take_lock();
    while (level_count > l + 1)
        remove_top_level();
    work_posted.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&lock);
}

// The level of node's listing that holds a worker's look at record, for a file of a host
// directory (member 0) or a member of a container (member 1): the level, with the look's index
// in *at, and the workers' place in that listing moved past it; nullptr when there is none.
level* look_of(int32_t node_index, int32_t record, int member, size_t* at)
{
    for (int l = level_count - 1; l >= 0; l--) {
        level& listing = levels[l];
        if (listing.node != node_index)
            continue;
        if ((member ? listing.container_id == nullptr : listing.directory < 0) ||
            listing.verdict_state.empty() || size_t(record) >= listing.warm_of_record.size() ||
            listing.warm_of_record[size_t(record)] < 0 ||
            listing.path != dos_files.nodes[size_t(node_index)]->host_path)
            return nullptr;
        *at = size_t(listing.warm_of_record[size_t(record)]);
        return_to_level(l);
        std::atomic_ref<size_t> cursor(listing.ahead_cursor);
        if (cursor.load(std::memory_order_relaxed) < *at + 1)
            cursor.store(*at + 1, std::memory_order_relaxed);
        return &listing;
    }
    return nullptr;
}

// The program's thread: 1 when a worker's verdict of the file whose state this is has been
// taken (the state is done now), 0 when the program is to look itself. A worker looking at it
// just now is watched for a while: that takes less than the program's own look (for a member,
// decoding its start again), and the worker's would be lost. One not looked at yet is taken
// from the workers, and none takes it any more.
int verdict_taken(uint8_t& state)
{
    if (load(state) == STATUS_TAKING) {
        int64_t until = now_ns() + VERDICT_SPIN_NS;
        while (load(state) == STATUS_TAKING && now_ns() < until)
            for (int i = 0; i < 16; i++)
                spin_pause();
    }
    return !exchange_if(state, STATUS_NONE, STATUS_DONE) &&
           exchange_if(state, STATUS_TAKEN, STATUS_DONE);
}

// The program's thread: a look made under watch at a file of listing's directory stands for
// the file as it has been since the walk listed that directory, or last came back to it from a
// subdirectory: the changes queued by then have been taken in (once after each of those), and
// none was under that watch. A change after that, while the walk stays in the directory, is
// seen when it comes back to it, as the statuses taken ahead by the lean worker are.
int watch_stands(level& listing, int watch)
{
    if (watch < 0)
        return 0;
    if (!listing.watches_drained) {
        if (!watches_drained())
            return 0;
        listing.watches_drained = 1;
    }
    return watched_unchanged(listing.directory, watch);
}

// The program's thread: the status of record of node from a worker's container verdict, when a
// worker has looked at that file since the walk listed its directory or last came back to it,
// or else it is still the file the worker saw: no change queued under the watch its directory
// had before the look, or else its status now (device, inode, size, times) the one the worker
// saw. 0 with the status in *status (and the verdict kept for
// dos_readahead_container_verdict); 1 when the file has changed since (no status taken ahead
// stands for it: the caller asks the host); else -1. Moves the workers' place in that listing
// on.
int verdict_status(int32_t node_index, int32_t record, host_status* status)
{
    size_t at;
    level* found = look_of(node_index, record, 0, &at);
    if (found == nullptr)
        return -1;
    level& listing = *found;
    if (listing.asked_at != listings_made) {
        // Back from another directory: a look begun before now stands only if checked.
        take_lock();
        listing.look_epoch++;
        pthread_mutex_unlock(&lock);
        listing.asked_at = listings_made;
        listing.watches_drained = 0;
    }
    if (!listing.warm[at].probe)
        return -1;
    if (!verdict_taken(listing.verdict_state[at]))
        return -1;
    // The worker wrote the verdict before its state turned taken.
    const held_verdict& held = listing.verdicts[at];
    if ((held.of_level && held.epoch == listing.look_epoch &&
         held.generation == change_generation.load(std::memory_order_relaxed)) ||
        watch_stands(listing, held.watch)) {
        *status = held.status;
        confirmed_node = node_index;
        confirmed_record = record;
        confirmed_size = held.status.size;
        confirmed_verdict = held.container;
        return 0;
    }
    const char* name = listing.names.data() + listing.warm[at].name_at;
    struct stat now;
    if (fstatat(directories[listing.directory].fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(now.st_mode) || uint64_t(now.st_dev) != held.status.id.device ||
        uint64_t(now.st_ino) != held.status.id.inode ||
        int64_t(now.st_size) != held.status.size ||
        !same_time(modified_of(now), timespec{time_t(held.status.modified_ns / 1000000000),
                                              long(held.status.modified_ns % 1000000000)}) ||
        !same_time(changed_of(now), timespec{time_t(held.status.changed_ns / 1000000000),
                                             long(held.status.changed_ns % 1000000000)}))
        return 1;  // changed since the worker looked: the program looks itself
    *status = held.status;
    status->owner_may_write = (now.st_mode & S_IWUSR) != 0;
    confirmed_node = node_index;
    confirmed_record = record;
    confirmed_size = held.status.size;
    confirmed_verdict = held.container;
    return 0;
}

}  // namespace

}  // namespace read_ahead

using namespace read_ahead;

void dos_readahead_listed(int32_t node_index, int dir_fd)
{
    listings_made++;
    if (!read_ahead_built || shut_down)
        return;
    const dos_node& node = *dos_files.nodes[size_t(node_index)];
    if (dir_fd < 0 && node.source == nullptr)
        return;
    if (!started) {
        if (start_workers() != 0) {
            shut_down = 1;
            return;
        }
        started = 1;
    }
    free_leftovers();
    if (node.source != nullptr) {
        listed_members(node_index);
        return;
    }
    take_lock();
    leave_levels_for(node.host_path);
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
    listing.verdict_state.clear();
    listing.warm_of_record.clear();
    listing.warm_member.clear();
    const readahead_policy& rules = policy();
    // With containers shown, the workers also look at the files that are no programs for a
    // container (dos_record_is_container's look, made ahead of the walk).
    int probing = dos_files.containers_shown, probes = 0;
    verdicts_ahead.store(probing, std::memory_order_relaxed);
    bare_files_ahead.store(probing || dos_files.file_status_on_request,
                           std::memory_order_relaxed);
    try {
        listing.path = node.host_path;
        if (lean || probing)
            listing.warm_of_record.assign(node.records.size(), -1);
        for (int32_t index : node.order) {
            const dos_record& record = node.records[size_t(index)];
            if (!record.present ||
                (record.kind != HOST_KIND_FILE && record.kind != HOST_KIND_DIRECTORY))
                continue;
            if (lean || probing)
                listing.warm_of_record[size_t(index)] = int32_t(listing.warm.size());
            int probe = probing && record.kind == HOST_KIND_FILE && record.container == 0 &&
                        (dos_files.is_program_name == nullptr ||
                         !dos_files.is_program_name(record.dos_name));
            probes += probe;
            int exe = 0;
            int named =
                record.kind == HOST_KIND_FILE && rules.candidate_name(record.dos_name, &exe);
            listing.warm.push_back({uint32_t(listing.names.size()),
                                    uint8_t(record.kind == HOST_KIND_DIRECTORY), -1,
                                    uint8_t(probe)});
            // With statuses on request, the walk asks for a file's status only when its name
            // makes it a candidate, and then the status the worker's fetch takes serves; it asks
            // for a subdirectory's only when that cannot be entered.
            if (lean) {
                uint8_t wanted = STATUS_NONE;
                if (dos_files.file_status_on_request && !probing)
                    wanted = named ? STATUS_BY_FETCH : STATUS_UNWANTED;
                listing.ahead_state.push_back(wanted);
            }
            listing.names.insert(listing.names.end(), record.host_name.begin(),
                                 record.host_name.end());
            listing.names.push_back(0);
            if (!named)
                continue;
            candidate entry{listing.warm.back().name_at, CANDIDATE_WAITING, uint8_t(exe), -1, -1,
                            0};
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
        if (lean)
            listing.ahead.resize(listing.warm.size());
        listing.probes = size_t(probes);
        if (probes > 0) {
            listing.verdicts.resize(listing.warm.size());
            listing.verdict_state.assign(listing.warm.size(), STATUS_NONE);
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
        std::vector<uint8_t>().swap(listing.verdict_state);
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
    listing.container.reset();
    listing.container_id = nullptr;
    listing.in_order = 0;
    listing.busy = 0;
    listing.cursor = 0;
    listing.fetch_from = 0;
    listing.warm_next = 0;
    listing.subdir_done = 0;
    listing.node = node_index;
    listing.ahead_cursor = 0;
    listing.ahead_epoch = 0;
    listing.look_epoch = 0;
    listing.asked_at = listings_made;
    listing.watches_drained = 0;
    listing.verdict_next = 0;
    listing.statuses.clear();
    if (staged_node == node_index) {
        listing.statuses.swap(staged_statuses);
        listing.statuses_generation = staged_generation;
        // The verdicts the listing ahead came with stand as the workers' verdicts of this level.
        if (probes > 0)
            for (size_t record = 0; record < staged_verdict_known.size(); record++) {
                int32_t at = record < listing.warm_of_record.size()
                                 ? listing.warm_of_record[record]
                                 : -1;
                if (!staged_verdict_known[record] || at < 0 || !listing.warm[size_t(at)].probe)
                    continue;
                listing.verdicts[size_t(at)] = staged_verdicts[record];
                store(listing.verdict_state[size_t(at)], STATUS_TAKEN);
            }
    }
    staged_verdict_known.clear();
    staged_node = -1;
    leave_parent_statuses();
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
    post_level();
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
        staged_verdict_known.clear();
        int verdicts_held = held.verdict_known.size() == held.entries.size();
        for (size_t e = 0; e < held.entries.size(); e++) {
            const listed_entry& entry = held.entries[e];
            host_kind kind = entry.listed_kind;
            if (kind == HOST_KIND_UNKNOWN) {
                if (!entry.status_known)
                    continue;  // gone already
                kind = entry.kind;
            }
            int32_t record = visit(context, held.names.data() + entry.name_at, kind);
            if (record < 0)
                continue;
            if (entry.status_known) {
                if (staged_statuses.size() <= size_t(record))
                    staged_statuses.resize(size_t(record) + 1,
                                           entry_status{0, 0, HOST_KIND_UNKNOWN, 0,
                                                        host_file_id{0, 0}, 0, 0});
                staged_statuses[size_t(record)] =
                    entry_status{1, entry.owner_may_write, entry.kind, entry.size,
                                 host_file_id{0, 0}, 0, 0};
            }
            // A file whose status was not taken (bare_files_ahead) may have a verdict.
            if (verdicts_held && held.verdict_known[e]) {
                if (staged_verdict_known.size() <= size_t(record)) {
                    staged_verdict_known.resize(size_t(record) + 1, 0);
                    staged_verdicts.resize(size_t(record) + 1);
                }
                staged_verdict_known[size_t(record)] = 1;
                staged_verdicts[size_t(record)] = held.verdicts[e];
            }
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
    confirmed_node = -1;
    if (dos_files.containers_shown) {
        int verdict = verdict_status(node_index, record, status);
        if (verdict >= 0)
            return verdict == 0 ? 0 : -1;
    }
    for (int l = level_count - 1; l >= 0; l--) {
        const level& listing = levels[l];
        if (listing.node != node_index || listing.statuses.empty())
            continue;
        if (listing.statuses_generation != change_generation.load(std::memory_order_relaxed) ||
            size_t(record) >= listing.statuses.size() || !listing.statuses[size_t(record)].known ||
            listing.path != dos_files.nodes[size_t(node_index)]->host_path)
            return -1;
        const entry_status& known = listing.statuses[size_t(record)];
        *status = host_status{};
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
        uint8_t state =
            std::atomic_ref<uint8_t>(listing.ahead_state[at]).load(std::memory_order_acquire);
        if (state == STATUS_BY_FETCH)
            return fetched_status(
                listing, dos_files.nodes[size_t(node_index)]->records[size_t(record)].host_name,
                status);
        if (state != STATUS_TAKEN ||
            listing.ahead[at].generation != change_generation.load(std::memory_order_relaxed))
            return -1;
        *status = host_status{};
        status->kind = listing.ahead[at].status.kind;
        status->size = listing.ahead[at].status.size;
        status->owner_may_write = listing.ahead[at].status.owner_may_write;
        status->id = listing.ahead[at].status.id;
        status->modified_ns = listing.ahead[at].status.modified_ns;
        status->changed_ns = listing.ahead[at].status.changed_ns;
        return 0;
    }
    return -1;
}

int dos_readahead_member_verdict(int32_t node_index, int32_t record)
{
    if (!read_ahead_built || !started || shut_down || record < 0)
        return -1;
    size_t at;
    level* listing = look_of(node_index, record, 1, &at);
    if (listing == nullptr)
        return -1;
    if (!verdict_taken(listing->verdict_state[at]))
        return -1;
    // The worker wrote the verdict before its state turned taken.
    return listing->verdicts[at].container;
}

int dos_readahead_container_verdict(int32_t node_index, int32_t record, int64_t size)
{
    if (!read_ahead_built || confirmed_node != node_index || confirmed_record != record ||
        confirmed_size != size)
        return -1;
    confirmed_node = -1;
    return confirmed_verdict;
}

void dos_readahead_changed()
{
    if (read_ahead_built)
        change_generation.fetch_add(1, std::memory_order_release);
}

void dos_readahead_note_listed(int32_t node_index, int32_t record_index, const host_status& status)
{
    if (!read_ahead_built || status.kind != HOST_KIND_FILE ||
        (status.id.device == 0 && status.id.inode == 0)) {
        listed_node = -1;
        return;
    }
    listed_node = node_index;
    listed_record = record_index;
    listed_status = status;
    listed_generation = change_generation.load(std::memory_order_relaxed);
}

int dos_readahead_take(int32_t node_index, int32_t record_index, int dir_fd, int* fd)
{
    if (!read_ahead_built || !started || shut_down)
        return -1;
    free_leftovers();
    const std::string& name = dos_files.nodes[size_t(node_index)]->records[size_t(record_index)].host_name;
    int listed = listed_node == node_index && listed_record == record_index &&
                 listed_generation == change_generation.load(std::memory_order_relaxed);
    listed_node = -1;
    int slot = take_candidate(node_index, record_index, nullptr, -1);
    if (slot < 0)
        return -1;

    // The file the worker read must be the one the listing gave, or without that status, the
    // one the name gives now.
    struct stat now;
    if (listed ? differs_from_listed(slots[slot], listed_status)
               : fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                     differs(slots[slot], now)) {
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

int dos_readahead_take_member(int32_t node_index, int32_t record_index)
{
    if (!read_ahead_built || !started || shut_down)
        return -1;
    free_leftovers();
    dos_node& node = *dos_files.nodes[size_t(node_index)];
    if (node.source == nullptr)
        return -1;
    std::shared_ptr<container_state> container;
    int32_t member;
    uint64_t size;
    int in_order;
    if (container_member_of(node.source.get(), node.records[size_t(record_index)].host_name.c_str(),
                            &container, &member, &size, &in_order) != 0)
        return -1;
    // A container does not change while it is listed: what was decoded from it stands.
    return take_candidate(node_index, record_index, container.get(), member);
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
    container_forget_predecoded();
    staged_node = -1;
    confirmed_node = -1;
    free_leftovers();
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
        int working = busy_workers > 0 || list_job(0).kind != JOB_NONE ||
                      next_job(0).kind != JOB_NONE || status_job(0).kind != JOB_NONE ||
                      verdict_job(0).kind != JOB_NONE;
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
