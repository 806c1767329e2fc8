// Which files the walk scans: the rule by DOS name and by size. The walk applies it to each
// listed file, and the platform's read-ahead (through the policy the run driver hands it) to the
// files it reads ahead.
#include <cstring>

#include "engine/engine.h"

int is_candidate_name(const char* dos_name, int* exe)
{
    // A name holds ".COM" or ".EXE" only where it has a dot; ".COM" first: it decides a name
    // that holds both. (Every name of every listed file comes here, so no general search.)
    int com = 0, exe_found = 0;
    for (const char* dot = std::strchr(dos_name, '.'); dot != nullptr;
         dot = std::strchr(dot + 1, '.')) {
        com |= std::strncmp(dot, ".COM", 4) == 0;
        exe_found |= std::strncmp(dot, ".EXE", 4) == 0;
    }
    if (com || exe_found) {
        *exe = !com;
        return 1;
    }
    return 0;
}

int is_candidate_size(int64_t size)
{
    return size > CANDIDATE_FLOOR_BYTES;
}
