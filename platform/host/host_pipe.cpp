// The signal pipes of the console (keys pushed from signal handlers, wake-ups of a blocked
// write), made one way.
#include "platform/host/host_pipe.h"

#include <fcntl.h>
#include <unistd.h>

int host_make_signal_pipe(int* read_fd, int* write_fd)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    for (int& fd : fds) {
        if (fd <= STDERR_FILENO) {
            int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
            close(fd);
            fd = moved;
        }
    }
    if (fds[0] < 0 || fds[1] < 0) {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        return -1;
    }
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    *read_fd = fds[0];
    *write_fd = fds[1];
    return 0;
}
