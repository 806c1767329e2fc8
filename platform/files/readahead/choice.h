// The read-ahead's choice of work (choice.cpp): what a worker does next, chosen under the lock.
#pragma once
#include <cstddef>

namespace read_ahead {

// What a worker does next (worker.cpp has one function for each).
enum job_kind : int {
    JOB_NONE,        // nothing to do now
    JOB_CLOSE,       // close a descriptor given up (fd), or remove a watch (watch)
    JOB_FETCH,       // read a candidate into a buffer (level, candidate, slot; fd: the
                     // descriptor of the file whose buffer it takes, or -1)
    JOB_WARM,        // warm the host's caches for an entry of the deepest listing (level, candidate)
    JOB_LIST_AHEAD,  // list a subdirectory ahead (slot: the listing; level: the parent's
                     // descriptor copy)
    JOB_STATUSES,    // the lean worker takes statuses (level; entries [candidate, candidate +
                     // slot) of its warm)
    JOB_VERDICTS,    // container verdicts (level; the entries of [candidate, candidate + slot)
                     // of its warm whose verdict state this job turned to taking)
};

// A job for a worker, chosen under the lock.
struct job {
    job_kind kind;
    int fd;    // to close (JOB_CLOSE, or the buffer taken from a later file for JOB_FETCH)
    int slot;
    int level;
    size_t candidate;
    int watch = -1;  // to remove (JOB_CLOSE)
};

// Under the lock: an entry of the deepest listing to warm, when reads are slow.
job warm_job(int take);
// Under the lock: the next thing a worker should do, with the candidate already turned to
// fetching. With take 0 nothing is changed (to ask whether there is anything to do).
job next_job(int take);
// Under the lock: the lean worker's next statuses to take, entries [candidate, candidate + slot)
// of the deepest listing (turned to taking), the furthest not taken first.
job status_job(int take);
// Under the lock: the next container verdicts to take (not with the lean worker, whose status
// jobs take them), the files of the deepest listing from the program's place on, the nearest
// first; their states are turned to taking.
job verdict_job(int take);
// Under the lock: the deepest listing has a candidate waiting close to where the walk is.
int near_work();
// Under the lock: the next subdirectory to list ahead, the first in the walk's order that is not
// listed ahead yet, into a free listing or one that the walk needs later (it is listed again
// then), or one no longer on the walk's way. With take 0 nothing is changed.
job list_job(int take);

}  // namespace read_ahead
