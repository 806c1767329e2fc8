// The console's output stream when no terminal is drawn: plain text before the take-over and
// after the give-back, and the transcript lines in between. Nothing here ever writes an escape
// sequence: control characters other than CR, LF and BEL go out as their PC glyphs.
//
// Transcript lines are held back in one buffer and written out in large pieces: when it is full,
// when more than 100 ms have passed since the last write-out (so a reader following the stream
// sees finds promptly), and before anything else is written to a stream (plain text, the prompt
// on standard error), before every key wait, at the give-back and at exit. While the terminal
// is drawn, the same lines are kept in memory and written to the normal screen at the
// give-back, so the terminal's scroll-back holds what a redirected run would have written.
//
// A write that a stopped reader blocks gives way to Ctrl-C and Ctrl-Break (it waits in poll
// beside a wake-up pipe that their signal handlers write to); the stream then takes nothing
// more, so the summary and the closing messages cannot hang on it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console/console_host.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/host/host_pipe.h"

namespace {

struct host_output_record {
    int fd = 1;
    int is_terminal = 0;
    int console_stream = 1;  // the console's own stream (not the prompt on standard error)
    int may_block = 1;       // not a regular file: a write can wait for a reader
    int pipe_like = 1;       // a pipe or socket: writes after POLLOUT go in pieces of PIPE_BUF
    int gone = 0;            // nothing more is written: a write failed, or it gave way
    int failed = 0;          // a write failed other than EPIPE (the message was shown)
    int pending_cr = 0;      // a CR waits to see whether an LF follows
    int breaks_seen = 0;     // Ctrl-Breaks delivered before the last write that went through
};

host_output_record host_output;

// The wake-up pipe: the Ctrl-C and Ctrl-Break signal handlers write a byte, so that a blocked
// write's wait looks at the marks again even when the signal came just before the wait began.
volatile sig_atomic_t wake_read_fd = -1;
volatile sig_atomic_t wake_write_fd = -1;

void make_wake_pipe()
{
    if (wake_write_fd >= 0)
        return;
    int read_fd, write_fd;
    if (host_make_signal_pipe(&read_fd, &write_fd) != 0)
        return;
    wake_read_fd = read_fd;
    wake_write_fd = write_fd;
}

void drain_wake_pipe()
{
    char bytes[64];
    while (read(wake_read_fd, bytes, sizeof bytes) > 0) {
    }
}

void describe_stream(host_output_record* stream)
{
    struct stat status;
    if (fstat(stream->fd, &status) == 0) {
        stream->may_block = !S_ISREG(status.st_mode);
        stream->pipe_like = S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
    } else {
        stream->may_block = 1;
        stream->pipe_like = 1;
    }
    stream->breaks_seen = dos_break_count();
}

constexpr int64_t HELD_LINES_MAX_NS = 100'000'000;
// The longest line: a full row of three-byte characters and its LF.
constexpr size_t LONGEST_LINE_BYTES = SCREEN_COLUMNS * 3 + 1;

struct held_lines_record {
    char bytes[32768];
    size_t length = 0;
    int64_t last_write_out_ns = 0;
};

held_lines_record held_lines;

// The logical line in progress: text of it written (its newline is owed), and the blanks that
// go before any further text of it (the trailing blanks of the rows so far).
struct line_state_record {
    int has_text = 0;
    int held_blanks = 0;
};

line_state_record line_state;

// The transcript kept while the terminal is drawn. About 200,000 lines of 80 characters; a
// run with more finds keeps the latest, so the summary is never lost.
constexpr size_t HOST_DEFERRED_MAX_BYTES = size_t(16) << 20;

struct deferred_record {
    int on = 0;
    char* bytes = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    long long dropped_lines = 0;
};

deferred_record deferred;

// Drop the oldest half of what is kept, at a line boundary.
void drop_oldest_deferred()
{
    size_t cut = deferred.length / 2;
    while (cut < deferred.length && deferred.bytes[cut] != '\n')
        cut++;
    if (cut < deferred.length)
        cut++;
    for (size_t i = 0; i < cut; i++)
        if (deferred.bytes[i] == '\n')
            deferred.dropped_lines++;
    memmove(deferred.bytes, deferred.bytes + cut, deferred.length - cut);
    deferred.length -= cut;
}

void keep_deferred(const char* bytes, size_t length)
{
    if (deferred.length + length > deferred.capacity) {
        size_t wanted = deferred.capacity ? deferred.capacity : 65536;
        while (wanted < deferred.length + length && wanted < HOST_DEFERRED_MAX_BYTES)
            wanted *= 2;
        if (wanted > HOST_DEFERRED_MAX_BYTES)
            wanted = HOST_DEFERRED_MAX_BYTES;
        if (wanted > deferred.capacity) {
            // Plain realloc: short of memory, older lines give way rather than the run.
            char* grown = static_cast<char*>(realloc(deferred.bytes, wanted));
            if (grown) {
                deferred.bytes = grown;
                deferred.capacity = wanted;
            }
        }
        while (deferred.length > 0 && deferred.length + length > deferred.capacity)
            drop_oldest_deferred();
        if (length > deferred.capacity)
            return;
    }
    memcpy(deferred.bytes + deferred.length, bytes, length);
    deferred.length += length;
}

void free_deferred()
{
    free(deferred.bytes);
    deferred = deferred_record{};
}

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
    deferred.length = 0;
}

