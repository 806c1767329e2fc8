// peakrss: runs a command and writes its peak resident memory, in kilobytes, to a file.
//
//     peakrss OUT COMMAND [ARGUMENTS...]
//
// The whole-run benchmark uses it where /usr/bin/time -v is missing. The figure is the child's
// ru_maxrss from wait4; the exit status is the command's (127 when it cannot be started).
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: peakrss OUT COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("peakrss: fork");
        return 127;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror("peakrss: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0) {
        perror("peakrss: wait4");
        return 127;
    }
    long kilobytes = usage.ru_maxrss;
#ifdef __APPLE__
    kilobytes /= 1024;  // bytes there
#endif
    FILE* out = fopen(argv[1], "w");
    if (!out || fprintf(out, "%ld\n", kilobytes) < 0 || fclose(out) != 0) {
        perror("peakrss: write");
        return 127;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
