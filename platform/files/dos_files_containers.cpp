// Containers in the DOS view: whether a file of a listing holds an archive or disk image that
// may be entered (looked at once per record, by a read-ahead worker where one did), and the node
// of its root, whose listing source is the container.
#include <cstring>

#include "platform/files/containers/container_source.h"
#include "platform/files/dos_files_tables.h"
#include "platform/files/readahead/readahead.h"


// The directory of a source that record of node leads to: a directory inside a container, a
// container inside one, or a host file that holds a container. -1 when it cannot be entered.
int32_t dos_source_child(int32_t index, int32_t record_index)
{
    dos_node& node = *dos_files.nodes[size_t(index)];
    const dos_record& record = node.records[size_t(record_index)];
    std::string path = dos_child_path(node.host_path, record.host_name);
    auto known = dos_files.node_by_path.find(path);
    if (known != dos_files.node_by_path.end() &&
        dos_files.nodes[size_t(known->second)]->source != nullptr) {
        node.records[size_t(record_index)].node = known->second;
        return known->second;
    }
    if (record.kind == HOST_KIND_FILE && !dos_record_is_container(index, record_index))
        return -1;
    std::shared_ptr<dos_listing_source> source;
    if (node.source != nullptr) {
        source = node.source->enter(record.host_name.c_str());
        if (source == nullptr) {
            dos_files.failure_reason = node.source->failure();
            return -1;
        }
    } else {
        int dir_fd = dos_node_fd(index);
        host_status status;
        if (dir_fd < 0 || host_status_at(dir_fd, record.host_name.c_str(), 0, &status) != 0)
            return -1;
        host_file_id opened;
        int fd = host_open_read(dir_fd, record.host_name.c_str(), &opened);
        if (fd < 0)
            return -1;
        const char* reason = nullptr;
        // The status stands for the file opened when both name the same file.
        int same = opened.device == status.id.device && opened.inode == status.id.inode;
        source = container_open_host(fd, uint64_t(status.size), &reason, same ? &status : nullptr);
        if (source == nullptr) {
            dos_files.failure_reason = reason;
            return -1;
        }
    }
    std::string name = record.host_name;
    char dos_name[DOS_NAME_CHARS + 1];
    strcpy(dos_name, record.dos_name);
    int32_t child = dos_make_node(path, name, index, record_index, 0, dos_name);
    dos_node& made = *dos_files.nodes[size_t(child)];
    if (made.source == nullptr)
        dos_files.source_nodes++;
    made.source = std::move(source);
    dos_files.nodes[size_t(index)]->records[size_t(record_index)].node = child;
    return child;
}

int dos_record_status_with_look(int32_t index, int32_t record_index, int dir_fd,
                                host_status* status)
{
    dos_node& node = *dos_files.nodes[size_t(index)];
    dos_record& record = node.records[size_t(record_index)];
    if (!dos_files.containers_shown || node.source != nullptr ||
        record.kind != HOST_KIND_FILE || record.container != 0 ||
        (dos_files.is_program_name != nullptr && dos_files.is_program_name(record.dos_name)))
        return -1;
    int fd = host_open_read_status(dir_fd, record.host_name.c_str(), status);
    if (fd < 0)
        return -1;
    record.container =
        status->size > 0 && container_recognise_host(fd, uint64_t(status->size)) ? 2 : 1;
    host_close(fd);
    return 0;
}

int dos_record_is_container(int32_t index, int32_t record_index, int64_t known_size)
{
    dos_node& node = *dos_files.nodes[size_t(index)];
    dos_record& record = node.records[size_t(record_index)];
    if (record.kind != HOST_KIND_FILE)
        return 0;
    if (record.container == 0) {
        record.container = 1;
        if (dos_files.is_program_name != nullptr && dos_files.is_program_name(record.dos_name))
            return 0;  // a program stays a program, whatever else it holds
        if (node.source != nullptr) {
            // A worker's look at the member stands: the container does not change.
            int held = dos_readahead_member_verdict(index, record_index);
            if (held < 0)
                held = container_recognise_member(node.source.get(), record.host_name.c_str());
            if (held)
                record.container = 2;
        } else if (int held = dos_readahead_container_verdict(index, record_index, known_size);
                   held >= 0) {
            // A worker looked at this file, as its status given just now was then.
            if (held)
                record.container = 2;
        } else {
            int dir_fd = dos_node_fd(index);
            host_status status;
            status.size = known_size;
            if (known_size < 0 && dir_fd >= 0 &&
                (host_status_at(dir_fd, record.host_name.c_str(), 0, &status) != 0 ||
                 status.kind != HOST_KIND_FILE))
                status.size = -1;
            if (dir_fd >= 0 && status.size > 0) {
                int fd = host_open_read(dir_fd, record.host_name.c_str(), nullptr);
                if (fd >= 0) {
                    if (container_recognise_host(fd, uint64_t(status.size)))
                        record.container = 2;
                    host_close(fd);
                }
            }
        }
    }
    return record.container == 2;
}

void dos_show_containers(int on, int (*is_program_name)(const char* dos_name))
{
    dos_files.containers_shown = on;
    dos_files.is_program_name = is_program_name;
}

const char* dos_failure_reason()
{
    return dos_files.failure_reason;
}
