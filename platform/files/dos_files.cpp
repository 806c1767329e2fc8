// Drives, current directories and directory listings of the DOS view (dos_files.h). The current
// directory of each drive is a chain of directory nodes held here; the host's own working
// directory is read once at start and never changed.
#include "platform/files/dos_files.h"

#include <algorithm>
#include <cstring>

#include "platform/files/dos_files_tables.h"
#include "platform/files/dos_names.h"
#include "platform/files/readahead/readahead.h"

void dos_handles_reset();
void dos_note_skipped(int32_t node, int32_t record);  // dos_files_origin.cpp

namespace {

// Listings in progress at once. The walk holds one per directory level (at most about 55 below a
// 110-character limit); beyond this the least recently used listing is dropped.
constexpr int LISTING_SLOTS = 128;

struct listing_slot {
    int32_t node;
    uint32_t generation;
    uint32_t version;      // the node's order_version when position was last valid
    int32_t last_record;   // record returned last, to find the place again when order grew
    char form[11];
    uint64_t used;
    uint8_t active;
};

listing_slot slots[LISTING_SLOTS];

// The listing id of an entry whose listing failed (dos_find_failed).
constexpr int32_t LISTING_FAILED = -2;
uint32_t slot_generation;
uint64_t slot_clock;

int is_separator(char c)
{
    return c == '\\' || c == '/';
}

int32_t listing_id(int slot)
{
    return int32_t(((slots[slot].generation & 0x7FFFFFu) << 8) | uint32_t(slot));
}

// The slot of a listing id, or -1 when that listing is over or was dropped.
int slot_of(int32_t id)
{
    if (id < 0)
        return -1;
    int slot = id & 0xFF;
    if (slot >= LISTING_SLOTS || !slots[slot].active || listing_id(slot) != id)
        return -1;
    return slot;
}

int allocate_slot()
{
    int chosen = 0;
    for (int i = 0; i < LISTING_SLOTS; i++) {
        if (!slots[i].active) {
            chosen = i;
            break;
        }
        if (slots[i].used < slots[chosen].used)
            chosen = i;
    }
    slots[chosen].generation = ++slot_generation;
    slots[chosen].active = 1;
    slots[chosen].used = ++slot_clock;
    return chosen;
}

// The status of record index of the listing's directory as the listing gives it: 0; 1 when the
// entry is left out (gone since the directory was read, or no longer a file or directory); -1
// when the directory itself can no longer be reached.
int listed_status(const listing_slot& listing, int32_t index, host_status* status)
{
    dos_node& node = *dos_files.nodes[size_t(listing.node)];
    const char* host_name = node.records[size_t(index)].host_name.c_str();
    if (node.source != nullptr) {
        if (node.source->status(host_name, status) != 0)
            return 1;
    } else if (dos_readahead_entry_status(listing.node, index, status) != 0) {
        int fd = dos_node_fd(listing.node);
        if (fd < 0)
            return -1;
        // A file to look at for a container gives its status as it is opened.
        if (dos_record_status_with_look(listing.node, index, fd, status) != 0 &&
            host_status_at(fd, host_name, 0, status) != 0)
            return 1;  // gone since the listing was read
    }
    if (node.source == nullptr)
        dos_readahead_note_listed(listing.node, index, *status);
    if (status->kind != HOST_KIND_FILE && status->kind != HOST_KIND_DIRECTORY) {
        dos_note_skipped(listing.node, index);
        return 1;  // turned into a link or a FIFO: never listed
    }
    return 0;
}

int32_t dos_size(int64_t size)
{
    return size >= 0x7FFFFFFF ? int32_t(0x7FFFFFFF) : int32_t(size);
}

// Fill in the name and listing position of the entry at position (record index) and note it as
// the listing's last.
void give_entry(int slot, int32_t position, int32_t index, uint8_t search_attributes,
                dos_find_entry* entry)
{
    listing_slot& listing = slots[slot];
    strcpy(entry->name, dos_files.nodes[size_t(listing.node)]->records[size_t(index)].dos_name);
    entry->listing = listing_id(slot);
    entry->position = position + 1;
    entry->record = index;
    entry->search_attributes = search_attributes;
    listing.last_record = index;
    listing.used = ++slot_clock;
}

// Find the next entry of the listing from position on; fills entry and returns 0, or ends the
// listing and returns -1.
int next_entry(int slot, int32_t position, uint8_t search_attributes, dos_find_entry* entry)
{
    listing_slot& listing = slots[slot];
    dos_node& node = *dos_files.nodes[size_t(listing.node)];
    if (listing.version != node.order_version) {
        // Entries were added in between: go on after the last entry returned, in the new order.
        position = 0;
        if (listing.last_record >= 0) {
            const std::string& last = node.records[size_t(listing.last_record)].host_name;
            auto at = std::upper_bound(node.order.begin(), node.order.end(), last,
                                       [&](const std::string& name, int32_t index) {
                                           return name < node.records[size_t(index)].host_name;
                                       });
            position = int32_t(at - node.order.begin());
        }
        listing.version = node.order_version;
    }
    if (position < 0)
        position = 0;
    uint8_t excluded = uint8_t(~search_attributes & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM |
                                                     DOS_ATTR_DIRECTORY));
    for (; size_t(position) < node.order.size(); position++) {
        int32_t index = node.order[size_t(position)];
        const dos_record& record = node.records[size_t(index)];
        if (!record.present ||
            (record.kind != HOST_KIND_FILE && record.kind != HOST_KIND_DIRECTORY)) {
            dos_note_skipped(listing.node, index);
            continue;
        }
        uint8_t hidden = record.host_name[0] == '.' ? DOS_ATTR_HIDDEN : 0;
        if ((hidden | (record.kind == HOST_KIND_DIRECTORY ? DOS_ATTR_DIRECTORY : 0)) & excluded)
            continue;
        if (!dos_pattern_matches(listing.form, record.dos_name))
            continue;
        if (dos_files.file_status_on_request && node.source == nullptr &&
            !dos_files.containers_shown) {
            // Its status waits for dos_find_take_status.
            uint8_t kind = record.kind == HOST_KIND_DIRECTORY ? DOS_ATTR_DIRECTORY
                                                              : DOS_ATTR_ARCHIVE;
            entry->attributes = uint8_t(hidden | kind);
            entry->size = 0;
            entry->status_pending = 1;
            give_entry(slot, position, index, search_attributes, entry);
            return 0;
        }
        host_status status;
        int taken = listed_status(listing, index, &status);
        if (taken < 0) {
            // The directory itself can no longer be reached: the rest of its listing is
            // unknown, which is a failure, never an end.
            listing.active = 0;
            entry->listing = LISTING_FAILED;
            return -1;
        }
        if (taken > 0)
            continue;
        uint8_t attributes = hidden;
        // A container shown as a directory (dos_show_containers) has no size of its own.
        if (status.kind == HOST_KIND_FILE && dos_files.containers_shown &&
            dos_record_is_container(listing.node, index, status.size)) {
            status.kind = HOST_KIND_DIRECTORY;
            status.size = 0;
        }
        if (status.kind == HOST_KIND_DIRECTORY)
            attributes |= DOS_ATTR_DIRECTORY;
        else
            attributes |= DOS_ATTR_ARCHIVE;
        if (!status.owner_may_write)
            attributes |= DOS_ATTR_READONLY;
        if (attributes & excluded)
            continue;
        entry->attributes = attributes;
        entry->size = dos_size(status.size);
        entry->status_pending = 0;
        give_entry(slot, position, index, search_attributes, entry);
        return 0;
    }
    listing.active = 0;
    entry->listing = -1;
    return -1;
}

}  // namespace

