// The nodes of the DOS view's name tables: their making, their directory descriptors (the levels
// of a current directory kept open, the least recently used others closed beyond a limit), the
// start of the tables, and the trimming that lets unused tables go so that memory stays flat.
#include "platform/files/dos_files_tables.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/dos/dos_interrupts.h"

dos_files_state dos_files;

namespace {

// Directory descriptors kept open at once; the least recently used is closed beyond this, except
// that the levels of a current directory stay open whatever their number.
constexpr size_t OPEN_DIRECTORY_LIMIT = 48;

// The same, fewer in a process allowed few descriptors (a quarter of its limit, at least 8), so
// that its files, report and zoo file still open. Taken once: the limit is set at start.
size_t open_directory_limit()
{
    static size_t limit = 0;
    if (limit == 0) {
        struct rlimit descriptors;
        limit = OPEN_DIRECTORY_LIMIT;
        if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY &&
            descriptors.rlim_cur / 4 < OPEN_DIRECTORY_LIMIT)
            limit = descriptors.rlim_cur / 4 < 8 ? 8 : size_t(descriptors.rlim_cur / 4);
    }
    return limit;
}

void close_node_fds()
{
    for (int32_t index : dos_files.open_nodes) {
        dos_node& node = *dos_files.nodes[size_t(index)];
        if (node.fd >= 0)
            host_close(node.fd);
        node.fd = -1;
    }
    dos_files.open_nodes.clear();
}

// The node is a level of some drive's current directory. Such a descriptor is never closed to
// make room: the walk goes on listing and entering each level of its path through the descriptor
// it already holds, so a directory renamed or replaced meanwhile is still the one it lists
// (reopening it by name would find nothing, or another directory). At most DOS_PLACE_LEVELS per
// drive, and a walk stays within about 55.
int on_current_path(int32_t index)
{
    for (const dos_drive& drive : dos_files.drives)
        if (drive.mounted && drive.current_known)
            for (int level = drive.current.depth; level >= 0; level--)
                if (drive.current.nodes[level] == index)
                    return 1;
    return 0;
}

// Close the least recently used descriptor that is not on a current path; none when all are.
void evict_one_fd()
{
    size_t oldest = SIZE_MAX;
    for (size_t i = 0; i < dos_files.open_nodes.size(); i++) {
        int32_t index = dos_files.open_nodes[i];
        uint64_t used = dos_files.nodes[size_t(index)]->fd_used;
        if ((oldest == SIZE_MAX ||
             used < dos_files.nodes[size_t(dos_files.open_nodes[oldest])]->fd_used) &&
            !on_current_path(index))
            oldest = i;
    }
    if (oldest == SIZE_MAX)
        return;
    dos_node& node = *dos_files.nodes[size_t(dos_files.open_nodes[oldest])];
    // What the descriptor was, so that opening the directory again by name can tell whether that
    // is still the same directory.
    struct stat st;
    if (fstat(node.fd, &st) == 0) {
        node.identity_known = 1;
        node.device = uint64_t(st.st_dev);
        node.inode = uint64_t(st.st_ino);
    }
    host_close(node.fd);
    node.fd = -1;
    dos_files.open_nodes[oldest] = dos_files.open_nodes.back();
    dos_files.open_nodes.pop_back();
}

void tables_reset()
{
    close_node_fds();
    dos_files.nodes.clear();
    dos_files.free_nodes.clear();
    dos_files.live_nodes = 0;
    dos_files.trim_at = 0;
    dos_files.node_by_path.clear();
    dos_files.use_clock = 0;
    dos_files.source_nodes = 0;
    dos_files.failure_reason = nullptr;
    for (dos_drive& drive : dos_files.drives) {
        drive.mounted = 0;
        drive.current_known = 0;
        drive.current.depth = 0;
    }
    dos_mount_root(DOS_DRIVE_C, dos_make_node("/", "", -1, -1, 0, nullptr));
    dos_files.current_drive = DOS_DRIVE_C;
    char cwd[4096];
    dos_files.start_host_directory = host_working_directory(cwd, sizeof cwd) == 0 ? cwd : "";
    dos_files.start_directory_pending = 1;
    dos_files.initialised = 1;
}

}  // namespace

