// Containers as listing sources (container_source.h).
//
// A container is its bytes (a host file, a member decoded into memory or into a temporary file),
// the kind that reads them, its catalogue, and an index of its directories: for each directory
// path inside it (with "/" between parts, "" for the root), its entries by name. A directory
// that member paths imply exists even when no member names it. A directory of the DOS view
// inside a container is a source that holds the container and its own path.
#include "platform/files/containers/container_source.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <new>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files/containers/arc_archive.h"
#include "platform/files/containers/arj_archive.h"
#include "platform/files/containers/catalogue.h"
#include "platform/files/containers/fat_image.h"
#include "platform/files/containers/library_archive.h"
#include "platform/files/containers/lzh_archive.h"
#include "platform/files/containers/zip_archive.h"
#include "platform/files/containers/zoo_archive.h"
#include "platform/host/host_posix.h"
#include "platform/host/host_temporary.h"
#include "platform/limits.h"

namespace {

struct container_kind {
    int (*recognise)(const container_bytes& bytes);
    int (*list)(const container_bytes& bytes, container_catalogue* out);
    std::unique_ptr<member_decoder> (*open)(const container_bytes& bytes,
                                            const catalogue_member& member, const char** reason);
};

// In the order they are tried: the kinds told by a signature at the start, then the disk images
// (whose boot sector is told by sense rather than a signature), then ZIP, which is also told by
// an end record near the end of the file. A disk image whose last file is a ZIP ends in such a
// record too, so ZIP comes after the images unless the file starts with a ZIP's local header.
const container_kind ZIP_KIND = {zip_recognise, zip_list, zip_open};
const container_kind KINDS[] = {
    {lzh_recognise, lzh_list, lzh_open},
    {arj_recognise, arj_list, arj_open},
    {zoo_recognise, zoo_list, zoo_open},
    {arc_recognise, arc_list, arc_open},
    {library_archive_recognise, library_archive_list, library_archive_open},
    {fat_recognise, fat_list, fat_open},
    ZIP_KIND,
};

// zip_end_possible 0 says that the bytes hold no ZIP end record where a search would find one,
// so a ZIP is recognised only by its local header at the start.
const container_kind* recognise(const container_bytes& bytes, int zip_end_possible = 1)
{
    uint8_t head[4] = {};
    int zip_start = bytes.read_at(bytes.context, head, sizeof head, 0) == int(sizeof head) &&
                    memcmp(head, "PK\x03\x04", 4) == 0;
    if (zip_start && ZIP_KIND.recognise(bytes))
        return &ZIP_KIND;
    for (const container_kind& kind : KINDS) {
        if (&kind == &KINDS[std::size(KINDS) - 1] && !zip_start && !zip_end_possible)
            continue;
        if (kind.recognise(bytes))
            return &kind;
    }
    return nullptr;
}

// Blocks for the containers that workers decode ahead (container_predecode_host_direct): a few,
// each made once and used again, so that what the workers hold ahead stays within their sum
// whatever the archives hold, and no block stays behind in the heap of a thread that freed it.
constexpr int POOL_BLOCKS = 2;
constexpr uint64_t POOL_BLOCK_BYTES = 2ull << 20;
std::mutex pool_lock;
uint8_t* pool_block[POOL_BLOCKS];
int pool_used[POOL_BLOCKS];

// A free block, or -1 (memory that runs out makes none).
int take_pool_block()
{
    std::lock_guard<std::mutex> hold(pool_lock);
    for (int i = 0; i < POOL_BLOCKS; i++) {
        if (pool_used[i])
            continue;
        if (pool_block[i] == nullptr)
            pool_block[i] = static_cast<uint8_t*>(malloc(size_t(POOL_BLOCK_BYTES)));
        if (pool_block[i] == nullptr)
            return -1;
        pool_used[i] = 1;
        return i;
    }
    return -1;
}

void give_pool_block(int block)
{
    std::lock_guard<std::mutex> hold(pool_lock);
    pool_used[block] = 0;
}

// The bytes of a container: exactly one of a descriptor (a host file, or a temporary file) and
// a block of memory.
struct container_store {
    int fd = -1;
    std::vector<uint8_t> memory;
    // Or a block of the pool, holding bytes.size bytes (pooled >= 0).
    int pooled = -1;
    container_bytes bytes{};
    // Readers left between the members of an archive read from its start: one for the program's
    // reads, one for the workers' (one worker at a time reads such an archive).
    library_cursor program_cursor;
    library_cursor worker_cursor;
    ~container_store()
    {
        if (fd >= 0)
            host_close(fd);
        if (pooled >= 0)
            give_pool_block(pooled);
    }
    const uint8_t* memory_bytes() const
    {
        return pooled >= 0 ? pool_block[pooled] : memory.data();
    }
};

// A read of the store through read (host_pread, or host_pread_direct on a worker thread).
int store_read(container_store* store, int (*read)(int, void*, int, uint64_t), void* buffer,
               int count, uint64_t offset)
{
    if (offset >= store->bytes.size || count <= 0)
        return 0;
    uint64_t room = store->bytes.size - offset;
    if (uint64_t(count) > room)
        count = int(room);
    if (store->fd < 0) {
        memcpy(buffer, store->memory_bytes() + offset, size_t(count));
        return count;
    }
    int done = 0;
    while (done < count) {
        int got = read(store->fd, static_cast<uint8_t*>(buffer) + done, count - done,
                       offset + uint64_t(done));
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

int store_read_at(void* context, void* buffer, int count, uint64_t offset)
{
    return store_read(static_cast<container_store*>(context), host_pread, buffer, count, offset);
}

// The read-ahead's workers read the store directly: their failures are never reported, and the
// program's own read then meets them with every rule of the host calls.
int store_read_direct(void* context, void* buffer, int count, uint64_t offset)
{
    return store_read(static_cast<container_store*>(context), host_pread_direct, buffer, count,
                      offset);
}

struct directory_entry {
    std::string name;
    int32_t member;  // index in the catalogue, -1 for a directory only implied by paths
    uint8_t is_directory;
};

// Directories are keyed by their path from the root: "" for the root, and for each level "/" and
// the name, so that no two directories share a key, even where a name is empty.
std::string child_key(const std::string& directory, const std::string& name)
{
    return directory + "/" + name;
}

struct directory_index {
    std::vector<directory_entry> entries;
    std::unordered_map<std::string, int32_t> by_name;
};

}  // namespace

// Immutable once listed, so that the read-ahead's workers may decode its members while the
// program uses it (container_source.h).
struct container_state {
    container_store store;
    const container_kind* kind = nullptr;
    container_catalogue catalogue;
    std::unordered_map<std::string, directory_index> directories;
    int depth = 1;  // 1 for a container in a host file, 2 for one inside that, ...
    // Of a container in a host file: the file's status as the program opened it (identity_known
    // 1), to find the containers inside it that a worker decoded ahead.
    host_status identity{};
    int identity_known = 0;
};

namespace {

// A part of a member path as a name of the DOS view: a NUL would end the name early, so it
// becomes a control byte, which gives the entry an alias like any other awkward name.
std::string entry_name(const std::string& part)
{
    std::string name = part;
    for (char& c : name)
        if (c == 0)
            c = 0x01;
    return name;
}

// The entry name of directory path, as a directory when is_directory; the first of a name wins.
void add_entry(container_state& state, const std::string& path, const std::string& name,
               int32_t member, int is_directory)
{
    directory_index& directory = state.directories[path];
    auto found = directory.by_name.find(name);
    if (found != directory.by_name.end()) {
        directory_entry& entry = directory.entries[size_t(found->second)];
        // A directory that a path implies takes the member that names it, for its date.
        if (entry.is_directory && is_directory && entry.member < 0)
            entry.member = member;
        return;
    }
    directory.by_name.emplace(name, int32_t(directory.entries.size()));
    directory.entries.push_back(directory_entry{name, member, uint8_t(is_directory)});
}

void index_directories(container_state& state)
{
    state.directories[""];
    const std::vector<catalogue_member>& members = state.catalogue.members;
    for (size_t index = 0; index < members.size(); index++) {
        const std::string& path = members[index].path;
        std::string directory;
        size_t start = 0;
        for (;;) {
            size_t slash = path.find('/', start);
            std::string name = entry_name(path.substr(start, slash == std::string::npos
                                                                  ? std::string::npos
                                                                  : slash - start));
            if (slash == std::string::npos) {
                add_entry(state, directory, name, int32_t(index), members[index].is_directory);
                if (members[index].is_directory)
                    state.directories[child_key(directory, name)];
                break;
            }
            add_entry(state, directory, name, -1, 1);
            directory = child_key(directory, name);
            state.directories[directory];
            start = slash + 1;
        }
    }
}

// List the container whose store is filled in; 0, or -1 with *reason. A worker thread lists
// through the store's direct reads (direct 1).
int list_container(container_state& state, const char** reason, int direct = 0)
{
    state.store.bytes.read_at = direct ? store_read_direct : store_read_at;
    state.store.bytes.context = &state.store;
    state.store.bytes.cursor = direct ? &state.store.worker_cursor : &state.store.program_cursor;
    state.kind = recognise(state.store.bytes);
    if (state.kind == nullptr) {
        *reason = "not a container of a known kind";
        return -1;
    }
    if (state.kind->list(state.store.bytes, &state.catalogue) != 0) {
        *reason = state.catalogue.failure ? state.catalogue.failure : "damaged container";
        return -1;
    }
    if (state.catalogue.members.size() > size_t(CONTAINER_MEMBERS_MAX)) {
        *reason = "more members than the limit";
        return -1;
    }
    index_directories(state);
    return 0;
}

int64_t dos_time_ns(uint16_t date, uint16_t time)
{
    // Only compared for equality, so any one-to-one mapping of the DOS stamp does.
    return (int64_t(date) << 16 | time) * 1000000000;
}

// Containers inside host archives that a worker decoded and listed ahead of the walk (see
// container_predecode_host_direct), keyed by the host file's status and the member's index;
// the program takes one over as it enters that member. Each holds a block of the pool; the
// oldest gives its block to a new one when none is free.
struct predecoded_container {
    host_status host;
    int32_t member;
    std::shared_ptr<container_state> nested;
};
std::mutex predecoded_lock;  // taken before pool_lock, never after
std::vector<predecoded_container> predecoded;

int same_host_file(const host_status& a, const host_status& b)
{
    return a.id.device == b.id.device && a.id.inode == b.id.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// A child forked while a worker holds one of the two locks gets them free: both are taken
// around the fork (workers take them only for a moment).
struct locks_around_fork {
    locks_around_fork()
    {
        pthread_atfork(
            [] {
                predecoded_lock.lock();
                pool_lock.lock();
            },
            [] {
                pool_lock.unlock();
                predecoded_lock.unlock();
            },
            [] {
                pool_lock.unlock();
                predecoded_lock.unlock();
            });
    }
} fork_guard;

// The container that member of the host file host holds, as a worker listed it ahead, taken
// out of the cache; nullptr when there is none.
std::shared_ptr<container_state> take_predecoded(const host_status& host, int32_t member)
{
    std::lock_guard<std::mutex> hold(predecoded_lock);
    for (size_t i = 0; i < predecoded.size(); i++) {
        if (predecoded[i].member != member || !same_host_file(predecoded[i].host, host))
            continue;
        std::shared_ptr<container_state> nested = std::move(predecoded[i].nested);
        predecoded.erase(predecoded.begin() + long(i));
        return nested;
    }
    return nullptr;
}

// A member read through its decoder. A read before what was decoded so far starts the decoder
// again; a read further on decodes and drops what lies between. The container's bytes are read
// through bytes (the store's own reads unless told otherwise).
class member_file : public dos_source_file {
public:
    member_file(std::shared_ptr<container_state> state, int32_t member,
                const container_bytes* bytes = nullptr)
        : state_(std::move(state)), member_(member), bytes_(bytes ? bytes : &state_->store.bytes)
    {
    }
    int read_at(void* buffer, int count, uint64_t position) override
    {
        const catalogue_member& member = state_->catalogue.members[size_t(member_)];
        if (failure_ != nullptr)
            return -1;
        if (count <= 0 || position >= member.size)
            return 0;
        if (uint64_t(count) > member.size - position)
            count = int(member.size - position);
        // The readers look at a program's head, then at its entry region, and at the head again
        // now and then: the head is kept, so that a look back there does not decode it again.
        if (position + uint64_t(count) <= head_.size()) {
            memcpy(buffer, head_.data() + position, size_t(count));
            return count;
        }
        if (decoder_ == nullptr || position < produced_) {
            const char* reason = "member cannot be decoded";
            decoder_ = state_->kind->open(*bytes_, member, &reason);
            produced_ = 0;
            if (decoder_ == nullptr) {
                failure_ = reason;
                return -1;
            }
        }
        while (produced_ < position) {
            uint8_t scratch[16384];
            uint64_t gap = position - produced_;
            int got = decoder_->read(scratch, int(std::min<uint64_t>(gap, sizeof scratch)));
            if (got <= 0)
                return fail(got);
            keep_head(scratch, got);
            produced_ += uint64_t(got);
        }
        int done = 0;
        while (done < count) {
            int got = decoder_->read(static_cast<uint8_t*>(buffer) + done, count - done);
            if (got <= 0)
                return fail(got);
            keep_head(static_cast<uint8_t*>(buffer) + done, got);
            produced_ += uint64_t(got);
            done += got;
        }
        return done;
    }
    const char* failure() const override { return failure_; }

private:
    static constexpr uint64_t HEAD_KEPT_BYTES = 4096;
    // Bytes just decoded at produced_: the part of them inside the head goes into head_.
    void keep_head(const uint8_t* bytes, int count)
    {
        if (produced_ != head_.size() || produced_ >= HEAD_KEPT_BYTES)
            return;
        size_t kept = size_t(std::min<uint64_t>(uint64_t(count), HEAD_KEPT_BYTES - produced_));
        head_.insert(head_.end(), bytes, bytes + kept);
    }
    // A decoder that ends before the member's size, or fails, fails the read.
    int fail(int got)
    {
        failure_ = got < 0 && decoder_->failure() ? decoder_->failure()
                                                  : "member data ends early";
        decoder_.reset();
        return -1;
    }
    std::shared_ptr<container_state> state_;
    int32_t member_;
    const container_bytes* bytes_;
    std::unique_ptr<member_decoder> decoder_;
    uint64_t produced_ = 0;
    std::vector<uint8_t> head_;  // the member's first bytes as decoded, up to HEAD_KEPT_BYTES
    const char* failure_ = nullptr;
};

class container_directory : public dos_listing_source {
public:
    container_directory(std::shared_ptr<container_state> state, std::string path)
        : state_(std::move(state)), path_(std::move(path))
    {
    }
    int list(host_entry_visitor visit, void* context) override
    {
        const directory_index& directory = state_->directories[path_];
        for (const directory_entry& entry : directory.entries)
            visit(context, entry.name.c_str(),
                  entry.is_directory ? HOST_KIND_DIRECTORY : HOST_KIND_FILE);
        return 0;
    }
    int status(const char* name, host_status* status) override
    {
        const directory_entry* entry = find(name);
        if (entry == nullptr)
            return -1;
        catalogue_member none;
        const catalogue_member& member =
            entry->member >= 0 ? state_->catalogue.members[size_t(entry->member)] : none;
        status->kind = entry->is_directory ? HOST_KIND_DIRECTORY : HOST_KIND_FILE;
        status->size = entry->is_directory ? 0 : int64_t(std::min<uint64_t>(member.size,
                                                                             INT64_MAX));
        status->owner_may_write = (member.attributes & 0x01) == 0;
        status->id = host_file_id{uint64_t(uintptr_t(state_.get())),
                                  uint64_t(int64_t(entry->member))};
        status->modified_ns = dos_time_ns(member.dos_date, member.dos_time);
        status->changed_ns = status->modified_ns;
        return 0;
    }
    std::unique_ptr<dos_source_file> open(const char* name) override
    {
        const directory_entry* entry = find(name);
        if (entry == nullptr || entry->is_directory || entry->member < 0) {
            failure_ = "no such member";
            return nullptr;
        }
        return std::make_unique<member_file>(state_, entry->member);
    }
    std::shared_ptr<dos_listing_source> enter(const char* name) override
    {
        const directory_entry* entry = find(name);
        if (entry == nullptr) {
            failure_ = "no such member";
            return nullptr;
        }
        if (entry->is_directory) {
            const catalogue_member* member =
                entry->member >= 0 ? &state_->catalogue.members[size_t(entry->member)] : nullptr;
            if (member != nullptr && member->unreadable) {
                failure_ = "damaged directory";
                return nullptr;
            }
            return std::make_shared<container_directory>(state_, child_key(path_, entry->name));
        }
        return enter_nested(entry->member);
    }
    const char* failure() const override { return failure_; }
    int is_dos_name(const char* name) override
    {
        const directory_entry* entry = find(name);
        return entry != nullptr && entry->member >= 0 &&
               state_->catalogue.members[size_t(entry->member)].is_dos_name;
    }

    // The file entry name as a member, for recognising what it holds.
    std::unique_ptr<member_file> open_member(const char* name, uint64_t* size)
    {
        const directory_entry* entry = find(name);
        if (entry == nullptr || entry->is_directory || entry->member < 0)
            return nullptr;
        *size = state_->catalogue.members[size_t(entry->member)].size;
        return std::make_unique<member_file>(state_, entry->member);
    }
    int depth() const { return state_->depth; }
    // The member that the file entry name is, for the read-ahead: 0, or -1 for none.
    int member_of(const char* name, std::shared_ptr<container_state>* state, int32_t* member)
    {
        const directory_entry* entry = find(name);
        if (entry == nullptr || entry->is_directory || entry->member < 0)
            return -1;
        *state = state_;
        *member = entry->member;
        return 0;
    }

private:
    const directory_entry* find(const char* name)
    {
        const directory_index& directory = state_->directories[path_];
        auto found = directory.by_name.find(name);
        return found == directory.by_name.end() ? nullptr
                                                : &directory.entries[size_t(found->second)];
    }

    // A member that holds a container: decoded whole, into memory when small, else into a
    // temporary file, within the limits; then listed as a container of its own.
    std::shared_ptr<dos_listing_source> enter_nested(int32_t index)
    {
        if (state_->depth >= CONTAINER_DEPTH_MAX) {
            failure_ = "containers nested deeper than the limit";
            return nullptr;
        }
        const catalogue_member& member = state_->catalogue.members[size_t(index)];
        if (member.size > CONTAINER_TEMPORARY_BYTES) {
            failure_ = "nested container larger than the limit";
            return nullptr;
        }
        if (state_->identity_known) {
            if (std::shared_ptr<container_state> ahead = take_predecoded(state_->identity, index))
                return std::make_shared<container_directory>(ahead, std::string());
        }
        auto nested = std::make_shared<container_state>();
        nested->depth = state_->depth + 1;
        member_file reader(state_, index);
        int in_memory = member.size <= CONTAINER_MEMORY_BYTES;
        if (in_memory) {
            nested->store.memory.resize(size_t(member.size));
        } else {
            nested->store.fd = host_create_temporary();
            if (nested->store.fd < 0) {
                failure_ = "no temporary file for a nested container";
                return nullptr;
            }
        }
        std::vector<uint8_t> chunk(in_memory ? 0 : 65536);
        for (uint64_t at = 0; at < member.size;) {
            int want = int(std::min<uint64_t>(member.size - at, 65536));
            uint8_t* target = in_memory ? nested->store.memory.data() + at : chunk.data();
            int got = reader.read_at(target, want, at);
            if (got <= 0) {
                failure_ = reader.failure() ? reader.failure() : "member data ends early";
                return nullptr;
            }
            if (!in_memory && host_write(nested->store.fd, target, got) != 0) {
                failure_ = "temporary file cannot be written";
                return nullptr;
            }
            at += uint64_t(got);
        }
        nested->store.bytes.size = member.size;
        const char* reason = nullptr;
        if (list_container(*nested, &reason) != 0) {
            failure_ = reason;
            return nullptr;
        }
        return std::make_shared<container_directory>(nested, std::string());
    }

    std::shared_ptr<container_state> state_;
    std::string path_;
    const char* failure_ = nullptr;
};

// A member's start as the bytes of a container, for recognition only: decoded as far as the
// kinds' looks ask (most look at its first bytes only), never beyond MEMBER_PROBE_BYTES; a read
// beyond that fails. So recognising a member never decodes more than its start.
constexpr uint64_t MEMBER_PROBE_BYTES = 65536;
constexpr uint64_t PROBE_STEP_BYTES = 4096;

struct member_probe {
    dos_source_file* file;
    uint64_t size;
    std::vector<uint8_t> head;  // what was decoded so far
    int failed = 0;
};

int probe_read_at(void* context, void* buffer, int count, uint64_t offset)
{
    auto* probe = static_cast<member_probe*>(context);
    if (count <= 0 || offset >= probe->size)
        return 0;
    uint64_t end = std::min(offset + uint64_t(count), probe->size);
    if (end > MEMBER_PROBE_BYTES)
        return -1;
    if (end > probe->head.size() && !probe->failed) {
        uint64_t want = std::min(std::max(end, probe->head.size() + PROBE_STEP_BYTES),
                                 std::min(probe->size, MEMBER_PROBE_BYTES));
        size_t had = probe->head.size();
        probe->head.resize(size_t(want));
        int got = probe->file->read_at(probe->head.data() + had, int(want - had), had);
        if (got != int(want - had)) {
            probe->head.resize(had + size_t(got > 0 ? got : 0));
            probe->failed = 1;
        }
    }
    if (end > probe->head.size())
        return -1;
    memcpy(buffer, probe->head.data() + offset, size_t(end - offset));
    return int(end - offset);
}

}  // namespace

namespace {

// Recognition looks at a file's start and end (signatures at 0, a ZIP's end record), each kind
// again: the file's first and last few KB are read once and every kind's look there served from
// them; anything else reads the file. A ZIP that does not start with its local header is looked
// for by its end record only when the last few KB hold one: its comment may then be up to that
// long (a ZIP's own comment may be 64 KB, but one that long behind bytes in front of the archive
// is left unrecognised, so that no other file costs a 64 KB read to rule it out).
constexpr uint64_t PROBE_SPAN_BYTES = 8192;

struct host_probe {
    container_store* store;
    const uint8_t* head = nullptr;  // the file's first head_bytes
    size_t head_bytes = 0;
    const uint8_t* tail = nullptr;  // tail_bytes from tail_start, none when tail_bytes is 0
    size_t tail_bytes = 0;
    uint64_t tail_start = 0;
    // The store's reads: store_read_at on the program's thread, store_read_direct on a worker
    // (which also notes any read that fails or comes short, so that its verdict is no verdict).
    int (*read)(void* context, void* buffer, int count, uint64_t offset) = store_read_at;
    int direct = 0;
    int failed = 0;
};

// A read of the probe's store, through its own read; on a worker, one that fails or comes short
// of the size the file had when opened marks the look as failed.
int probe_store_read(host_probe* probe, void* buffer, int count, uint64_t offset)
{
    int got = probe->read(probe->store, buffer, count, offset);
    if (probe->direct) {
        uint64_t size = probe->store->bytes.size;
        uint64_t wanted = offset >= size || count <= 0
                              ? 0
                              : std::min<uint64_t>(uint64_t(count), size - offset);
        if (got < 0 || uint64_t(got) != wanted)
            probe->failed = 1;
    }
    return got;
}

int host_probe_read_at(void* context, void* buffer, int count, uint64_t offset)
{
    auto* probe = static_cast<host_probe*>(context);
    uint64_t size = probe->store->bytes.size;
    if (offset >= size || count <= 0)
        return 0;
    uint64_t wanted = std::min<uint64_t>(uint64_t(count), size - offset);
    if (offset + wanted <= probe->head_bytes) {
        memcpy(buffer, probe->head + offset, size_t(wanted));
        return int(wanted);
    }
    if (probe->tail_bytes > 0 && offset >= probe->tail_start) {
        memcpy(buffer, probe->tail + (offset - probe->tail_start), size_t(wanted));
        return int(wanted);
    }
    return probe_store_read(probe, buffer, count, offset);
}

// 1 when the 4 bytes of a ZIP's end record signature are somewhere in [bytes, bytes + count).
int holds_zip_end_signature(const uint8_t* bytes, size_t count)
{
    static const uint8_t signature[4] = {'P', 'K', 5, 6};
    const uint8_t* end = bytes + count;
    for (const uint8_t* at = bytes; end - at >= 4;) {
        at = static_cast<const uint8_t*>(memchr(at, 'P', size_t(end - at) - 3));
        if (at == nullptr)
            return 0;
        if (memcmp(at, signature, 4) == 0)
            return 1;
        at++;
    }
    return 0;
}

// The look of container_recognise_host and container_recognise_host_direct, through the reads
// of probe (whose store is set). A file of up to twice the span is read in one read, a larger
// one's head and tail in two.
int recognise_probe(host_probe& probe, uint64_t size)
{
    uint8_t span[2 * PROBE_SPAN_BYTES];
    size_t head_bytes = size_t(std::min(size, PROBE_SPAN_BYTES));
    size_t tail_bytes = size_t(std::min(size - head_bytes, PROBE_SPAN_BYTES));
    uint64_t tail_start = size - tail_bytes;
    size_t got = 0;
    if (tail_start == head_bytes) {
        int read = probe_store_read(&probe, span, int(head_bytes + tail_bytes), 0);
        got = read < 0 ? 0 : size_t(read);
        if (got < head_bytes + tail_bytes)
            tail_bytes = 0;
    } else {
        int read = probe_store_read(&probe, span, int(head_bytes), 0);
        got = read < 0 ? 0 : size_t(read);
        if (got == head_bytes &&
            probe_store_read(&probe, span + head_bytes, int(tail_bytes), tail_start) !=
                int(tail_bytes))
            tail_bytes = 0;
    }
    if (got < head_bytes)
        return 0;
    probe.head = span;
    probe.head_bytes = head_bytes;
    probe.tail = span + head_bytes;
    probe.tail_bytes = tail_bytes;
    probe.tail_start = tail_start;
    int zip_end_possible = tail_bytes > 0 ? holds_zip_end_signature(probe.tail, tail_bytes)
                                          : holds_zip_end_signature(probe.head, head_bytes);
    container_bytes bytes{host_probe_read_at, &probe, size};
    return recognise(bytes, zip_end_possible) != nullptr;
}

}  // namespace

int container_recognise_host(int fd, uint64_t size)
{
    container_store store;
    store.fd = fd;
    store.bytes = container_bytes{store_read_at, &store, size};
    host_probe probe;
    probe.store = &store;
    int found = recognise_probe(probe, size);
    store.fd = -1;  // the caller's descriptor
    return found;
}

int container_recognise_host_direct(int fd, uint64_t size)
{
    container_store store;
    store.fd = fd;
    store.bytes = container_bytes{store_read_direct, &store, size};
    host_probe probe;
    probe.store = &store;
    probe.read = store_read_direct;
    probe.direct = 1;
    int found = -1;
    try {
        found = recognise_probe(probe, size);
    } catch (const std::bad_alloc&) {
        found = -1;
    }
    store.fd = -1;  // the caller's descriptor
    return probe.failed ? -1 : found;
}

std::shared_ptr<dos_listing_source> container_open_host(int fd, uint64_t size,
                                                        const char** reason,
                                                        const host_status* identity)
{
    auto state = std::make_shared<container_state>();
    state->store.fd = fd;
    state->store.bytes.size = size;
    if (identity != nullptr) {
        state->identity = *identity;
        state->identity_known = 1;
    }
    if (list_container(*state, reason) != 0)
        return nullptr;
    return std::make_shared<container_directory>(state, std::string());
}

int container_recognise_member(dos_listing_source* source, const char* name)
{
    auto* directory = dynamic_cast<container_directory*>(source);
    if (directory == nullptr)
        return 0;
    uint64_t size = 0;
    std::unique_ptr<member_file> file = directory->open_member(name, &size);
    if (file == nullptr || size == 0)
        return 0;
    member_probe probe;
    probe.file = file.get();
    probe.size = size;
    container_bytes bytes{probe_read_at, &probe, size};
    // A member's end is out of reach here, so a ZIP inside is told by its local header.
    return recognise(bytes, 0) != nullptr;
}

int container_member_of(dos_listing_source* source, const char* name,
                        std::shared_ptr<container_state>* container, int32_t* member,
                        uint64_t* size, int* in_order)
{
    auto* directory = dynamic_cast<container_directory*>(source);
    if (directory == nullptr || directory->member_of(name, container, member) != 0)
        return -1;
    const container_state& state = **container;
    *size = state.catalogue.members[size_t(*member)].size;
    *in_order = state.kind->open == library_archive_open;
    return 0;
}

namespace {

// A member as a worker reads it: the same decoder over the store's direct reads.
class direct_member_file : public dos_source_file {
public:
    direct_member_file(std::shared_ptr<container_state> state, int32_t member)
        : bytes_{store_read_direct, &state->store, state->store.bytes.size,
                 &state->store.worker_cursor},
          file_(std::move(state), member, &bytes_)
    {
    }
    int read_at(void* buffer, int count, uint64_t position) override
    {
        return file_.read_at(buffer, count, position);
    }
    const char* failure() const override { return file_.failure(); }

private:
    container_bytes bytes_;
    member_file file_;
};

}  // namespace

std::unique_ptr<dos_source_file> container_open_member_direct(
    std::shared_ptr<container_state> container, int32_t member)
{
    return std::make_unique<direct_member_file>(std::move(container), member);
}

int container_recognise_member_direct(const std::shared_ptr<container_state>& container,
                                      int32_t member)
{
    try {
        const catalogue_member& entry = container->catalogue.members[size_t(member)];
        if (entry.is_directory || entry.size == 0)
            return 0;
        direct_member_file file(container, member);
        member_probe probe;
        probe.file = &file;
        probe.size = entry.size;
        container_bytes bytes{probe_read_at, &probe, entry.size};
        int found = recognise(bytes, 0) != nullptr;
        // A read that failed (the host's, or the member's data) is left to the program's look.
        return probe.failed ? -1 : found;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

namespace {

// What a worker decodes ahead: containers in host files of at most this many files, each at
// most a block of the pool (a disk image of any floppy format), and as many at a time as the
// pool has blocks.
constexpr int PREDECODE_MEMBERS_MAX = 4;
std::atomic<int> predecodes_running{0};

// A member whose name ends in .COM or .EXE is a program, which the walk scans and never enters.
int names_a_program(const std::string& path)
{
    if (path.size() < 4)
        return 0;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail)
        c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return tail == ".COM" || tail == ".EXE";
}

}  // namespace

void container_predecode_host_direct(int fd, const host_status& file)
{
    if (predecodes_running.fetch_add(1) >= POOL_BLOCKS) {
        predecodes_running.fetch_sub(1);
        return;
    }
    try {
        auto host = std::make_shared<container_state>();
        host->store.fd = fd;
        host->store.bytes.size = uint64_t(file.size);
        // The descriptor stays the caller's, whatever happens here.
        struct keep_descriptor {
            container_state* state;
            ~keep_descriptor() { state->store.fd = -1; }
        } keep{host.get()};
        const char* reason = nullptr;
        int listed = list_container(*host, &reason, 1) == 0;
        const std::vector<catalogue_member>& members = host->catalogue.members;
        int files = 0;
        for (const catalogue_member& member : members)
            files += !member.is_directory;
        for (size_t index = 0; listed && files <= PREDECODE_MEMBERS_MAX && index < members.size();
             index++) {
            const catalogue_member& member = members[index];
            if (member.is_directory || member.size == 0 || member.size > POOL_BLOCK_BYTES ||
                names_a_program(member.path) ||
                container_recognise_member_direct(host, int32_t(index)) != 1)
                continue;
            auto nested = std::make_shared<container_state>();
            nested->depth = host->depth + 1;
            nested->store.pooled = take_pool_block();
            if (nested->store.pooled < 0) {
                // The oldest one ahead gives its block, unless the walk holds every block.
                std::lock_guard<std::mutex> hold(predecoded_lock);
                if (!predecoded.empty())
                    predecoded.erase(predecoded.begin());
                nested->store.pooled = take_pool_block();
            }
            if (nested->store.pooled < 0)
                break;
            uint8_t* target = pool_block[nested->store.pooled];
            direct_member_file reader(host, int32_t(index));
            uint64_t at = 0;
            while (at < member.size) {
                int want = int(std::min<uint64_t>(member.size - at, 65536));
                int got = reader.read_at(target + at, want, at);
                if (got <= 0)
                    break;
                at += uint64_t(got);
            }
            nested->store.bytes.size = member.size;
            // A member that cannot be decoded or listed is left to the program, which meets
            // the same failure and gives its reason.
            if (at != member.size || list_container(*nested, &reason) != 0)
                continue;
            std::lock_guard<std::mutex> hold(predecoded_lock);
            predecoded.push_back(predecoded_container{file, int32_t(index), std::move(nested)});
        }
    } catch (const std::bad_alloc&) {
        // No container decoded ahead: the program decodes it as it enters it.
    }
    predecodes_running.fetch_sub(1);
}

void container_forget_predecoded()
{
    std::lock_guard<std::mutex> hold(predecoded_lock);
    predecoded.clear();
}