int dos_listed_nodes(int32_t* out, int max)
{
    int count = 0;
    for (const listing_slot& slot : slots)
        if (slot.active && count < max)
            out[count++] = slot.node;
    return count;
}

int dos_get_drive()
{
    dos_files_enter();
    return dos_files.current_drive;
}

int dos_set_drive(int drive)
{
    dos_files_enter();
    if (drive < 0 || drive >= DOS_DRIVES || !dos_files.drives[drive].mounted)
        return -1;
    dos_files.current_drive = drive;
    return 0;
}

int dos_get_current_directory(int drive, char* out, int out_size)
{
    dos_files_enter();
    dos_place place;
    if (out == nullptr || dos_drive_current(drive, &place) != 0)
        return -1;
    return dos_place_text(&place, out, out_size);
}

int dos_change_directory(const char* path)
{
    dos_files_enter();
    int length = dos_check_path(path, 0);
    dos_place place;
    if (length < 0 || dos_resolve_directory(path, length, &place) != 0)
        return -1;
    char text[DIRECTORY_PATH_CHARS + 1];
    if (dos_place_text(&place, text, sizeof text) != 0)
        return -1;  // the walk's directory buffer could not hold its path
    // The directory must be listable, or the walk would take it for an empty one.
    if (dos_node_check_listable(place.nodes[place.depth]) != 0)
        return -1;
    dos_drive& drive = dos_files.drives[place.drive];
    if (place.drive == DOS_DRIVE_C)
        dos_files.start_directory_pending = 0;
    drive.current = place;
    drive.current_known = 1;
    dos_nodes_trim();
    return 0;
}

