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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

void read_candidate(int dir_fd, const char* name, int64_t size, int kind)
{
    candidates_read++;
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
    ssize_t got = pread(fd, region, sizeof region, off_t(offset));
    (void)got;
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
    for (const listed_entry& entry : store.entries) {
        const char* name = names + entry.name_at;
        if (entry.attributes & 0x10) {
            // Hidden directories too: the scan enters them under their DOS aliases.
            int sub = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0)
                walk(sub, depth + 1);
            continue;
        }
        if (entry.size <= 1024)
            continue;
        int kind = program_kind(name);
        if (kind)
            read_candidate(dir_fd, name, entry.size, kind);
    }
    closedir(dir);
    levels[depth] = std::move(store);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor DIR\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fprintf(stderr, "floor: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    walk(fd, 0);
    printf("%ld\n", candidates_read);
    return 0;
}
