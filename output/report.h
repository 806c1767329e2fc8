// The report (/O) and zoo (/Z) files and the date stamp their headers carry.
#pragma once
#include <cstdint>

#include "platform/limits.h"

// The run's report and zoo files: on while a created file is open; the name is what the status
// line shows. Set by create_report_file and create_zoo_file, read by every writer of a line and
// by the status line, cleared by close_report_files.
struct report_files_record {
    int report_on;
    char report_name[PATH_TEXT_CHARS + 1];
    int report_handle;
    int report_write_failed;  // the write failure message was shown once
    int zoo_on;
    char zoo_name[PATH_TEXT_CHARS + 1];
    int zoo_handle;
    int zoo_write_failed;
    int32_t* error_count;  // the run's error counter, where a failed write is counted
};
extern report_files_record report_files;

// Count each failed write (once per kind of file) in *counter from now on.
void report_count_errors_in(int32_t* counter);
// Both files forgotten (not closed), as at process start; the error counter is kept.
void report_files_reset();

// Write "Sun, Dec 22, 2026, 2:52 pm" (at most 27 characters) into buffer, which has room for
// DATE_STAMP_BYTES; returns 0. The date is read first, then the time.
constexpr int DATE_STAMP_BYTES = 32;
int make_date_stamp(char* buffer);
// The run's date stamp, made once by the command line.
extern char run_date_stamp[32];

// Create the report or zoo file of the given name and write its header; 0 and the file becomes
// the run's file of that kind (the switch is on), -1 when it cannot be created.
int create_report_file(const char* name);
int create_zoo_file(const char* name);
// Formatted output to the report file while it is on. A failed write prints
// "\r\n Error writing report file.\r\n" once and counts one error.
void report_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void zoo_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%-64s  TAG\n" lines for one file: to the report (infected) and the zoo file (PASSED, ERROR).
void report_file_line(const char* path, const char* tag);
void zoo_file_line(const char* path, const char* tag);
// The command-line record: "Command line used: ", " %s " per argument, "\n\n".
void report_command_line(int argc, char** argv);
// Let both files (when on) collect their lines and write them out in large pieces; lines reach
// the disk at flush_report_files and at close.
void buffer_report_files();
// Write out what both files hold; a failure prints its message and counts its error as a
// failed write does.
void flush_report_files();
// Flush, then write each later line straight through again (the summary, so a failure there
// is counted before the error count is shown).
void write_through_report_files();
// Close both files if they are on, and any earlier file that a second /O or /Z replaced.
void close_report_files();
