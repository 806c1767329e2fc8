// The directory walk: visits the target and every directory below it, depth first, by changing
// the current directory; picks the candidates, starts their scan lines, counts, deletes with /D.
#pragma once
#include "platform/limits.h"

struct walk_path_buffers {
    char directory[PATH_TEXT_CHARS + 1];  // absolute path of the directory being listed
    char full_path[PATH_TEXT_CHARS + 1];  // absolute path of the file being scanned
};
extern walk_path_buffers walk_paths;

// Walk path (the current directory is already path). Returns 0.
int walk_directory(const char* path);
// With /D, clear the read-only attribute and delete the file. 0, or -1 when the removal failed.
int delete_infected(const char* name);
