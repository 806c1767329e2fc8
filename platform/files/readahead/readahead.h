// Read-ahead of program files inside the DOS file services. Only platform/files/dos_files*.cpp
// call these, but for dos_readahead_set_policy, which the run driver calls once before the walk;
// nothing else above the platform sees them, and the program keeps its one thread of control.
// The parts: records.h (the shared records), program.cpp (the program's side), choice.cpp (what a
// worker does next), worker.cpp (the workers' loop and jobs), start_stop.cpp (start and stop).
//
// When a directory is listed, worker threads open the files of that listing that are likely to
// be scanned next (regular files that the policy handed over calls candidates, by their DOS
// name and size, in listing order, the deepest listing first) and read them into a window of
// buffers allocated once: of each file its first 4 KB and the 8 KB from where the policy says
// its entry is, a file of up to 12 KB whole. The window has
// six buffers per worker, and a pool of twelve per listing ahead (below) for the files read with
// those listings; a worker per core beside the program's own, at most eight, of which only six
// work while reads are fast. On a host of two usable cores the one worker is lean: it lists
// nothing ahead; it reads the candidates of the deepest listing from a little ahead back towards
// the walk, and takes the statuses of its entries from the walk's place up to the next
// subdirectory, the furthest first; the program reads at once any file or status not taken yet,
// so the two share the work and meet in between. On one core there is none. While reads are
// slow (a cold cache) one
// worker also warms the host's caches for the program's own listing and status calls. The
// program's own open takes such a file only when the file's status now (device,
// inode, size, modification and change times) equals what the worker saw; a read inside what was
// read ahead is served from the buffer, any other read reads the file. A file that changed, a
// worker's failure or a file not read ahead yet makes the program's call do the real I/O, with
// the critical-error path, so what the program sees never depends on the workers.
//
// Idle workers watch for new work for a tenth of a millisecond, then block; after a short while
// with nothing to do (the walk is over, or waits for the user) they end, and the next listing
// starts them again. The program waits for a file or listing a worker is making right now. They start with the
// first listing of a process (never in one that has listed nothing), and stop, joined, through
// atexit. A child forked while they run has none and starts none: it
// reads every file itself, from an empty window. Built with
// VEXHOUND_READAHEAD=0, every call here does nothing and nothing is ever taken. Until a policy
// is handed over nothing is a candidate, so no file is read ahead (directories still are).
//
// A directory of a container (an archive, a disk image) is listed from the container's catalogue;
// its candidates are members, by their DOS name and their size in the catalogue, and the workers
// decode the same ranges of them, each with a decoder of its own, through the host's direct
// reads. A member whose decoding fails on a worker is not held. A container reading each member
// from its start (a solid archive) is read in order by one worker at a time. A level holds no
// reference to its container, so the container goes when the DOS layer forgets its directory; a
// worker holds one while it decodes, and leaves it for the program's thread to let go. The
// program's open of such a member takes what was decoded, and reads inside it are served from
// the buffer while the member's own reader has not failed; any other read goes to that reader.
//
// With containers shown (dos_show_containers), the workers also look at the files of the
// deepest listing whose DOS names are no programs' for a container, from the program's place on
// (the lean worker as it takes their statuses): they open each file directly, recognise what it
// holds through direct reads (container_recognise_host_direct) and keep the verdict with the
// status of the file they read. The program's listing takes a verdict only while the file's
// status now (device, inode, size, modification and change times) equals that one, and then
// lists the entry with that status and looks at the file no more; a file changed since, a look
// that failed or one not made yet makes the program ask the host and look itself.
//
// The workers also list, ahead of the walk, the directories it will enter next, in its order
// (the subdirectories of the deepest listing, and below them what those listings show): each
// entry's name, kind, size and mode, and the directory's own device, inode and modification and
// change times. The program's listing of such a directory
// takes that snapshot instead of asking the host again, but only while the directory's status
// now equals what the worker saw and this layer has created, deleted or changed nothing since
// the worker began; else it lists the directory as now. A few listings are held at most.
#pragma once
#include <cstdint>

#include "platform/host/host_posix.h"

// What the walk scans and where the program's reader will read, as the engine decides it: the
// platform knows neither, so the run driver hands them over before the walk. Each function is
// pure (it reads no file) and may be called from any thread.
struct readahead_policy {
    // 1 when the walk scans a file of this DOS name (8.3, upper case) once its size is right,
    // with *exe 1 when it is scanned as an EXE program (its header gives the entry) and 0 as a
    // COM program; else 0.
    int (*candidate_name)(const char* dos_name, int* exe);
    // 1 when the walk scans a file of this many bytes (whose name is right), else 0.
    int (*candidate_size)(int64_t size);
    // Where the reader of an EXE (exe 1) or COM program of file_size bytes reads its entry
    // region, from the first head_bytes bytes of the file: 0 with the file offset in *offset
    // (which may lie outside the file), or -1 when it reads none (not an EXE header, or a head
    // too short to tell).
    int (*entry_offset)(const uint8_t* head, int head_bytes, int exe, int32_t file_size,
                        int32_t* offset);
};
// Hands over the policy (kept, not copied: it must stay for the process). Call before the first
// listing; until then nothing is a candidate, and no file is read ahead.
void dos_readahead_set_policy(const readahead_policy* policy);

