// The directory walk: depth first through the target tree by changing the current directory,
// one listing per level. Each level holds its own directory entry (which carries the listing's
// position), while the directory and full path buffers are shared by all levels.
#include "run/walk.h"

#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "output/report.h"
#include "output/results_file.h"
#include "output/scan_line.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "platform/host/host_posix.h"
#include "run/run_state.h"
#include "run/scan_one.h"

walk_path_buffers walk_paths;

namespace {

// Search attributes of the listing: read-only, hidden, system and directory (ordinary files
// always match; volume labels never do).
constexpr uint8_t LISTING_ATTRIBUTES = 0x17;

// out = directory (cut to directory_chars), a backslash unless it is a root or already ends in
// one, then the name (at most APPENDED_NAME_CHARS characters).
void join_path(char* out, const char* directory, size_t directory_chars, const char* name)
{
    size_t length = strnlen(directory, directory_chars);
    std::memmove(out, directory, length);
    out[length] = '\0';
    if (length > 3 && out[length - 1] != '\\')
        out[length++] = '\\';
    size_t name_length = strnlen(name, APPENDED_NAME_CHARS);
    std::memcpy(out + length, name, name_length);
    out[length + name_length] = '\0';
}

// A subdirectory that exists but cannot be entered (no permission, a path too long for the
// directory buffer), or a directory whose listing could not be read or not to its end (an I/O
// error, no descriptor left, the directory no longer reachable), is reported and counted as an
// error, so a part of the tree that was not scanned never passes for a clean one.
// Forget the failures seen so far, so that a reason given for a directory is its own.
void forget_failure_reasons()
{
    if (!results_file_on())
        return;
    dos_clear_failure_reason();
    host_clear_last_error();
}

// The results file's directory record: relative names the directory from the current one (its
// own name, or "." for the current directory itself); reason, when not nullptr, is why.
void record_unlisted(const char* directory_path, const char* relative, const char* reason)
{
    if (!results_file_on())
        return;
    if (reason == nullptr)
        reason = dos_failure_reason();
    if (reason == nullptr)
        reason = host_last_error_text();
    if (reason == nullptr)
        reason = "the directory cannot be listed";
    dos_origin origin;
    int known = dos_entry_origin(relative, &origin) == 0;
    results_directory(directory_path, known ? &origin : nullptr, reason);
}

void report_unlisted(const char* directory_path, const char* relative = ".",
                     const char* reason = nullptr)
{
    // The zoo line first: once the message is on the screen it must be in the zoo file too.
    run_state.errors += 1;
    record_unlisted(directory_path, relative, reason);
    zoo_file_line(directory_path, "ERROR");
    show_scan_path(directory_path);
    console_write("\r\n Cannot enter directory.\r\n");
    show_scan_line("\r\n");
}

void report_unenterable(const char* path, const char* name, const char* reason = nullptr)
{
    char directory_path[PATH_TEXT_CHARS + 1];
    join_path(directory_path, path, size_t(FULL_PATH_DIRECTORY_CHARS), name);
    report_unlisted(directory_path, name, reason);
}

// A subdirectory that cannot be entered is reported, unless it has gone (or is no directory any
// more) since its parent was read: the listing, asked for its status only now, leaves it out.
void report_unenterable_entry(const char* path, dos_find_entry* entry,
                              const char* reason = nullptr)
{
    if (dos_find_take_status(entry) != 0)
        return;
    report_unenterable(path, entry->name, reason);
}

void enter_subdirectory(const char* path, dos_find_entry* entry)
{
    const char* name = entry->name;
    char* directory = walk_paths.directory;
    // Cut back to this level's own text afterwards. (Cutting at the last backslash would do the
    // same, except below a root typed with '/', as in "C:/", where no backslash was added.)
    size_t kept = std::strlen(directory);
    size_t length = kept;
    int separator = length > 3 && directory[length - 1] != '\\';
    // The platform refuses such a directory too; checking the buffer's own text as well keeps
    // every level within the buffer whatever the platform counts.
    if (length + separator + strnlen(name, APPENDED_NAME_CHARS) > size_t(DIRECTORY_PATH_CHARS)) {
        report_unenterable_entry(path, entry, "its DOS path would be longer than DOS allows");
        return;
    }
    forget_failure_reasons();
    if (dos_change_directory(name) != 0) {
        report_unenterable_entry(path, entry);
        return;
    }
    if (separator)
        directory[length++] = '\\';
    std::snprintf(directory + length, APPENDED_NAME_CHARS + 1, "%s", name);
    walk_directory(directory);
    directory[kept] = '\0';
    dos_change_directory("..");
}

void take_file(const char* path, dos_find_entry* entry)
{
    // The listed name as DOS gives it (upper case), compared case-sensitively. It is looked at
    // before the size, which the listing takes from the host only when asked: a file that no
    // name makes a candidate costs no host call.
    int exe = 0;
    if (!is_candidate_name(entry->name, &exe))
        return;
    if (dos_find_take_status(entry) != 0 || !is_candidate_size(entry->size))
        return;  // gone (or no file) since the directory was read, or too small
    candidate_kind kind = exe ? CANDIDATE_EXE : CANDIDATE_COM;
    join_path(walk_paths.full_path, path, size_t(FULL_PATH_DIRECTORY_CHARS), entry->name);
    scan_one(walk_paths.full_path, entry->name, entry->size, kind);
}

}  // namespace

int walk_directory(const char* path)
{
    run_state.directories += 1;
    if (path != walk_paths.directory) {
        size_t length = strnlen(path, size_t(DIRECTORY_PATH_CHARS));
        std::memmove(walk_paths.directory, path, length);
        walk_paths.directory[length] = '\0';
    }
    dos_find_entry entry{};
    if (dos_find_first("*.*", LISTING_ATTRIBUTES, &entry) == 0) {
        do {
            if (run_state.abort_flag)
                return 0;
            if (entry.attributes & DOS_ATTR_DIRECTORY) {
                if (entry.name[0] != '.')
                    enter_subdirectory(path, &entry);
            } else {
                take_file(path, &entry);
            }
            forget_failure_reasons();
        } while (dos_find_next(&entry) == 0);
    }
    // A listing that failed is not an empty rest of the directory.
    if (dos_find_failed(&entry))
        report_unlisted(path);
    return 0;
}

int delete_infected(const char* name)
{
    if (!run_state.delete_infected)
        return 0;
    uint8_t attributes = 0;
    if (dos_get_attributes(name, &attributes) != 0)
        return 0;  // no file by that name now
    // A read-only file is made writable first, and read-only again when it is not removed after
    // all (the platform refuses both steps once the name is no longer the file scanned).
    int read_only = (attributes & DOS_ATTR_READONLY) != 0;
    if (read_only && dos_set_attributes(name, uint8_t(attributes & ~DOS_ATTR_READONLY)) != 0)
        return -1;
    if (dos_delete(name) == 0)
        return 0;
    if (read_only)
        dos_set_attributes(name, attributes);
    return -1;
}