struct fork_guard {
    fork_guard() { pthread_atfork(nullptr, nullptr, drop_held_lines_in_child); }
} fork_guard_instance;

// A stream that cannot take bytes gives way to a Ctrl-C from the keyboard side, and to a
// Ctrl-Break delivered since its last write went through.
int gives_way(const host_output_record* stream)
{
    return dos_control_c_signalled() || dos_break_count() != stream->breaks_seen;
}

// Wait until the stream takes bytes: 0 then (or when it has failed: the write says how), -1
// when it stays blocked and gives way.
int wait_writable(const host_output_record* stream)
{
    int timeout = 0;
    for (;;) {
        pollfd waits[2] = {{stream->fd, POLLOUT, 0}, {int(wake_read_fd), POLLIN, 0}};
        int count = waits[1].fd >= 0 ? 2 : 1;
        int ready = poll(waits, nfds_t(count), timeout);
        if (ready > 0 && waits[0].revents != 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return 0;
        if (count == 2 && (waits[1].revents & POLLIN))
            drain_wake_pipe();
        if (gives_way(stream))
            return -1;
        timeout = -1;
    }
}

// The stream takes nothing more. On the console's stream a reader that went away (EPIPE) ends
// the run as a Ctrl-C does; any other failure is shown once on standard error.
void give_up(host_output_record* stream, int error)
{
    stream->gone = 1;
    if (!stream->console_stream)
        return;
    if (error == EPIPE) {
        dos_mark_control_c();
        return;
    }
    stream->failed = 1;
    if (stream->fd == STDERR_FILENO)
        return;
    char message[160];
    int length = snprintf(message, sizeof message, " Error writing standard output (%s).\n",
                          strerror(error));
    if (length > 0) {
        ssize_t ignored = write(STDERR_FILENO, message, size_t(length));
        (void)ignored;
    }
}

// Write all of it, or give the stream up for good. A write that cannot go on because the
// reader stopped reading gives way to Ctrl-C and Ctrl-Break: the stream is then dropped, so
// nothing written to it later blocks again.
void write_all(host_output_record* stream, const char* bytes, size_t length)
{
    while (length > 0 && !stream->gone) {
        size_t piece = length;
        if (stream->may_block) {
            if (wait_writable(stream) != 0) {
                stream->gone = 1;
                return;
            }
            // After POLLOUT a pipe takes PIPE_BUF bytes without waiting, so a signal cannot
            // come too late to stop a write that then blocks.
            if (stream->pipe_like && piece > PIPE_BUF)
                piece = PIPE_BUF;
        }
        int breaks_before = dos_break_count();
        ssize_t written = write(stream->fd, bytes, piece);
        if (written > 0) {
            bytes += written;
            length -= size_t(written);
            stream->breaks_seen = breaks_before;
        } else if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (!stream->may_block && errno == EAGAIN) {
                pollfd wait = {stream->fd, POLLOUT, 0};
                poll(&wait, 1, -1);
            }
        } else {
            give_up(stream, written < 0 ? errno : EIO);
        }
    }
}

struct output_buffer {
    char bytes[512];
    size_t length = 0;
    host_output_record* stream;