// The listing of a directory node (dos_files_tables.h) has just been read: let the workers read
// ahead its candidates. dir_fd is the node's open descriptor (the workers use a copy of it); a
// directory of a container (a node with a source) has none, and passes -1.
void dos_readahead_listed(int32_t node, int dir_fd);
// The walk's listing has just given the status of record of node, a host file, as the program
// took it (a status without a device and inode stands for none). A buffer taken for that entry
// next is served only when the status the worker took of the file it read agrees with this one;
// the name is not looked up again.
void dos_readahead_note_listed(int32_t node, int32_t record, const host_status& status);
// The program opens record of node: a window slot (0 or more) whose descriptor goes to *fd when
// the file was read ahead and is the file the listing gave (see dos_readahead_note_listed; with
// no such status, the file as it is now), else -1 (and the caller opens the file).
int dos_readahead_take(int32_t node, int32_t record, int dir_fd, int* fd);
// The program opens record of node, a directory of a container: a window slot (0 or more)
// holding what the workers decoded of that member, or -1 (and every read goes to the member's
// own reader).
int dos_readahead_take_member(int32_t node, int32_t record);
// Bytes of a taken slot at position: the number copied into buffer (0 at the end of the file),
// or -1 when that range was not read ahead (the caller reads the slot's descriptor).
int dos_readahead_serve(int slot, uint32_t position, void* buffer, int count);
// The program closes a taken slot; its descriptor is closed (by a worker, off the program's
// path).
void dos_readahead_release(int slot);
// The program lists node, whose open descriptor is dir_fd: when the workers hold a listing of it
// that is still valid, visit is called for each of its entries as host_list_directory calls it
// (it returns the entry's record index, or -1 for none) and 0 is returned; else -1 (and the
// caller lists the directory itself).
using dos_readahead_visitor = int32_t (*)(void* context, const char* name, host_kind kind);
int dos_readahead_use_listing(int32_t node, int dir_fd, dos_readahead_visitor visit,
                              void* context);
// The status of record of node as the listing taken from the workers saw it: 0, or -1 when there
// is none (the caller asks the host).
int dos_readahead_entry_status(int32_t node, int32_t record, host_status* status);
// Whether record of node (a file of a host directory) holds a container, as a worker's look at
// it found: 1 or 0 when the status dos_readahead_entry_status gave for it just before came from
// that look (the file's status then was the one the worker saw) and its size is size; else -1
// (the caller looks itself).
int dos_readahead_container_verdict(int32_t node, int32_t record, int64_t size);
// Whether record of node (a file of a directory of a container) holds a container, as a worker's
// look at the member found: 1 or 0, or -1 when no worker has looked (the caller looks itself).
int dos_readahead_member_verdict(int32_t node, int32_t record);
// This layer has created, deleted or changed an entry: no listing begun before is used.
void dos_readahead_changed();
// Forget every listing and buffer (dos_files_reset).
void dos_readahead_reset();

// Tests: 1 when this build reads ahead.
int dos_readahead_enabled();
// Tests: read ahead even on a host of one usable core (one worker), where it is otherwise off;
// the workers are not lean (they list ahead, as on a larger host), also on two cores. Call
// before the first listing.
void dos_readahead_allow_few_cores();
// Tests: the lean worker, as on a host of two usable cores, on any host (one worker when called
// before the first listing of the process; workers already started become lean).
void dos_readahead_use_lean_worker();
// Tests: with on 1, the workers watch every directory whose files they look at for containers,
// however few the workers and the files; with 0, as the host's cores and the listing decide.
void dos_readahead_watch_always(int on);
// Tests: the times a worker has come back from sleeping, in this process.
long dos_readahead_wake_count();
// Tests: while hold is 1, a worker that has read a candidate waits before handing it over (the
// program's open of that file then finds it being read); 0 lets them go on.
void dos_readahead_hold_fetches(int hold);
// Tests: the candidates of the listings the walk is in that a worker is reading now.
int dos_readahead_fetching();
// Tests: wait until the workers have nothing left that they could do now and are all asleep; the
// number of files held read ahead in the window.
int dos_readahead_settle();
