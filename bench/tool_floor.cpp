// floor: the least work that a scan of a tree can do, as the yardstick of the whole-run benchmark.
//
//     floor DIR
//
// It does what a scan must do to reach every entry region, with plain POSIX calls and nothing
// else: list every directory with each entry's size and attributes, in byte order of the names,
// and descend into subdirectories where the listing meets them; for every candidate (a regular
// file over 1,024 bytes whose DOS name has the extension COM or EXE) open it, read its head (32
// bytes for COM, 28 for EXE), find the entry point by the readers' rules, read up to 8,192 bytes
// from there and close it. No decisions on the bytes, no output but the number of candidates read.
//
// Kept honest both ways: nothing that a scan need not do (no path texts, no chdir, the seek and
// the read in one pread), and nothing that it must do is skipped (every entry is stat'ed for its
// size and attributes, symbolic links and special files are left out, every listing is sorted,
// every candidate is opened without following links and checked to be a regular file).
//
//     floor --archives DIR
//
// The same, and what a scan with archives and disk images shown as directories must add: every
// other regular file of some bytes whose DOS name is not a program's is opened and recognised by
// content with the scanner's own container readers (platform/files/containers), in the order
// the scanner tries them. A container is listed; in it, each candidate member (a DOS name with
// the extension COM or EXE, over 1,024 bytes) is decoded by the same readers as far as the scan
// reads it: its head, then up to 8,192 bytes from its entry point; every other member of some
// bytes has its first 64 KB decoded and recognised, and one that holds a container is decoded
// whole into memory (up to 16 MB) and read the same way, to the scanner's depth of nesting. On
// one thread, with no DOS view (no names made, no paths, no walk state), no engine and no
// output: the least work that reaching every entry region inside the archives can cost. Each
// member is decoded once, from its start: a candidate's head is kept rather than decoded again,
// a nested container's probe is kept and its decoding goes on from there.
//
//     floor --threads N DIR
//
// The plain floor as an ordered read-ahead of N threads in all: this thread walks and lists as
// above, and hands each candidate, in walk order, to N - 1 reader threads that open and read it
// as the plain floor does (the directory is kept open for them, through a duplicate of its
// descriptor, until the last of its candidates is read). Nothing waits for the bytes: the
// yardstick of a scan that reads ahead on N cores.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/containers/arc_archive.h"
#include "platform/files/containers/arj_archive.h"
#include "platform/files/containers/catalogue.h"
#include "platform/files/containers/fat_image.h"
#include "platform/files/containers/library_archive.h"
#include "platform/files/containers/lzh_archive.h"
#include "platform/files/containers/zip_archive.h"
#include "platform/files/containers/zoo_archive.h"
#include "platform/limits.h"

