// DOS drive, directory and file services (the file side of INT 21h) over the host's file system.
//
// Drive C: is the host's root "/", the current drive at start, with the host's working directory
// (written as a DOS path) as its current directory. Other drives exist only when mounted. Each
// drive has its own current directory, held here, never through the host's chdir.
//
// Every host entry appears under one DOS name of at most 12 characters: a valid 8.3 name
// upper-cased, any other name as a VFAT-style alias (MYPROG~1.EXE). Directories list in byte order
// of their host names; a name once given holds for the whole run. Look-ups match DOS names and
// aliases case-insensitively; a host name equal to the text is taken first, one equal but for case
// when nothing else matches. Symbolic links, FIFOs, sockets and devices are never listed, and never
// opened: a file is opened only once it is known to be a regular file (host_open_read). A file
// opened for reading is remembered (device and inode) under its entry, and a later attribute change
// or deletion of that entry acts on that file only, never through a link.
//
// Paths: "\\" and "/" both separate; "X:" names a drive; "." and ".." work, ".." above a root fails.
// Every call returns 0 on success and -1 on failure unless it says otherwise; a bad argument
// (empty name, NUL or control bytes, wildcards where none are allowed, a path over 127 characters)
// fails cleanly. With break checking on, every call first handles a pending Ctrl-C
// (dos_interrupts.h). A host I/O failure goes through the critical-error vector before the call
// fails.
#pragma once
#include <cstdint>
#include "platform/limits.h"

// Drives are numbered 0 = A, 1 = B, 2 = C, ...
constexpr int DOS_DRIVE_A = 0;
constexpr int DOS_DRIVE_C = 2;
constexpr int DOS_DRIVES = 26;

// Attribute bits of a directory entry.
constexpr uint8_t DOS_ATTR_READONLY = 0x01;
constexpr uint8_t DOS_ATTR_HIDDEN = 0x02;
constexpr uint8_t DOS_ATTR_SYSTEM = 0x04;
constexpr uint8_t DOS_ATTR_VOLUME = 0x08;
constexpr uint8_t DOS_ATTR_DIRECTORY = 0x10;
constexpr uint8_t DOS_ATTR_ARCHIVE = 0x20;

// One directory entry as find-first and find-next return it. Each caller holds its own entry;
// the entry also carries the position of its listing, so a listing goes on where it stopped
// after another (deeper) listing has run.
struct dos_find_entry {
    uint8_t attributes;       // DOS_ATTR_* bits
    int32_t size;             // host size; 2 GiB or more reads as 0x7FFFFFFF
    char name[DOS_NAME_CHARS + 1];  // 8.3 name with its dot, upper case
    // 1 for an entry whose status the listing has not taken yet (dos_file_status_on_request):
    // its size reads 0 and its attributes are those its name and kind give, until
    // dos_find_take_status.
    uint8_t status_pending;
    // Listing position, owned by the layer.
    int32_t listing;
    int32_t position;
    int32_t record;
    uint8_t search_attributes;
};

// --- Drives and the current directory -----------------------------------------------------

// Current drive number.
int dos_get_drive();
// Make a mounted drive current; -1 when the drive is not mounted.
int dos_set_drive(int drive);
// Write the current directory of drive (0 = A) with its drive letter, such as "C:\\GAMES", into
// out (room for out_size bytes, terminator included). -1 when the drive is not mounted or the
// text would not fit.
int dos_get_current_directory(int drive, char* out, int out_size);
// Change the current directory of the drive the path names (or of the current drive); the current
// drive itself does not change. Fails when the path does not resolve to a directory, when that
// directory cannot be listed (no read or search permission, an I/O error), or when its DOS path,
// drive and backslashes included, would be longer than DIRECTORY_PATH_CHARS.
int dos_change_directory(const char* path);
// Make path absolute without touching the file system beyond reading the drive's current
// directory: the drive from a leading "X:" or the current one; a path not starting with a
// separator is taken relative to that drive's current directory; separators stay as typed;
// "." components are dropped, ".." removes the component before it, a trailing separator is
// dropped except at a root. Fails when the current directory cannot be read, ".." climbs above
// the root, or the result would be longer than max_chars. Case is kept.
int dos_make_absolute(const char* path, char* out, int max_chars);

// --- Directory listing ----------------------------------------------------------------------

// List the entries of the current directory (or of the directory part of pattern) that match
// pattern ("*.*" matches everything) and the search attributes: ordinary files always match;
// hidden, system and directory entries only when their bit is in search_attributes; volume
// labels never exist here. 0 with the first entry in *entry, -1 when nothing matches.
int dos_find_first(const char* pattern, uint8_t search_attributes, dos_find_entry* entry);
// The next entry of entry's listing; -1 when there is none.
int dos_find_next(dos_find_entry* entry);
// 1 when the last dos_find_first or dos_find_next on entry returned -1 because the directory
// could not be read (an I/O error, no descriptor left, the directory no longer reachable), not
// because nothing (more) matched; else 0.
int dos_find_failed(const dos_find_entry* entry);

// With on 1, a listing of a host directory gives an entry without asking the host for its
// status: it comes with status_pending 1, size 0 and the attributes its name and kind in the
// directory give (archive for a file, directory for a subdirectory; hidden for a host name that
// begins with a dot), and dos_find_take_status takes the status when the caller needs the size
// (or, for a subdirectory that cannot be entered, whether it is still there). A caller that
// looks only at some of the files, by name, so saves a host call for each of the others. With
// containers shown, a file's status decides whether it is listed as a directory, so every
// status is taken at once, as with on 0 (the default).
void dos_file_status_on_request(int on);
// Take the status of entry when it is pending: 0 with its size and attributes as the listing
// would have given them; -1 when the entry is gone or is no longer a regular file (for a file)
// or a directory (for a subdirectory), which the listing would have left out, or when the
// directory listed can no longer be reached (then dos_find_failed says so and dos_find_next
// gives -1). 0 at once when nothing is pending.
int dos_find_take_status(dos_find_entry* entry);

