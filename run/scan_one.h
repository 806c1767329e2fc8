// The meeting point of one candidate file: the engine's verdict, then what the run shows,
// writes and counts for it, and its removal with /D.
#pragma once
#include <cstdint>

enum candidate_kind { CANDIDATE_COM, CANDIDATE_EXE };

// Scan the candidate name (relative to the current directory, of file_size bytes as listed),
// shown and recorded under full_path: count it, start its scan line, take the engine's verdict,
// write its report or zoo line, end its scan line, and for a find count it and, with /D, delete
// it. Returns 1 for infected, 0 for clean or unreadable.
int scan_one(const char* full_path, const char* name, int32_t file_size, candidate_kind kind);