int dos_make_absolute(const char* path, char* out, int max_chars)
{
    dos_files_enter();
    int length = dos_check_path(path, 1);
    if (length < 0 || out == nullptr || max_chars < 3)
        return -1;
    char drive_letter;
    int at = 0;
    if (length >= 2 && path[1] == ':') {
        drive_letter = path[0];
        at = 2;
    } else {
        drive_letter = char('A' + dos_files.current_drive);
    }
    // Components with the separator typed before each; the root's separator comes first.
    struct component {
        char separator;
        const char* text;
        int size;
    };
    component parts[PATH_TEXT_CHARS * 2];
    int count = 0;
    char root_separator = '\\';
    char current[PATH_TEXT_CHARS * 2];
    if (at < length && is_separator(path[at])) {
        root_separator = path[at];
    } else {
        dos_place place;
        int drive = dos_upper(drive_letter) - 'A';
        if (dos_drive_current(drive, &place) != 0 ||
            dos_place_text(&place, current, sizeof current) != 0)
            return -1;
        for (int i = 3; current[i - 1] && current[i];) {
            int start = i;
            while (current[i] && current[i] != '\\')
                i++;
            parts[count++] = {'\\', current + start, i - start};
            if (current[i])
                i++;
        }
    }
    char separator = root_separator;
    for (int i = at; i < length;) {
        if (is_separator(path[i])) {
            separator = path[i++];
            continue;
        }
        int start = i;
        while (i < length && !is_separator(path[i]))
            i++;
        int size = i - start;
        if (size == 1 && path[start] == '.') {
        } else if (size == 2 && path[start] == '.' && path[start + 1] == '.') {
            if (count == 0)
                return -1;  // above the root
            count--;
        } else {
            parts[count++] = {separator, path + start, size};
        }
    }
    int out_at = 0;
    out[out_at++] = drive_letter;
    out[out_at++] = ':';
    out[out_at++] = root_separator;
    for (int i = 0; i < count; i++) {
        // The first component follows the root's separator, already written.
        if (out_at + (i > 0) + parts[i].size > max_chars)
            return -1;
        if (i > 0)
            out[out_at++] = parts[i].separator;
        memcpy(out + out_at, parts[i].text, size_t(parts[i].size));
        out_at += parts[i].size;
    }
    if (out_at > max_chars)
        return -1;
    out[out_at] = 0;
    return 0;
}

