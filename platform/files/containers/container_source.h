// Containers as listing sources: a host file (or a member) that holds an archive or a disk image
// becomes a directory of the DOS view. The kind is told by content, never by name. A container
// is listed once, when it is entered; its catalogue and the index of its directories live as
// long as a directory of it is in use, and go with the last one.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/files/listing_source.h"

// 1 when the open host file fd, size bytes long, holds a container of a kind this build reads.
int container_recognise_host(int fd, uint64_t size);
// The same look for the read-ahead's worker threads: the file is read through the host's direct
// reads (no call counted, no critical-error path, no injected failure), and every kind's look is
// one that keeps no state between calls. 1 or 0, or -1 when a read failed or came short of size
// (the file changed) or memory ran out: no verdict, and the program looks itself.
int container_recognise_host_direct(int fd, uint64_t size);
// The root directory of the container in the host file fd (which the source takes over and
// closes), as a listing source; nullptr when it cannot be listed, with the reason in *reason.
// identity, when given, is the file's status as it was opened: a container inside it that a
// worker decoded ahead from a file of that very status is then taken over rather than decoded
// again (container_predecode_host_direct).
std::shared_ptr<dos_listing_source> container_open_host(int fd, uint64_t size,
                                                        const char** reason,
                                                        const host_status* identity = nullptr);
// 1 when the file entry name of source (a directory of a container) holds a container itself,
// as far as its first bytes tell; reads only the start of the member.
int container_recognise_member(dos_listing_source* source, const char* name);

// For the read-ahead: its worker threads decode the members a listing of a container directory
// shows (readahead.h). A container is immutable once listed, so they share it with the program.
struct container_state;
// The program's thread: the container of source (a directory of a container), the catalogue
// index and size of its file entry name, and whether the kind reads a member only from the
// container's start (a solid archive: then one worker reads them, in order). 0, or -1 when name
// is no member file of source.
int container_member_of(dos_listing_source* source, const char* name,
                        std::shared_ptr<container_state>* container, int32_t* member,
                        uint64_t* size, int* in_order);
// A worker thread: a reader of member of container, with the same bytes and failures as the
// program's own, through the host's direct reads (no call counted, no critical-error path, no
// injected failure). The caller keeps container alive beyond the reader, so that the container
// is never freed on a worker.
std::unique_ptr<dos_source_file> container_open_member_direct(
    std::shared_ptr<container_state> container, int32_t member);
// A worker thread: container_recognise_member's look at member of container (a file member),
// through the same direct reads: 1 or 0, or -1 when a read failed or memory ran out (no
// verdict: the program looks itself). The caller keeps container alive beyond the call.
int container_recognise_member_direct(const std::shared_ptr<container_state>& container,
                                      int32_t member);

// A worker thread, once container_recognise_host_direct has found a container in the host file
// fd (status file), which the caller keeps and closes: the containers inside it that the walk
// will enter are decoded and listed ahead, through the host's direct reads, when it holds few
// files (a zipped disk image, an archive inside an archive). Those within the limits are kept,
// a few at a time, for container_open_host's take-over; a failure keeps nothing, and the
// program then meets it itself.
void container_predecode_host_direct(int fd, const host_status& file);
// Forget every container decoded ahead (the read-ahead's reset).
void container_forget_predecoded();
