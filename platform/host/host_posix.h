// The host calls behind the DOS file services: one small set of functions over POSIX file
// descriptors. This is the only place where errno is looked at; every function here returns -1
// on failure and nothing more. A failure that is an I/O error of the device (EIO and the like,
// not a missing file or a permission) first goes through the critical-error vector, as on DOS;
// an answer of retry repeats the call a few times, any other answer fails it.
#pragma once
#include <cstddef>
#include <cstdint>

// What a directory entry is on the host.
enum host_kind : uint8_t {
    HOST_KIND_UNKNOWN = 0,
    HOST_KIND_FILE,
    HOST_KIND_DIRECTORY,
    HOST_KIND_LINK,
    HOST_KIND_OTHER,  // FIFO, socket, device
};

// The kind of an entry from its st_mode, or from a directory entry's d_type (DT_UNKNOWN gives
// HOST_KIND_UNKNOWN: the caller asks for its status).
host_kind host_kind_of_mode(unsigned mode);
host_kind host_kind_of_dirent_type(unsigned char type);

// Which file an entry is: its device and inode. Two names that give the same pair are one file.
struct host_file_id {
    uint64_t device;
    uint64_t inode;
};

struct host_status {
    host_kind kind;
    int64_t size;         // bytes
    int owner_may_write;  // 1 when the owner's write bit is set
    // Which file, and its modification and status-change times (ns since the epoch): equal
    // values from two looks mean the same file, unchanged in between.
    host_file_id id;
    int64_t modified_ns;
    int64_t changed_ns;
    uint64_t links;  // names the file has (hard links)
};

// Open a directory by host path (symbolic links followed); a descriptor, or -1. A directory
// that may be searched but not read still opens, as a descriptor for look-ups only (*readable
// 0), so that a path can pass through it (a home directory's parent is often so).
int host_open_root(const char* host_path, int* readable);
// Open the directory name below dir_fd, the same way; follow_links 0 refuses a symbolic link.
int host_open_directory(int dir_fd, const char* name, int follow_links, int* readable);
// 0 when the directory behind dir_fd, opened readable, may also be searched, else -1.
int host_check_searchable(int dir_fd);
// Call visit once for every entry of the directory except "." and "..". rewind 0 says that
// nothing has read the descriptor yet, so it need not be moved to its start. The kind is what
// the directory says, HOST_KIND_UNKNOWN when it does not say.
using host_entry_visitor = void (*)(void* context, const char* name, host_kind kind);
int host_list_directory(int dir_fd, int rewind, host_entry_visitor visit, void* context);
// The same listing for the read-ahead's worker threads: the host is called directly, with no
// retry, no critical-error path, no injected failure and no call counted. visit answers 0 to go
// on; any other answer stops the listing, and the call returns -1 (as when reading fails).
using host_raw_visitor = int (*)(void* context, const char* name, host_kind kind);
int host_list_directory_direct(int dir_fd, int rewind, host_raw_visitor visit, void* context);
// Status of name below dir_fd; follow_links 0 reports a link as HOST_KIND_LINK.
int host_status_at(int dir_fd, const char* name, int follow_links, host_status* status);
// The status that a struct stat of the host gives (for threads that call the host themselves).
struct stat;
void host_status_from_stat(const struct stat& st, host_status* status);
// Open a regular file for reading without following a final link. The entry is opened as it is
// now, without waiting (O_NONBLOCK, O_NOCTTY), and kept only when the status of that descriptor
// says it is a regular file: a FIFO, socket or device that took the name is closed unread. A
// descriptor, or -1; *opened (when not null) receives the identity of the file opened.
int host_open_read(int dir_fd, const char* name, host_file_id* opened);
// The same open, with the status of the file opened (as taken when it was checked) in *status.
int host_open_read_status(int dir_fd, const char* name, host_status* status);
// The same open for the read-ahead's worker threads: the host is called directly, with no retry,
// no critical-error path, no injected failure and no call counted. *status receives the status
// of the file opened, as taken when it was checked.
int host_open_read_direct(int dir_fd, const char* name, host_status* status);
// Create or truncate a regular file for writing (no final link followed, never blocks).
int host_create_truncate(int dir_fd, const char* name);
// Read up to count bytes; the number read, 0 at the end, -1 on failure.
int host_read(int fd, void* buffer, int count);
// Read up to count bytes at offset from the start, leaving the descriptor's own position alone;
// the number read, 0 at or past the end, -1 on failure.
int host_pread(int fd, void* buffer, int count, uint64_t offset);
// The same read for the read-ahead's worker threads: the host is called directly, with no retry,
// no critical-error path, no injected failure and no call counted.
int host_pread_direct(int fd, void* buffer, int count, uint64_t offset);
// Move to offset from the start (a 64-bit host position, so any 32-bit DOS offset fits).
int host_seek(int fd, uint32_t offset);
// Write all count bytes; 0, or -1 when they were not all written.
int host_write(int fd, const void* buffer, int count);
// The same write for a thread other than the program's: the host is called directly, with no
// critical-error handler and no retry but after a signal; 0, or -1 with nothing said.
int host_write_direct(int fd, const void* buffer, size_t count);
int host_close(int fd);
// Give the owner write permission (writable 1) or take every write bit away (writable 0) of the
// regular file or directory name (never through a link). With expected not null, only when the
// entry is that file. The mode is changed through a descriptor of the entry that was checked,
// never by name again.
int host_set_writable(int dir_fd, const char* name, int writable, const host_file_id* expected);
// Remove the regular file name (never a directory, never through a link); with expected not
// null, only when the entry is that file. The entry is first moved into a directory of this
// process's own, made for the purpose next to it (so no one else can put another file there),
// checked there and removed there; anything else is put back under its name (or, when that name
// has been taken meanwhile, under a new one beginning ".vexhound-kept-") and the call fails.
int host_remove_file(int dir_fd, const char* name, const host_file_id* expected);
// The host's working directory as an absolute host path.
int host_working_directory(char* out, int out_size);

struct host_local_time {
    int year, month, day, weekday, hour, minute, second;
};
void host_get_local_time(host_local_time* time);

// Where a device I/O error is sent before its call fails: the DOS layer's critical-error vector,
// which it hands over at start (platform/dos/dos_interrupts.cpp). The function gets the DOS
// critical error code and answers 1 to retry; without one, the call fails at once.
void host_set_critical_error_hook(int (*hook)(int error_code));

// Tests: after skip_calls more host calls succeed, make the next failing_calls ones fail with
// error_number (EIO to reach the critical-error path). error_number 0 cancels.
void host_inject_failure(int error_number, int skip_calls, int failing_calls = 1);
// Tests: the number of host calls made so far (to check that work stays linear).
int64_t host_call_count();

// Why the last host call of this thread that failed did (the system's text for its error, as
// "Permission denied"), or nullptr when none failed since host_clear_last_error.
const char* host_last_error_text();
void host_clear_last_error();
// What the entry name below dir_fd is, for an entry that is neither a regular file nor a
// directory: "symbolic link", "FIFO", "socket", "character device", "block device" or "other"
// (also when it cannot be looked at). A link is not followed.
const char* host_entry_kind_text(int dir_fd, const char* name);
