// A pipe for signal handlers to wake a wait in the main flow.
#pragma once

// Make a pipe whose two ends are non-blocking, closed on exec and numbered above standard error:
// with standard input closed at start, a pipe end would otherwise become descriptor 0 and be
// taken for the keyboard. 0 with the ends in *read_fd and *write_fd, or -1 (nothing left open).
int host_make_signal_pipe(int* read_fd, int* write_fd);