int32_t dos_make_node(const std::string& host_path, const std::string& host_name, int32_t parent,
                  int32_t parent_record, int follow_link, const char* dos_name)
{
    auto found = dos_files.node_by_path.find(host_path);
    if (found != dos_files.node_by_path.end()) {
        dos_node& node = *dos_files.nodes[size_t(found->second)];
        if (node.dos_name[0] == 0 && dos_name != nullptr)
            strcpy(node.dos_name, dos_name);
        return found->second;
    }
    auto node = std::make_unique<dos_node>();
    node->host_path = host_path;
    node->host_name = host_name;
    node->parent = parent;
    node->parent_record = parent_record;
    node->live_children = 0;
    node->follow_link = uint8_t(follow_link);
    node->dos_name[0] = 0;
    if (dos_name != nullptr)
        strcpy(node->dos_name, dos_name);
    node->fd = -1;
    node->fd_searchable = 0;
    node->identity_known = 0;
    node->fd_used = ++dos_files.use_clock;
    node->loaded = 0;
    node->order_version = 0;
    node->upper_host_built = 0;
    int32_t index;
    if (!dos_files.free_nodes.empty()) {
        index = dos_files.free_nodes.back();
        dos_files.free_nodes.pop_back();
        dos_files.nodes[size_t(index)] = std::move(node);
    } else {
        index = int32_t(dos_files.nodes.size());
        dos_files.nodes.push_back(std::move(node));
    }
    dos_files.live_nodes++;
    if (parent >= 0)
        dos_files.nodes[size_t(parent)]->live_children++;
    dos_files.node_by_path.emplace(host_path, index);
    return index;
}

void dos_tables_reset()
{
    tables_reset();
}

void dos_files_enter()
{
    dos_service_entry(0);
    if (!dos_files.initialised)
        tables_reset();
}

void dos_mount_root(int drive, int32_t root)
{
    dos_drive& entry = dos_files.drives[drive];
    entry.mounted = 1;
    entry.current_known = 1;
    entry.current.drive = drive;
    entry.current.depth = 0;
    entry.current.nodes[0] = root;
}

int32_t dos_root_node(const std::string& host_path)
{
    return dos_make_node(host_path, "", -1, -1, 0, nullptr);
}

// Trimming. A run keeps the table of every directory it has seen, so that names hold; over a
// large tree that would grow without bound. A table may go when the directory is no longer in
// use (not on any drive's current path, not being listed, no node below it kept), and when
// reading it again would give every entry the same name: nothing was deleted or created in it
// through this layer and it was named in one pass. The node goes with it; a later visit reads the
// directory again.
namespace {

// Small enough that a run over 100,000 entries peaks at the memory of one over 1,000 (a walk
// keeps only its current path and its listings in use, far fewer).
constexpr int32_t NODE_BUDGET = 64;
constexpr int32_t NODE_TARGET = 48;

int may_forget(const dos_node& node)
{
    if (node.parent < 0 || node.live_children > 0)
        return 0;
    if (node.order_version > 1)
        return 0;
    for (const dos_record& record : node.records)
        if (!record.present)
            return 0;
    return 1;
}

void forget_node(int32_t index)
{
    dos_node& node = *dos_files.nodes[size_t(index)];
    if (node.fd >= 0) {
        host_close(node.fd);
        for (size_t i = 0; i < dos_files.open_nodes.size(); i++) {
            if (dos_files.open_nodes[i] == index) {
                dos_files.open_nodes[i] = dos_files.open_nodes.back();
                dos_files.open_nodes.pop_back();
                break;
            }
        }
    }
    dos_node& parent = *dos_files.nodes[size_t(node.parent)];
    parent.live_children--;
    if (node.parent_record >= 0 && size_t(node.parent_record) < parent.records.size() &&
        parent.records[size_t(node.parent_record)].node == index)
        parent.records[size_t(node.parent_record)].node = -1;
    dos_files.node_by_path.erase(node.host_path);
    if (node.source != nullptr)
        dos_files.source_nodes--;
    dos_files.nodes[size_t(index)].reset();
    dos_files.free_nodes.push_back(index);
    dos_files.live_nodes--;
}

// The nodes in use: the levels of every drive's current directory and the listings in progress.
std::vector<uint8_t> pinned_nodes()
{
    std::vector<uint8_t> pinned(dos_files.nodes.size(), 0);
    for (const dos_drive& drive : dos_files.drives)
        if (drive.mounted && drive.current_known)
            for (int level = 0; level <= drive.current.depth; level++)
                pinned[size_t(drive.current.nodes[level])] = 1;
    int32_t listed[256];
    int listed_count = dos_listed_nodes(listed, 256);
    for (int i = 0; i < listed_count; i++)
        if (listed[i] >= 0 && size_t(listed[i]) < pinned.size())
            pinned[size_t(listed[i])] = 1;
    return pinned;
}

// A container's catalogue, its directories and any data decoded to enter it are held only while
// the walk is inside it: its nodes go as soon as none is in use, deepest first.
void forget_unused_sources()
{
    std::vector<uint8_t> pinned = pinned_nodes();
    for (int forgot = 1; forgot;) {
        forgot = 0;
        for (size_t i = 0; i < dos_files.nodes.size(); i++) {
            const dos_node* node = dos_files.nodes[i].get();
            if (node != nullptr && node->source != nullptr && !pinned[i] &&
                node->live_children == 0) {
                forget_node(int32_t(i));
                forgot = 1;
            }
        }
    }
}

void trim_nodes()
{
    std::vector<uint8_t> pinned = pinned_nodes();
    for (;;) {
        std::vector<int32_t> candidates;
        for (size_t i = 0; i < dos_files.nodes.size(); i++) {
            const dos_node* node = dos_files.nodes[i].get();
            if (node != nullptr && !pinned[i] && may_forget(*node))
                candidates.push_back(int32_t(i));
        }
        if (candidates.empty())
            return;
        std::sort(candidates.begin(), candidates.end(), [](int32_t a, int32_t b) {
            return dos_files.nodes[size_t(a)]->fd_used < dos_files.nodes[size_t(b)]->fd_used;
        });
        for (int32_t index : candidates) {
            if (dos_files.live_nodes <= NODE_TARGET)
                return;
            forget_node(index);
        }
    }
}

}  // namespace