namespace {

int archive_mode = 0;

struct listed_entry {
    uint32_t name_at;    // offset of the name in the level's name buffer
    int64_t size;
    uint8_t attributes;  // DOS attribute bits: 01h read-only, 02h hidden, 10h directory, 20h archive
};

// One listing per level of the recursion, reused from one directory to the next.
struct level_storage {
    std::vector<listed_entry> entries;
    std::vector<char> names;
};
std::vector<level_storage> levels;

long candidates_read = 0;
uint8_t region[8192];

// The extension of the name as DOS shows it (the part after the last dot once leading dots are
// dropped, spaces removed, at most three characters, upper case) is COM or EXE: that is where
// ".COM" or ".EXE" can appear in an 8.3 name, plain or alias. 1 for COM, 2 for EXE, else 0.
int program_kind(const char* name)
{
    while (*name == '.')
        name++;
    const char* dot = strrchr(name, '.');
    if (!dot)
        return 0;
    char ext[4];
    int n = 0;
    for (const char* p = dot + 1; *p && n < 3; p++) {
        char c = *p;
        if (c == ' ')
            continue;
        ext[n++] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    ext[n] = '\0';
    if (strcmp(ext, "COM") == 0)
        return 1;
    if (strcmp(ext, "EXE") == 0)
        return 2;
    return 0;
}

uint16_t word_at(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

void read_candidate(int dir_fd, const char* name, int64_t size, int kind,
                    uint8_t* into = region)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    uint8_t head[32];
    int64_t offset = 0;
    if (kind == 1) {
        if (read(fd, head, 32) != 32) {
            close(fd);
            return;
        }
        int accepted = 0;
        if (head[0] == 0xEB) {
            offset = head[1] + 2;
            accepted = offset <= size;
        }
        for (int i = 0; !accepted && i <= 28; i++) {
            if (head[i] != 0xE9 && head[i] != 0xE8)
                continue;
            offset = (i + 3 + word_at(head + i + 1)) & 0xFFFF;
            accepted = offset <= size;
        }
        if (!accepted)
            offset = 0;
    } else {
        if (read(fd, head, 28) != 28) {
            close(fd);
            return;
        }
        uint16_t signature = word_at(head);
        if (signature != 0x5A4D && signature != 0x4D5A) {
            close(fd);
            return;
        }
        int32_t paragraphs = int16_t(word_at(head + 8));
        int32_t cs = int16_t(word_at(head + 22));
        offset = int32_t((paragraphs + cs) * 16 + int32_t(word_at(head + 20)));
        if (offset > size || offset < 0) {  // a negative offset reads nothing either
            close(fd);
            return;
        }
    }
    ssize_t got = pread(fd, into, sizeof region, off_t(offset));
    (void)got;
    close(fd);
}

// --- Ordered read-ahead (--threads N) -----------------------------------------------------------

int reader_threads = 0;

// A listed directory's descriptor while readers still need it: the last one closes it.
struct shared_directory {
    int fd;
    std::atomic<int> uses;
};

struct queued_candidate {
    shared_directory* directory;
    int64_t size;
    int kind;
    char name[256];
};

constexpr size_t QUEUE_ENTRIES = 1024;
queued_candidate queue[QUEUE_ENTRIES];
size_t queue_head = 0, queue_tail = 0;  // taken, added (ever-growing; modulo QUEUE_ENTRIES)
int walk_over = 0;
std::mutex queue_lock;
std::condition_variable queue_filled, queue_drained;

void release(shared_directory* directory)
{
    if (directory->uses.fetch_sub(1) == 1) {
        close(directory->fd);
        delete directory;
    }
}

void hand_over(shared_directory* directory, const char* name, int64_t size, int kind)
{
    std::unique_lock<std::mutex> hold(queue_lock);
    queue_drained.wait(hold, [] { return queue_tail - queue_head < QUEUE_ENTRIES; });
    queued_candidate& slot = queue[queue_tail % QUEUE_ENTRIES];
    directory->uses.fetch_add(1);
    slot.directory = directory;
    slot.size = size;
    slot.kind = kind;
    snprintf(slot.name, sizeof slot.name, "%s", name);
    queue_tail++;
    hold.unlock();
    queue_filled.notify_one();
}

void reader_main()
{
    static thread_local uint8_t own_region[8192];
    for (;;) {
        std::unique_lock<std::mutex> hold(queue_lock);
        queue_filled.wait(hold, [] { return queue_head < queue_tail || walk_over; });
        if (queue_head == queue_tail)
            return;
        queued_candidate taken = queue[queue_head % QUEUE_ENTRIES];
        queue_head++;
        hold.unlock();
        queue_drained.notify_one();
        read_candidate(taken.directory->fd, taken.name, taken.size, taken.kind, own_region);
        release(taken.directory);
    }
}

// --- Archive mode ---------------------------------------------------------------------------

struct container_kind {
    int (*recognise)(const container_bytes& bytes);
    int (*list)(const container_bytes& bytes, container_catalogue* out);
    std::unique_ptr<member_decoder> (*open)(const container_bytes& bytes,
                                            const catalogue_member& member, const char** reason);
};

// The scanner's kinds in the scanner's order of trying them.
const container_kind KINDS[] = {
    {zip_recognise, zip_list, zip_open},
    {lzh_recognise, lzh_list, lzh_open},
    {arj_recognise, arj_list, arj_open},
    {zoo_recognise, zoo_list, zoo_open},
    {arc_recognise, arc_list, arc_open},
    {library_archive_recognise, library_archive_list, library_archive_open},
    {fat_recognise, fat_list, fat_open},
};

const container_kind* recognise(const container_bytes& bytes)
{
    for (const container_kind& kind : KINDS)
        if (kind.recognise(bytes))
            return &kind;
    return nullptr;
}

// The scanner's probe of a member: its first bytes only.
constexpr size_t MEMBER_PROBE_BYTES = 65536;

int fd_read_at(void* context, void* buffer, int count, uint64_t offset)
{
    int fd = *static_cast<int*>(context);
    int done = 0;
    while (done < count) {
        ssize_t got = pread(fd, static_cast<uint8_t*>(buffer) + done, size_t(count - done),
                            off_t(offset + uint64_t(done)));
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += int(got);
    }
    return done;
}

// A block of memory as container bytes; reads past `have` fail, as the scanner's probe does.
struct memory_bytes {
    const std::vector<uint8_t>* data;
    uint64_t have;
};

int memory_read_at(void* context, void* buffer, int count, uint64_t offset)
{
    auto* memory = static_cast<memory_bytes*>(context);
    if (offset >= memory->have)
        return offset >= memory->data->size() ? 0 : -1;
    uint64_t room = memory->have - offset;
    if (uint64_t(count) > room)
        count = int(room);
    memcpy(buffer, memory->data->data() + offset, size_t(count));
    return count;
}

// Exactly count bytes of the member's data (fewer only where the decoder stops).
int decode(member_decoder& decoder, uint8_t* out, int count)
{
    int done = 0;
    while (done < count) {
        int got = decoder.read(out + done, count - done);
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

// Decodes and drops count bytes; 0, or -1 when the member ends or fails first.
int skip(member_decoder& decoder, uint64_t count)
{
    static uint8_t scratch[16384];
    while (count > 0) {
        int want = count < sizeof scratch ? int(count) : int(sizeof scratch);
        int got = decoder.read(scratch, want);
        if (got <= 0)
            return -1;
        count -= uint64_t(got);
    }
    return 0;
}

// The entry offset found in head (32 bytes of a COM, 28 of an EXE) by the readers' rules, as
// read_candidate finds it for a host file; -1 for an EXE that the readers refuse.
int64_t entry_offset(const uint8_t* head, int64_t size, int kind)
{
    if (kind == 1) {
        if (head[0] == 0xEB && head[1] + 2 <= size)
            return head[1] + 2;
        for (int i = 0; i <= 28; i++) {
            if (head[i] != 0xE9 && head[i] != 0xE8)
                continue;
            int64_t offset = (i + 3 + word_at(head + i + 1)) & 0xFFFF;
            if (offset <= size)
                return offset;
        }
        return 0;
    }
    uint16_t signature = word_at(head);
    if (signature != 0x5A4D && signature != 0x4D5A)
        return -1;
    int32_t paragraphs = int16_t(word_at(head + 8));
    int32_t cs = int16_t(word_at(head + 22));
    int64_t offset = int32_t((paragraphs + cs) * 16 + int32_t(word_at(head + 20)));
    return offset > size || offset < 0 ? -1 : offset;
}

void read_container(const container_bytes& bytes, const container_kind* kind, int depth);

// A candidate member: its head, then its entry region, from one decoder.
void read_member_candidate(const container_bytes& bytes, const container_kind* kind,
                           const catalogue_member& member, int program)
{
    candidates_read++;
    const char* reason = nullptr;
    std::unique_ptr<member_decoder> decoder = kind->open(bytes, member, &reason);
    if (!decoder)
        return;
    uint8_t head[32];
    int head_bytes = program == 1 ? 32 : 28;
    if (decode(*decoder, head, head_bytes) != head_bytes)
        return;
    int64_t size = int64_t(member.size);
    int64_t offset = entry_offset(head, size, program);
    if (offset < 0)
        return;
    int64_t want = size - offset < int64_t(sizeof region) ? size - offset : int64_t(sizeof region);
    int64_t have = 0;
    if (offset < head_bytes) {
        have = head_bytes - offset < want ? head_bytes - offset : want;
        memcpy(region, head + offset, size_t(have));
    } else if (skip(*decoder, uint64_t(offset - head_bytes)) != 0) {
        return;
    }
    decode(*decoder, region + have, int(want - have));
}

// Any other member: its start recognised, and a container in it read in turn.
void probe_member(const container_bytes& bytes, const container_kind* kind,
                  const catalogue_member& member, int depth)
{
    const char* reason = nullptr;
    std::unique_ptr<member_decoder> decoder = kind->open(bytes, member, &reason);
    if (!decoder)
        return;
    std::vector<uint8_t> data(member.size < MEMBER_PROBE_BYTES ? size_t(member.size)
                                                               : MEMBER_PROBE_BYTES);
    if (decode(*decoder, data.data(), int(data.size())) != int(data.size()))
        return;
    memory_bytes memory{&data, data.size()};
    container_bytes probe{memory_read_at, &memory, member.size};
    const container_kind* inner = recognise(probe);
    if (inner == nullptr || depth >= CONTAINER_DEPTH_MAX || member.size > CONTAINER_MEMORY_BYTES)
        return;
    size_t probed = data.size();
    data.resize(size_t(member.size));
    if (decode(*decoder, data.data() + probed, int(data.size() - probed)) !=
        int(data.size() - probed))
        return;
    memory.have = data.size();
    read_container(probe, inner, depth + 1);
}

// The members of a container of the kind given, depth 1 for one in a host file.
void read_container(const container_bytes& bytes, const container_kind* kind, int depth)
{
    container_catalogue catalogue;
    if (kind->list(bytes, &catalogue) != 0 ||
        catalogue.members.size() > size_t(CONTAINER_MEMBERS_MAX))
        return;
    for (const catalogue_member& member : catalogue.members) {
        if (member.is_directory || member.size == 0)
            continue;
        size_t slash = member.path.rfind('/');
        const char* name = member.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        int program = program_kind(name);
        if (!program)
            probe_member(bytes, kind, member, depth);
        else if (member.size > 1024)
            read_member_candidate(bytes, kind, member, program);
    }
}

// A file that is not a program: recognised by content, and read when it is a container.
void read_other_file(int dir_fd, const char* name, int64_t size)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        container_bytes bytes{fd_read_at, &fd, uint64_t(size)};
        if (const container_kind* kind = recognise(bytes))
            read_container(bytes, kind, 1);
    }
    close(fd);
}

// Lists the directory open as dir_fd (taken over and closed here) at recursion level depth.
void walk(int dir_fd, size_t depth)
{
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return;
    }
    if (levels.size() <= depth)
        levels.resize(depth + 1);
    // The vectors of this level stay put while deeper levels grow `levels`: take them out.
    level_storage store = std::move(levels[depth]);
    store.entries.clear();
    store.names.clear();
    while (struct dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        uint8_t attributes;
        if (S_ISDIR(st.st_mode))
            attributes = 0x10;
        else if (S_ISREG(st.st_mode))
            attributes = 0x20;
        else
            continue;  // links, FIFOs, sockets and devices are never listed
        if (!(st.st_mode & S_IWUSR))
            attributes |= 0x01;
        if (name[0] == '.')
            attributes |= 0x02;
        size_t length = strlen(name);
        listed_entry entry{uint32_t(store.names.size()), int64_t(st.st_size), attributes};
        store.names.insert(store.names.end(), name, name + length + 1);
        store.entries.push_back(entry);
    }
    const char* names = store.names.data();
    std::sort(store.entries.begin(), store.entries.end(),
              [names](const listed_entry& a, const listed_entry& b) {
                  return strcmp(names + a.name_at, names + b.name_at) < 0;
              });
    shared_directory* shared = nullptr;  // --threads: this directory, for the readers
    for (const listed_entry& entry : store.entries) {
        const char* name = names + entry.name_at;
        if (entry.attributes & 0x10) {
            // Hidden directories too: the scan enters them under their DOS aliases.
            int sub = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0)
                walk(sub, depth + 1);
            continue;
        }
        if (archive_mode) {
            int kind = program_kind(name);
            if (!kind && entry.size > 0)
                read_other_file(dir_fd, name, entry.size);
            else if (kind && entry.size > 1024) {
                candidates_read++;
                read_candidate(dir_fd, name, entry.size, kind);
            }
            continue;
        }
        if (entry.size <= 1024)
            continue;
        int kind = program_kind(name);
        if (!kind)
            continue;
        candidates_read++;
        if (reader_threads == 0) {
            read_candidate(dir_fd, name, entry.size, kind);
            continue;
        }
        if (shared == nullptr) {
            int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) {
                read_candidate(dir_fd, name, entry.size, kind);
                continue;
            }
            shared = new shared_directory{copy, {1}};
        }
        hand_over(shared, name, entry.size, kind);
    }
    if (shared != nullptr)
        release(shared);
    closedir(dir);
    levels[depth] = std::move(store);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--archives") == 0) {
        archive_mode = 1;
        argv++;
        argc--;
    } else if (argc == 4 && strcmp(argv[1], "--threads") == 0) {
        char* end = nullptr;
        long threads = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || threads < 1 || threads > 64) {
            fprintf(stderr, "floor: --threads needs a number from 1 to 64\n");
            return 2;
        }
        reader_threads = int(threads) - 1;
        argv += 2;
        argc -= 2;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: floor [--archives | --threads N] DIR\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fprintf(stderr, "floor: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::vector<std::thread> readers;
    for (int i = 0; i < reader_threads; i++)
        readers.emplace_back(reader_main);
    walk(fd, 0);
    {
        std::lock_guard<std::mutex> hold(queue_lock);
        walk_over = 1;
    }
    queue_filled.notify_all();
    for (std::thread& reader : readers)
        reader.join();
    printf("%ld\n", candidates_read);
    return 0;
}
