// Shared test helpers: temporary trees, files of crafted bytes, and child processes.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with the object.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexhound-test-XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        path = mkdtemp(text.data()) ? std::string(text.data()) : std::string();
        if (!path.empty())
            chmod(path.c_str(), 0755);  // so an unprivileged child can reach it
    }
    ~temp_dir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void write_file(const std::string& path, const bytes& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

inline void write_file(const std::string& path, const std::string& content)
{
    write_file(path, bytes(content.begin(), content.end()));
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The engine tests' loop shape, harmless on its own: MOV AX,[BX+1000h]; XOR AX,1234h;
// MOV [BX+1000h],AX; INC BX; INC BX; JNZ back 15 bytes. The heuristic finds it.
inline const bytes loop15 = {0x8B, 0x87, 0x00, 0x10, 0x35, 0x34, 0x12, 0x89,
                             0x87, 0x00, 0x10, 0x43, 0x43, 0x75, 0xF1};

// size bytes of NOP (90h) with content copied in at offset.
inline bytes bytes_at(size_t size, size_t offset, const bytes& content, uint8_t fill = 0x90)
{
    bytes out(size, fill);
    for (size_t i = 0; i < content.size() && offset + i < size; i++)
        out[offset + i] = content[i];
    return out;
}

// argv pointers into arguments (which must outlive them), for parse_command_line or run_scan.
inline std::vector<char*> argv_of(std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    return argv;
}

struct program_result {
    int status = -1;      // exit status, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
};

// Run argv in directory cwd with standard input from stdin_text (empty: /dev/null), standard
// output and error captured in files (never a terminal).
inline program_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                                  const std::string& stdin_text = "")
{
    program_result result;
    temp_dir io;
    std::string in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
    write_file(in_path, stdin_text);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_text.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

#ifdef VEXHOUND_BINARY
// A descriptor of the built program, opened once by the test process before any child drops its
// privileges: an unprivileged child executes the program through it (exec_vexhound), so the
// program runs even when the checkout lies in a directory other users cannot enter.
inline int vexhound_binary_fd()
{
    static int fd = open(VEXHOUND_BINARY, O_RDONLY | O_CLOEXEC);
    return fd;
}

// Replace the process by the program with argv (argv[0] included); returns only on failure.
inline void exec_vexhound(char* const* argv)
{
    int fd = vexhound_binary_fd();
    if (fd >= 0)
        fexecve(fd, argv, environ);
    execv(VEXHOUND_BINARY, argv);
}
#endif

// Run body in a child process that has dropped root to an unprivileged user ("nobody"), so that
// permission bits apply. Returns the child's exit status, or -1 when privileges cannot be dropped
// (the caller then skips its case and says so).
template <typename Body>
inline int run_unprivileged(Body body)
{
#ifdef VEXHOUND_BINARY
    vexhound_binary_fd();  // opened while still privileged, for a body that runs the program
#endif
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(200);
        if (geteuid() == 0)
            _exit(200);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 200)
        return -1;
    return WEXITSTATUS(status);
}
