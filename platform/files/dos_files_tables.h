// Inside the DOS file services: the name table of every directory seen in this run, the drive
// table, and the resolution of DOS paths onto them. Only the DOS file services themselves
// (platform/files/dos_files*.cpp) and the read-ahead (platform/files/readahead/) include this.
//
// A directory is a node, known by its host path. Its table holds one record per host entry ever
// seen there in this run, with the DOS name given to it; records are never removed (a deleted
// entry is only marked absent), so a name once given holds for the whole run. `order` lists the
// records in byte order of their host names; each listing walks it by position.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files/dos_files.h"
#include "platform/files/listing_source.h"
#include "platform/host/host_posix.h"
#include "platform/limits.h"

// Hash maps keyed by text that are searched with a string_view, with no string made per look-up.
struct dos_text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept
    {
        return std::hash<std::string_view>{}(text);
    }
};
using dos_text_map = std::unordered_map<std::string, int32_t, dos_text_hash, std::equal_to<>>;

struct dos_record {
    std::string host_name;
    char dos_name[DOS_NAME_CHARS + 1];
    host_kind kind;
    uint8_t present;      // 0 once the entry is gone from the host directory
    int32_t node;         // the directory node of this entry, -1 until one is made
    // The file last opened for reading under this entry: a later attribute change or deletion
    // of the entry acts only on that same file.
    host_file_id opened;
    uint8_t opened_known;  // 1 once a file has been opened so
    // Whether this file holds a container (dos_show_containers): 0 not looked at yet, 1 no,
    // 2 yes. Set by the listing when containers are shown, and by entering the file.
    uint8_t container;
};

// Which name of its records a node's index finds them by.
enum dos_index_key : uint8_t {
    DOS_KEY_HOST,        // the exact host name
    DOS_KEY_DOS,         // the DOS name or alias
    DOS_KEY_UPPER_HOST,  // the host name upper-cased
};

// An open-addressing index of a node's records by one of their names. The names stay in the
// records themselves, so an entry costs one slot and nothing is allocated per name.
struct dos_name_index {
    std::vector<int32_t> slots;  // record indices, -1 for empty; the size is a power of two
    size_t used = 0;
};

struct dos_node {
    std::string host_path;    // key of the node
    std::string host_name;    // name in the parent node (empty for a node opened by path)
    int32_t parent;           // node the descriptor is opened from, -1: opened by host path
    int32_t parent_record;    // this node's record in the parent's table, -1 for a root
    int32_t live_children;    // nodes whose parent is this one
    uint8_t follow_link;      // the entry in the parent is a symbolic link (typed paths only)
    char dos_name[DOS_NAME_CHARS + 1];  // name in the parent as DOS sees it
    int fd;                   // open descriptor or -1 (a few are kept open, least recent closed)
    uint8_t fd_readable;      // fd may be listed (else it serves look-ups only)
    uint8_t fd_listed;        // fd has been read, so a new listing must rewind it
    uint8_t fd_searchable;    // a look-up inside fd has succeeded (dos_node_check_listable)
    uint64_t fd_used;         // when the descriptor was last used
    uint8_t identity_known;   // device and inode were taken when a descriptor was closed
    uint64_t device;          // of the directory, for opening it again by name
    uint64_t inode;
    uint8_t loaded;           // the table has been read from the host once
    std::vector<dos_record> records;
    std::vector<int32_t> order;        // record indices in byte order of host names
    uint32_t order_version;            // changes whenever order gains records
    dos_name_index by_host;        // exact host name
    dos_name_index by_dos;         // DOS name or alias
    dos_name_index by_upper_host;  // host name upper-cased: the first in byte order
    uint8_t upper_host_built;      // by_upper_host is made at its first look-up, then kept
    dos_text_map alias_next;     // next alias number to try per stem
    // Where the entries come from when this is not a host directory: a container or a
    // directory inside one (listing_source.h). Such a node has no descriptor; nullptr for a
    // host directory.
    std::shared_ptr<dos_listing_source> source;
};

// A directory as a chain of nodes from a drive's root: nodes[0] is the root, nodes[depth] the
// directory itself. DOS paths are at most 127 characters, so at most 63 levels below a root.
constexpr int DOS_PLACE_LEVELS = 64;
struct dos_place {
    int drive;
    int depth;
    int32_t nodes[DOS_PLACE_LEVELS];
};

struct dos_drive {
    int mounted;
    int current_known;        // 0: the current directory could not be resolved
    dos_place current;
};