    explicit output_buffer(host_output_record* to) : stream(to) {}
    ~output_buffer() { flush(); }
    void flush()
    {
        write_all(stream, bytes, length);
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

void emit_row(host_output_record* stream, const console_cell* cells, int count)
{
    count = trimmed_length(cells, count);
    if (count == 0 || stream->gone)
        return;
    output_buffer out(stream);
    for (int i = 0; i < count; i++)
        out.put_character(cells[i].character);
    out.put("\n", 1);
}

}  // namespace

void host_output_write_out()
{
    if (held_lines.length == 0)
        return;
    if (deferred.on)
        keep_deferred(held_lines.bytes, held_lines.length);
    else
        write_all(&host_output, held_lines.bytes, held_lines.length);
    held_lines.length = 0;
    held_lines.last_write_out_ns = monotonic_ns();
}

void host_output_watch()
{
    // Every 64 calls (a few dozen files): a clock read, and a poll of a pipe-like stream.
    static unsigned calls = 0;
    if (++calls % 64 != 0 || host_output.gone)
        return;
    if (held_lines.length > 0 && monotonic_ns() - held_lines.last_write_out_ns > HELD_LINES_MAX_NS)
        host_output_write_out();
    if (!host_output.pipe_like || !host_output.console_stream || host_output.gone)
        return;
    // The write end of a pipe whose every reader has gone polls as an error (a socket's as a
    // hang-up), without a byte being written.
    pollfd watch = {host_output.fd, POLLOUT, 0};
    if (poll(&watch, 1, 0) == 1 && (watch.revents & (POLLERR | POLLHUP)))
        give_up(&host_output, EPIPE);
}

void host_output_select(int fd, int is_terminal)
{
    host_output_write_out();
    make_wake_pipe();
    host_output.fd = fd;
    host_output.is_terminal = is_terminal;
    host_output.gone = 0;
    host_output.failed = 0;
    host_output.pending_cr = 0;
    describe_stream(&host_output);
    line_state = line_state_record{};
    free_deferred();
}

void host_output_defer(int on)
{
    host_output_write_out();
    if (on) {
        deferred.on = 1;
        return;
    }
    if (!deferred.on)
        return;
    deferred.on = 0;
    if (deferred.dropped_lines > 0 && !host_output.gone) {
        char note[96];
        int length = snprintf(note, sizeof note, " (%lld earlier lines not kept)\n",
                              deferred.dropped_lines);
        if (length > 0)
            write_all(&host_output, note, size_t(length));
    }
    if (deferred.length > 0 && !host_output.gone)
        write_all(&host_output, deferred.bytes, deferred.length);
    free_deferred();
}

int host_output_failed()
{
    return host_output.failed;
}

void console_output_wake()
{
    int saved_errno = errno;
    if (wake_write_fd >= 0) {
        char byte = 1;
        ssize_t ignored = write(wake_write_fd, &byte, 1);
        (void)ignored;
    }
    errno = saved_errno;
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
    output_buffer out(&host_output);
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

namespace {

// Room in the held lines for `bytes` more, writing them out first when needed.
char* held_room(size_t bytes)
{
    if (held_lines.length + bytes > sizeof held_lines.bytes)
        host_output_write_out();
    return held_lines.bytes + held_lines.length;
}

}  // namespace

void host_end_line()
{
    if (line_state.has_text && !host_output.gone) {
        *held_room(1) = '\n';
        held_lines.length++;
    }
    line_state = line_state_record{};
}

void host_emit_row(const console_cell* cells, int count, int continues)
{
    if (!continues)
        host_end_line();
    if (count > SCREEN_COLUMNS)
        count = SCREEN_COLUMNS;
    int text = trimmed_length(cells, count);
    if (text == 0 || host_output.gone) {
        line_state.held_blanks += count;
        return;
    }
    // The blanks between this row's text and the text before it on the same line.
    while (line_state.held_blanks > 0) {
        int piece = line_state.held_blanks < SCREEN_COLUMNS ? line_state.held_blanks
                                                              : SCREEN_COLUMNS;
        memset(held_room(size_t(piece)), ' ', size_t(piece));
        held_lines.length += size_t(piece);
        line_state.held_blanks -= piece;
    }
    char* out = held_room(LONGEST_LINE_BYTES);
    for (int i = 0; i < text; i++) {
        uint8_t character = cells[i].character;
        if (character >= 0x20 && character < 0x7F)
            *out++ = char(character);  // printable ASCII is itself in the PC character set
        else
            out += cp437_to_utf8(character, out);
    }
    held_lines.length = size_t(out - held_lines.bytes);
    line_state.has_text = 1;
    line_state.held_blanks = count - text;
    if (monotonic_ns() - held_lines.last_write_out_ns > HELD_LINES_MAX_NS)
        host_output_write_out();
}

void host_emit_row_to(int fd, const console_cell* cells, int count)
{
    host_output_write_out();
    host_output_record stream;
    stream.fd = fd;
    stream.console_stream = 0;
    describe_stream(&stream);
    emit_row(&stream, cells, count);
}