// --- Files ----------------------------------------------------------------------------------

// Open an existing regular file for binary reading; *handle receives a DOS handle.
int dos_open_read(const char* name, int* handle);
// Read up to count bytes; returns the number read (0 at the end), or -1 on failure.
int dos_read(int handle, void* buffer, int count);
// Seek from the start to offset, an unsigned 32-bit DOS position: an offset past the end is
// allowed and a read there gives 0 bytes. A file of 2 GiB or more is 0x7FFFFFFF bytes long here,
// as its size says: a read stops there, and one from there or beyond gives 0 bytes.
int dos_seek(int handle, uint32_t offset);
// Close a handle of either kind; for a text file this writes what is still buffered and
// returns -1 when that failed.
int dos_close(int handle);
// Create (or truncate) a text file for writing. A name that matches no entry is created as typed
// (case kept, longer than 8.3 allowed). Text written to it stores every "\n" as CR LF.
int dos_create_text(const char* name, int* handle);
// Write count bytes of text to a text file; -1 when the write failed (a full disk, for example).
// The text reaches the host within this call, so the failure is reported here, not later; on a
// handle switched to buffering it reaches the host when the buffer is written out (when full,
// at dos_flush, at dos_close), and the call that wrote out reports the failure.
int dos_write_text(int handle, const char* text, int count);
// Switch a text file to buffering (on = 1: later text collects in the handle's buffer of 32 KB)
// or back to writing through (on = 0). What waits is written out first; -1 when that failed.
int dos_buffer_text(int handle, int on);
// Take over the host descriptor of a text file made by dos_create_text, for a writer on another
// thread: what the handle still buffers is written out first, the handle is freed, and the
// caller writes (its own CR LF line ends) and closes the descriptor with host_close. The
// descriptor, or -1 when handle is no text file or the write-out failed (then it is closed).
int dos_take_text_descriptor(int handle);
// Write out what a text file's buffer holds; -1 when that failed (the bytes are lost) or the
// handle is not a text file. 0 at once when nothing waits.
int dos_flush(int handle);

// --- Attributes and deletion ----------------------------------------------------------------

// Attributes of a file or directory: directory; read-only when the owner may not write; hidden
// when the host name begins with a dot; archive on files.
int dos_get_attributes(const char* name, uint8_t* attributes);
// Set the read-only bit from attributes (clearing it gives the owner write permission); the other
// bits cannot be changed on the host and are ignored. -1 for a link, and for an entry that is no
// longer the file last opened under it.
int dos_set_attributes(const char* name, uint8_t attributes);
// Delete a file. As on DOS, a directory or a read-only file is not deleted (-1); nor is a link,
// nor an entry that is no longer the file last opened under it (it stays as it is). Other
// entries of its directory keep their names and aliases.
int dos_delete(const char* name);

// --- The layer's own interface (start-up and tests) ------------------------------------------

// Mount host_dir as drive (0 = A); its current directory becomes its root. -1 when host_dir is
// not a directory.
int dos_mount_drive(int drive, const char* host_dir);
// Remove a drive from the table.
int dos_unmount_drive(int drive);
// Forget every mount, name and handle, and start again as at process start: C: is "/", current,
// with the host's working directory as its current directory.
void dos_files_reset();

// --- Containers (archives and disk images seen as directories) ------------------------------

// With on 1, a file that holds a container of a kind this layer reads is listed as a directory
// (attribute DOS_ATTR_DIRECTORY, size 0) and may be entered; a file whose DOS name makes it a
// program (is_program_name gives 1) stays a file. With on 0 (the default), listings show
// containers as the files they are; a path that names one still enters it. Inside a container
// everything is read-only: attributes cannot be set and nothing is deleted or created.
void dos_show_containers(int on, int (*is_program_name)(const char* dos_name));
// Why the last failure inside a container happened, in plain words ("unsupported compression
// method 7", "encrypted member", "damaged or truncated archive"): set when entering a container
// or opening or reading a member fails; nullptr when there was none.
const char* dos_failure_reason();

// --- Where an entry comes from on the host (the results file) --------------------------------
#include <string>
#include <vector>

// The host side of an entry of the DOS view. host_path is the host file or directory the entry
// is, or, for an entry inside containers, the host file that holds the outermost container.
// inside is empty for a host entry; else it holds, outermost first, the path of each nested
// container within the one before it, then the entry's own path within the innermost, each in
// its container's own spelling with '/' between the member's directories. Names are bytes as
// the host or the container gives them.
struct dos_origin {
    std::string host_path;
    std::vector<std::string> inside;
};
// The origin of the file or directory that dos_path names (a drive root or a directory
// included), as the name tables know it now; 0, or -1 when the path names nothing.
int dos_entry_origin(const char* dos_path, dos_origin* out);
// Call listener for every entry that a listing passes over by rule (a symbolic link, a FIFO, a
// socket, a device), with its origin and what it is ("symbolic link", "FIFO", "socket",
// "character device", "block device", "other"); nullptr stops the calls.
void dos_set_skip_listener(void (*listener)(const dos_origin& origin, const char* kind));
// Forget the last failure reason (dos_failure_reason gives nullptr until the next failure).
void dos_clear_failure_reason();
