// The tests that run the program as an unprivileged user reach it through a descriptor opened
// before privileges are dropped, so they work in a checkout that other users cannot enter (a
// home directory of mode 0700, a directory made by mktemp -d).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "fixtures.h"

namespace {

TEST(private_checkout, unprivileged_child_runs_a_program_it_cannot_reach_by_path)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    temp_dir dir;
    std::string private_dir = dir / "private";
    ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
    std::string copy = private_dir + "/vexhound";
    std::filesystem::copy_file(VEXHOUND_BINARY, copy);
    chmod(copy.c_str(), 0755);
    int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct row {
        const char* name;
        bool by_descriptor;
        int status;  // the program without arguments: the usage line and 255; 127: not reached
    } rows[] = {{"by_path_is_not_reached", false, 127}, {"by_descriptor_runs", true, 255}};
    for (const row& r : rows) {
        int status = run_unprivileged([&] {
            pid_t pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                char* argv[] = {const_cast<char*>("vexhound"), nullptr};
                if (r.by_descriptor)
                    fexecve(fd, argv, environ);
                else
                    execv(copy.c_str(), argv);
                _exit(127);
            }
            int child = 0;
            waitpid(pid, &child, 0);
            return WIFEXITED(child) ? WEXITSTATUS(child) : 1;
        });
        if (status == -1)
            GTEST_SKIP() << "cannot drop root to an unprivileged user here";
        EXPECT_EQ(status, r.status) << r.name;
    }
    close(fd);
}

}  // namespace