void dos_nodes_trim()
{
    if (dos_files.source_nodes > 0)
        forget_unused_sources();
    if (dos_files.live_nodes <= std::max(NODE_BUDGET, dos_files.trim_at))
        return;
    trim_nodes();
    // When little could go, wait for a good number of new nodes before trying again, so that
    // trimming stays a small share of the work whatever the tree.
    dos_files.trim_at = dos_files.live_nodes + (NODE_BUDGET - NODE_TARGET);
}

int dos_node_fd(int32_t index)
{
    dos_node& node = *dos_files.nodes[size_t(index)];
    if (node.source != nullptr)
        return -1;  // a directory of a container has no descriptor
    if (node.fd >= 0) {
        node.fd_used = ++dos_files.use_clock;
        return node.fd;
    }
    int fd, readable = 0;
    if (node.parent >= 0) {
        int parent_fd = dos_node_fd(node.parent);
        if (parent_fd < 0)
            return -1;
        fd = host_open_directory(parent_fd, node.host_name.c_str(), node.follow_link, &readable);
    } else {
        fd = host_open_root(node.host_path.c_str(), &readable);
    }
    if (fd < 0)
        return -1;
    if (node.identity_known) {
        // Opened again by name after its descriptor was closed: the name must still lead to the
        // directory whose table this is. A directory renamed away, or replaced by another one of
        // that name, fails like a missing one rather than mixing two directories in one table.
        struct stat st;
        if (fstat(fd, &st) != 0 || uint64_t(st.st_dev) != node.device ||
            uint64_t(st.st_ino) != node.inode) {
            host_close(fd);
            return -1;
        }
    }
    node.fd_readable = uint8_t(readable);
    node.fd_listed = 0;
    node.fd_searchable = 0;
    if (dos_files.open_nodes.size() >= open_directory_limit())
        evict_one_fd();
    node.fd = fd;
    node.fd_used = ++dos_files.use_clock;
    dos_files.open_nodes.push_back(index);
    return fd;
}

int dos_node_check_listable(int32_t index)
{
    if (dos_files.nodes[size_t(index)]->source != nullptr)
        return 0;  // listed when it was entered
    int fd = dos_node_fd(index);
    dos_node& node = *dos_files.nodes[size_t(index)];
    if (fd < 0 || !node.fd_readable)
        return -1;
    // Once per descriptor: the walk comes back to a directory it has entered through the same
    // one (its listing is already read), and a file that cannot be reached inside it since then
    // fails its own open.
    if (node.fd_searchable)
        return 0;
    if (host_check_searchable(fd) != 0)
        return -1;
    node.fd_searchable = 1;
    return 0;
}
