// The console's output stream when no terminal is drawn: plain text before the take-over and
// after the give-back, and the transcript lines in between. Nothing here ever writes an escape
// sequence: control characters other than CR, LF and BEL go out as their PC glyphs.
//
// Transcript lines are held back in one buffer and written out in large pieces: when it is full,
// when more than 100 ms have passed since the last write-out (so a reader following the stream
// sees finds promptly), and before anything else is written to a stream (plain text, the prompt
// on standard error), before every key wait, at the give-back and at exit.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/console_host.h"

namespace {

struct host_output_record {
    int fd = 1;
    int is_terminal = 0;
    int gone = 0;        // a write failed (EPIPE and the like): nothing more is written
    int pending_cr = 0;  // a CR waits to see whether an LF follows
};

host_output_record host_output;

constexpr int64_t HELD_LINES_MAX_NS = 100'000'000;
// The longest line: a full row of three-byte characters and its LF.
constexpr size_t LONGEST_LINE_BYTES = SCREEN_COLUMNS * 3 + 1;

struct held_lines_record {
    char bytes[32768];
    size_t length = 0;
    int64_t last_write_out_ns = 0;
};

held_lines_record held_lines;

int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A forked child must not write out the parent's held lines a second time.
void drop_held_lines_in_child()
{
    held_lines.length = 0;
}

struct fork_guard {
    fork_guard() { pthread_atfork(nullptr, nullptr, drop_held_lines_in_child); }
} fork_guard_instance;

// Write all of it, or give the stream up for good.
void write_all(int fd, const char* bytes, size_t length, int* gone)
{
    while (length > 0 && !*gone) {
        ssize_t written = write(fd, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= size_t(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            pollfd wait = {fd, POLLOUT, 0};
            if (poll(&wait, 1, -1) < 0 && errno != EINTR)
                *gone = 1;
        } else {
            *gone = 1;
        }
    }
}

struct output_buffer {
    char bytes[512];
    size_t length = 0;
    int fd;
    int* gone;

    output_buffer(int to, int* gone_flag) : fd(to), gone(gone_flag) {}
    ~output_buffer() { flush(); }
    void flush()
    {
        write_all(fd, bytes, length, gone);
        length = 0;
    }
    void put(const char* text, size_t count)
    {
        if (length + count > sizeof bytes)
            flush();
        memcpy(bytes + length, text, count);
        length += count;
    }
    void put_character(uint8_t character)
    {
        char utf8[4];
        put(utf8, size_t(cp437_to_utf8(character, utf8)));
    }
};

int trimmed_length(const console_cell* cells, int count)
{
    while (count > 0 && (cells[count - 1].character == ' ' || cells[count - 1].character == 0))
        count--;
    return count;
}

void emit_row(int fd, int* gone, const console_cell* cells, int count)
{
    count = trimmed_length(cells, count);
    if (count == 0 || *gone)
        return;
    output_buffer out(fd, gone);
    for (int i = 0; i < count; i++)
        out.put_character(cells[i].character);
    out.put("\n", 1);
}

}  // namespace

void host_output_write_out()
{
    if (held_lines.length == 0)
        return;
    write_all(host_output.fd, held_lines.bytes, held_lines.length, &host_output.gone);
    held_lines.length = 0;
    held_lines.last_write_out_ns = monotonic_ns();
}

void host_output_select(int fd, int is_terminal)
{
    host_output_write_out();
    host_output.fd = fd;
    host_output.is_terminal = is_terminal;
    host_output.gone = 0;
    host_output.pending_cr = 0;
}

int host_output_is_terminal()
{
    return host_output.is_terminal;
}

void host_plain_text(const char* text)
{
    host_output_write_out();
    if (host_output.gone)
        return;
    output_buffer out(host_output.fd, &host_output.gone);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (host_output.pending_cr) {
            host_output.pending_cr = 0;
            if (*p == '\n') {
                out.put("\n", 1);
                continue;
            }
            out.put("\r", 1);
        }
        if (*p == '\r')
            host_output.pending_cr = 1;
        else if (*p == '\n')
            out.put("\n", 1);
        else if (*p == 7) {
            if (host_output.is_terminal)
                out.put("\a", 1);
        } else
            out.put_character(*p);
    }
}

void host_plain_reset()
{
    host_output.pending_cr = 0;
}

void host_emit_row(const console_cell* cells, int count)
{
    count = trimmed_length(cells, count);
    if (count == 0 || host_output.gone)
        return;
    if (held_lines.length + LONGEST_LINE_BYTES > sizeof held_lines.bytes)
        host_output_write_out();
    char* out = held_lines.bytes + held_lines.length;
    for (int i = 0; i < count && i < SCREEN_COLUMNS; i++) {
        uint8_t character = cells[i].character;
        if (character >= 0x20 && character < 0x7F)
            *out++ = char(character);  // printable ASCII is itself in the PC character set
        else
            out += cp437_to_utf8(character, out);
    }
    *out++ = '\n';
    held_lines.length = size_t(out - held_lines.bytes);
    if (monotonic_ns() - held_lines.last_write_out_ns > HELD_LINES_MAX_NS)
        host_output_write_out();
}

void host_emit_row_to(int fd, const console_cell* cells, int count)
{
    host_output_write_out();
    int gone = 0;
    emit_row(fd, &gone, cells, count);
}
