// The scan buffer and the marker flags: one set for the whole run, shared by every file scan.
#include "engine/engine.h"

// Zeros at start; the readers overwrite only the bytes they read, so bytes past the count keep
// what an earlier file left there.
scan_region scan;