struct dos_files_state {
    int initialised;
    int current_drive;
    dos_drive drives[DOS_DRIVES];
    std::vector<std::unique_ptr<dos_node>> nodes;   // nullptr: a freed slot, in free_nodes
    std::vector<int32_t> free_nodes;
    int32_t live_nodes;
    int32_t trim_at;                   // trim when live_nodes passes this
    std::unordered_map<std::string, int32_t> node_by_path;
    std::vector<int32_t> open_nodes;   // nodes whose descriptor is open
    uint64_t use_clock;
    std::string start_host_directory;  // host working directory, resolved on first need
    int start_directory_pending;
    // Containers listed as directories (dos_show_containers), and the rule that keeps a file
    // whose DOS name makes it a program a file.
    int containers_shown;
    int (*is_program_name)(const char* dos_name);
    int file_status_on_request;        // dos_file_status_on_request
    int32_t source_nodes;              // live nodes with a source
    const char* failure_reason;        // dos_failure_reason
};
extern dos_files_state dos_files;

// Every public service starts with this: Ctrl-C check, then lazy start-up.
void dos_files_enter();
// Forget every node and drive and start again as at process start.
void dos_tables_reset();

// Drive mounted with its current directory at the root node root.
void dos_mount_root(int drive, int32_t root);
// The node of a drive root at host_path (made when first needed).
int32_t dos_root_node(const std::string& host_path);
// The node of the directory at host_path: the one known already, else a new one below parent
// (-1 for a root) made from parent's record parent_record, named dos_name (nullptr: none yet).
int32_t dos_make_node(const std::string& host_path, const std::string& host_name, int32_t parent,
                      int32_t parent_record, int follow_link, const char* dos_name);
// The host path of the entry name in the directory at parent.
inline std::string dos_child_path(const std::string& parent, const std::string& name)
{
    return parent == "/" ? "/" + name : parent + "/" + name;
}
// Let go of the tables of directories that are no longer in use once there are many (see the
// .cpp for which ones may go). Called when a current directory changes.
void dos_nodes_trim();
// The nodes of the listings in progress, so that trimming keeps them (dos_files.cpp): up to max
// into out; the count.
int dos_listed_nodes(int32_t* out, int max);

// The node's open directory descriptor (opened on demand), or -1. The descriptors of the levels
// of each drive's current directory stay open; one opened again by name after it was closed must
// be the same directory (device and inode) as before, or the call fails.
int dos_node_fd(int32_t node);
// 0 when the node's directory may be listed (read and search permission), else -1.
int dos_node_check_listable(int32_t node);
// Read (or read again) the node's host directory into its table. -1 when it cannot be read.
int dos_node_refresh(int32_t node);
// The record that text names in node: exact host name, then DOS name or alias in any case, then
// host name in any case; a present record only. When nothing matches, the directory is read
// again once and searched again. -1 when nothing matches.
int32_t dos_node_lookup(int32_t node, const char* text, int length);
// The node of a directory record of node (made when first needed).
int32_t dos_node_child(int32_t node, int32_t record);
// The same for a record that leads into a listing source: a directory inside a container, or a
// file that holds a container (entered here). -1 when it cannot be entered, with the reason kept.
int32_t dos_source_child(int32_t node, int32_t record);
// 1 when the file record of node holds a container that may be entered, else 0 (looked at
// once per record).
// known_size is the file's size when the caller has its status already, else -1.
int dos_record_is_container(int32_t node, int32_t record, int64_t known_size = -1);
// With containers shown, the status of the file record of a host directory node (dir_fd) whose
// name is no program's and whose container look is still to be made, taken by opening the file,
// and that look made on the descriptor: 0 with *status, so that the file is opened once and its
// status not asked again; -1 when none of that applies or the file cannot be opened as a regular
// file (the caller asks the host for the status).
int dos_record_status_with_look(int32_t node, int32_t record, int dir_fd, host_status* status);
// Add (or bring back) an entry that this layer itself created; the record index, or -1.
int32_t dos_node_add_created(int32_t node, const char* host_name, host_kind kind);

// Validate path text: not empty, at most PATH_TEXT_CHARS, no control bytes, ':' only after a
// leading drive letter, and no wildcards unless allowed. The length, or -1.
int dos_check_path(const char* path, int allow_wildcards);
// Resolve a whole path (already checked) to a directory place. -1 when any part is missing,
// not a directory, ".." climbs above the root or the drive is not mounted.
int dos_resolve_directory(const char* path, int length, dos_place* place);
// Resolve the directory part of path and leave its last component (the name) in name_start,
// name_length. A path whose last component is empty, "." or ".." fails.
int dos_resolve_parent(const char* path, int length, dos_place* place, int* name_start,
                       int* name_length);
// The DOS path of a place ("C:\\GAMES"); -1 when it would not fit out_size bytes.
int dos_place_text(const dos_place* place, char* out, int out_size);
// The current place of drive, resolving the start-up directory of C: on first need.
int dos_drive_current(int drive, dos_place* place);
