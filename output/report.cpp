// The report (/O) and zoo (/Z) files: creation with their dated headers, the command-line
// record, per-file lines, and the write-failure rule. Lines go to a file only while its switch
// is on, that is only to a file that was created; text mode stores every "\n" as CR LF.
#include "output/report.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/console/console.h"
#include "platform/dos/dos_clock.h"
#include "platform/files/dos_files.h"

char run_date_stamp[32];
report_files_record report_files;

namespace {

const char* const weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Files that a later /O or /Z replaced: they keep their header line and stay open until the
// exit clean-up closes them with the run's own files.
constexpr int SUPERSEDED_LIMIT = 16;
int superseded_handles[SUPERSEDED_LIMIT];
int superseded_count;

enum file_kind { report_kind, zoo_kind };

// A failed write to the file of that kind prints its message once and counts one error, so a
// report that lost lines never ends in status 0.
void note_failure(file_kind kind)
{
    int* failed = kind == report_kind ? &report_files.report_write_failed
                                      : &report_files.zoo_write_failed;
    if (*failed)
        return;
    *failed = 1;
    if (report_files.error_count != nullptr)
        *report_files.error_count += 1;
    console_write(kind == report_kind ? "\r\n Error writing report file.\r\n"
                                      : "\r\n Error writing zoo file.\r\n");
}

int file_on(file_kind kind)
{
    return kind == report_kind ? report_files.report_on : report_files.zoo_on;
}

int file_handle(file_kind kind)
{
    return kind == report_kind ? report_files.report_handle : report_files.zoo_handle;
}

// Bytes a terminal would act on are written in a visible form, so that showing a report or zoo
// file cannot retitle or reprogram the terminal: C0 controls and DEL in caret notation ("^[",
// "^?"), C1 controls (a byte 80h to 9Fh outside a UTF-8 sequence, or U+0080 to U+009F encoded
// in UTF-8) as "M-^[" and the like. Every other byte, valid UTF-8 included, is kept. Only text
// from outside (the command line, typed paths) can hold such bytes; DOS names never do.
// Returns the number of bytes put into out (room for at most out_size; the text is cut at a
// whole character when it would not fit).
size_t visible_bytes(const char* text, size_t length, char* out, size_t out_size)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    // Printable ASCII throughout (every DOS path): the text as it is.
    size_t plain = 0;
    while (plain < length && in[plain] >= 0x20 && in[plain] < 0x7F)
        plain++;
    if (plain == length) {
        size_t count = length < out_size ? length : out_size;
        memcpy(out, text, count);
        return count;
    }
    size_t used = 0;
    auto put = [&](const char* piece, size_t count) {
        if (used + count > out_size)
            return false;
        memcpy(out + used, piece, count);
        used += count;
        return true;
    };
    for (size_t i = 0; i < length;) {
        unsigned char c = in[i];
        char form[4];
        if (c < 0x20 || c == 0x7F) {
            form[0] = '^';
            form[1] = char(c == 0x7F ? '?' : c + 0x40);
            if (!put(form, 2))
                break;
            i++;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here, 0 if there is none.
        size_t sequence = 0;
        if (c >= 0xC2 && c <= 0xF4) {
            size_t want = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            size_t k = 1;
            while (k < want && i + k < length && (in[i + k] & 0xC0) == 0x80)
                k++;
            int overlong_or_out = (c == 0xE0 && i + 1 < length && in[i + 1] < 0xA0) ||
                                  (c == 0xED && i + 1 < length && in[i + 1] > 0x9F) ||
                                  (c == 0xF0 && i + 1 < length && in[i + 1] < 0x90) ||
                                  (c == 0xF4 && i + 1 < length && in[i + 1] > 0x8F);
            if (k == want && !overlong_or_out)
                sequence = want;
        }
        unsigned c1 = 0x100;  // the C1 control written, if any
        if (sequence == 2 && c == 0xC2 && in[i + 1] <= 0x9F)
            c1 = in[i + 1];
        else if (sequence == 0 && c >= 0x80 && c <= 0x9F)
            c1 = c;
        if (c1 != 0x100) {
            const char prefix[] = {'M', '-', '^', char(c1 - 0x80 + 0x40)};
            if (!put(prefix, 4))
                break;
            i += sequence ? sequence : 1;
            continue;
        }
        size_t count = sequence ? sequence : 1;
        if (!put(text + i, count))
            break;
        i += count;
    }
    return used;
}

// Write text to the file of that kind (a failure as note_failure says).
void write_to(file_kind kind, const char* text, int count)
{
    if (!file_on(kind) || count <= 0)
        return;
    if (dos_write_text(file_handle(kind), text, count) != 0)
        note_failure(kind);
}

// Write out what the file of that kind holds, with the same failure rule as a write.
void flush_file(file_kind kind)
{
    if (file_on(kind) && dos_flush(file_handle(kind)) != 0)
        note_failure(kind);
}

void vprint_to(file_kind kind, const char* format, va_list arguments)
{
    // Every line the run writes is bounded (a path of at most 127 characters and a tag), so one
    // buffer holds it; longer text is written whole through write_to by its caller.
    char line[512];
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    if (length < 0)
        return;
    if (length >= int(sizeof line))
        length = int(sizeof line) - 1;
    write_to(kind, line, length);
}

void write_text_to(file_kind kind, const char* text)
{
    write_to(kind, text, int(std::strlen(text)));
}

// Text from outside, in its visible form, written in pieces (it may be of any length).
void write_visible_to(file_kind kind, const char* text)
{
    char piece[1024];
    size_t length = std::strlen(text);
    while (length > 0) {
        size_t take = length < 240 ? length : 240;
        // Do not split a UTF-8 sequence between two pieces.
        while (take < length && take > 0 && (uint8_t(text[take]) & 0xC0) == 0x80)
            take--;
        if (take == 0)
            take = length < 240 ? length : 240;
        write_to(kind, piece, int(visible_bytes(text, take, piece, sizeof piece)));
        text += take;
        length -= take;
    }
}

// Create a file of that kind; the previous one of the same kind (if any) is kept open.
int create_file(file_kind kind, const char* name, const char* header_format)
{
    int handle = -1;
    if (dos_create_text(name, &handle) != 0)
        return -1;
    int* on = kind == report_kind ? &report_files.report_on : &report_files.zoo_on;
    int* run_handle = kind == report_kind ? &report_files.report_handle : &report_files.zoo_handle;
    char* run_name = kind == report_kind ? report_files.report_name : report_files.zoo_name;
    if (*on) {
        if (superseded_count < SUPERSEDED_LIMIT)
            superseded_handles[superseded_count++] = *run_handle;
        else
            dos_close(*run_handle);
    }
    *on = 1;
    *run_handle = handle;
    std::snprintf(run_name, PATH_TEXT_CHARS + 1, "%s", name);
    char header[96];
    int length = std::snprintf(header, sizeof header, header_format, run_date_stamp);
    write_to(kind, header, length);
    return 0;
}

}  // namespace