int dos_find_first(const char* pattern, uint8_t search_attributes, dos_find_entry* entry)
{
    dos_files_enter();
    if (entry == nullptr)
        return -1;
    entry->listing = -1;
    int length = dos_check_path(pattern, 1);
    dos_place place;
    int name_start = 0, name_length = 0;
    if (length < 0 || dos_resolve_parent(pattern, length, &place, &name_start, &name_length) != 0)
        return -1;
    char name[PATH_TEXT_CHARS + 1];
    memcpy(name, pattern + name_start, size_t(name_length));
    name[name_length] = 0;
    char form[11];
    if (dos_pattern_form(name, form) != 0)
        return -1;
    int32_t node = place.nodes[place.depth];
    if (dos_node_refresh(node) != 0) {
        entry->listing = LISTING_FAILED;
        return -1;
    }
    int slot = allocate_slot();
    slots[slot].node = node;
    slots[slot].version = dos_files.nodes[size_t(node)]->order_version;
    slots[slot].last_record = -1;
    memcpy(slots[slot].form, form, sizeof form);
    // A directory of a container has no descriptor: its members are decoded from the container.
    dos_readahead_listed(node, dos_files.nodes[size_t(node)]->source == nullptr ? dos_node_fd(node)
                                                                                : -1);
    return next_entry(slot, 0, search_attributes, entry);
}

int dos_find_next(dos_find_entry* entry)
{
    dos_files_enter();
    if (entry == nullptr)
        return -1;
    int slot = slot_of(entry->listing);
    if (slot < 0) {
        // A listing in progress that was dropped to make room for others: its rest is unknown.
        if (entry->listing >= 0)
            entry->listing = LISTING_FAILED;
        return -1;
    }
    return next_entry(slot, entry->position, entry->search_attributes, entry);
}

void dos_file_status_on_request(int on)
{
    dos_files.file_status_on_request = on;
}

int dos_find_take_status(dos_find_entry* entry)
{
    dos_files_enter();
    if (entry == nullptr)
        return -1;
    if (!entry->status_pending)
        return 0;
    int slot = slot_of(entry->listing);
    if (slot < 0)
        return -1;  // the listing was dropped: dos_find_next says it failed
    entry->status_pending = 0;
    host_status status;
    int taken = listed_status(slots[slot], entry->record, &status);
    if (taken < 0) {
        slots[slot].active = 0;
        entry->listing = LISTING_FAILED;
        return -1;
    }
    // A file that turned into a directory since its directory was read is left out too, and
    // the other way round: the entry has been given as the one or the other.
    int directory = (entry->attributes & DOS_ATTR_DIRECTORY) != 0;
    if (taken > 0 || status.kind != (directory ? HOST_KIND_DIRECTORY : HOST_KIND_FILE))
        return -1;
    if (!status.owner_may_write)
        entry->attributes |= DOS_ATTR_READONLY;
    entry->size = dos_size(status.size);
    return 0;
}

int dos_find_failed(const dos_find_entry* entry)
{
    return entry != nullptr && entry->listing == LISTING_FAILED ? 1 : 0;
}

int dos_mount_drive(int drive, const char* host_dir)
{
    if (!dos_files.initialised)
        dos_tables_reset();
    if (drive < 0 || drive >= DOS_DRIVES || host_dir == nullptr || host_dir[0] != '/')
        return -1;
    std::string path = host_dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    host_status status;
    if (host_status_at(-1, path.c_str(), 1, &status) != 0 || status.kind != HOST_KIND_DIRECTORY)
        return -1;
    dos_mount_root(drive, dos_root_node(path));
    if (drive == DOS_DRIVE_C)
        dos_files.start_directory_pending = 0;
    return 0;
}

int dos_unmount_drive(int drive)
{
    if (!dos_files.initialised)
        dos_tables_reset();
    if (drive < 0 || drive >= DOS_DRIVES || !dos_files.drives[drive].mounted)
        return -1;
    dos_files.drives[drive].mounted = 0;
    dos_files.drives[drive].current_known = 0;
    return 0;
}

void dos_files_reset()
{
    dos_handles_reset();
    dos_readahead_reset();
    for (listing_slot& slot : slots)
        slot.active = 0;
    dos_tables_reset();
}