void report_count_errors_in(int32_t* counter)
{
    report_files.error_count = counter;
}

void report_files_reset()
{
    int32_t* counter = report_files.error_count;
    std::memset(static_cast<void*>(&report_files), 0, sizeof report_files);
    report_files.error_count = counter;
}

int make_date_stamp(char* buffer)
{
    dos_date date{};
    dos_time time{};
    dos_get_date(&date);
    dos_get_time(&time);
    const char* weekday = date.weekday >= 0 && date.weekday < 7 ? weekday_names[date.weekday] : "";
    const char* month = date.month >= 1 && date.month <= 12 ? month_names[date.month - 1] : "";
    int hour = time.hour % 12 == 0 ? 12 : time.hour % 12;
    const char* half = time.hour < 12 ? "am" : "pm";
    std::snprintf(buffer, DATE_STAMP_BYTES, "%s, %s %d, %04d, %d:%02d %s", weekday, month,
                  date.day, date.year, hour, time.minute, half);
    return 0;
}

int create_report_file(const char* name)
{
    return create_file(report_kind, name, "Report file created on: %s\n");
}

int create_zoo_file(const char* name)
{
    return create_file(zoo_kind, name, "Zoo file created on: %s\n\n");
}

void report_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprint_to(report_kind, format, arguments);
    va_end(arguments);
}

void zoo_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprint_to(zoo_kind, format, arguments);
    va_end(arguments);
}

namespace {

// path padded with spaces to 64 characters, two spaces, tag and a new line, as "%-64s  %s\n"
// gives it, put together by hand: one such line per file scanned.
void file_line_to(file_kind kind, const char* path, const char* tag)
{
    if (!file_on(kind))
        return;
    constexpr size_t width = FILE_LINE_PATH_WIDTH;
    char line[FILE_LINE_BYTES];
    size_t used = 0;
    auto put = [&](const char* text, size_t count) {
        if (count > sizeof line - 1 - used)
            count = sizeof line - 1 - used;
        memcpy(line + used, text, count);
        used += count;
    };
    // The path is padded by the width of its visible form.
    size_t length = visible_bytes(path, strlen(path), line, 256);
    used = length;
    for (; length < width && used < sizeof line - 1; length++)
        line[used++] = ' ';
    put("  ", 2);
    put(tag, strlen(tag));
    put("\n", 1);
    write_to(kind, line, int(used));
}

}  // namespace

void report_file_line(const char* path, const char* tag)
{
    file_line_to(report_kind, path, tag);
}

void zoo_file_line(const char* path, const char* tag)
{
    file_line_to(zoo_kind, path, tag);
}

void report_command_line(int argc, char** argv)
{
    if (!report_files.report_on || argv == nullptr)
        return;
    // Arguments may be of any length, so each is written whole rather than formatted.
    write_text_to(report_kind, "Command line used: ");
    for (int i = 0; i < argc; i++) {
        write_text_to(report_kind, " ");
        write_visible_to(report_kind, argv[i] ? argv[i] : "");
        write_text_to(report_kind, " ");
    }
    write_text_to(report_kind, "\n\n");
}

void buffer_report_files()
{
    if (report_files.report_on)
        dos_buffer_text(report_files.report_handle, 1);
    if (report_files.zoo_on)
        dos_buffer_text(report_files.zoo_handle, 1);
}

void flush_report_files()
{
    flush_file(report_kind);
    flush_file(zoo_kind);
}

void write_through_report_files()
{
    flush_report_files();
    if (report_files.report_on)
        dos_buffer_text(report_files.report_handle, 0);
    if (report_files.zoo_on)
        dos_buffer_text(report_files.zoo_handle, 0);
}

void close_report_files()
{
    for (int i = 0; i < superseded_count; i++)
        dos_close(superseded_handles[i]);
    superseded_count = 0;
    if (report_files.report_on) {
        report_files.report_on = 0;
        dos_close(report_files.report_handle);
    }
    if (report_files.zoo_on) {
        report_files.zoo_on = 0;
        dos_close(report_files.zoo_handle);
    }
}
