// The run driver: the phases of a run in their fixed order, the exit status, the summary and the
// exit clean-up.
//
// Data flows one way. parse_command_line fills the run state (switches, target, report and zoo
// files); setup_console, install_break_handlers and draw_screen take the machine over. The walk
// lists each directory and, for a COM or EXE candidate of more than 1024 bytes, builds its full
// path and hands it to scan_one (run/scan_one.cpp), the meeting point of one file: it starts
// the scan line, asks the engine for the verdict (scan_com_file or scan_exe_file read the entry
// region into the scan buffer and run the loop heuristic and the variant table, printing
// nothing), writes the report or zoo line, ends the scan line through show_scan_line, counts,
// and with /D deletes the file. print_summary then shows the counters, and restore_at_exit, run
// by the process's exit, puts the machine back.
#include "run/run_driver.h"

#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "output/report.h"
#include "output/results_file.h"
#include "output/scan_line.h"
#include "output/screen.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "platform/host/host_posix.h"
#include "platform/dos/dos_process.h"
#include "run/break_handlers.h"
#include "run/command_line.h"
#include "run/readahead_policy.h"
#include "run/run_state.h"
#include "run/walk.h"

namespace {

// Save the current directory of drive (with its drive letter) into out; a directory that cannot
// be read, or is longer than the field, leaves it empty and unsaved.
void save_directory(int drive, char* out, int* saved)
{
    char directory[SAVED_DIRECTORY_CHARS + 1];
    if (dos_get_current_directory(drive, directory, sizeof directory) != 0)
        return;
    std::memcpy(out, directory, sizeof directory);
    *saved = 1;
}

// A file whose DOS name makes it a candidate of the walk is a program, even when it also holds
// an archive (a self-extracting one): it is scanned, never entered.
int is_program_name(const char* dos_name)
{
    int exe = 0;
    return is_candidate_name(dos_name, &exe);
}

int enter_target()
{
    if (run_state.target_invalid)
        return -1;
    dos_show_containers(run_state.containers, is_program_name);
    dos_file_status_on_request(1);
    if (dos_change_directory("\\") != 0)
        return -1;
    return dos_change_directory(run_state.target_path);
}

// A failed write to standard output counts once as an error; chosen_status is what run_scan
// returned (-1: not yet), for the exit clean-up's own check.
int output_failure_counted = 0;
int chosen_status = -1;

// Write out the transcript lines held back and count a failed write to standard output.
void count_output_failure()
{
    if (output_failure_counted || !console_output_check())
        return;
    output_failure_counted = 1;
    run_state.errors++;
}

// How far the run got, for the results file's end record: the walk ran to its end or was
// stopped by Ctrl-Break (walk_ended, walk_broken).
int walk_ended = 0;
int walk_broken = 0;

// How the run stopped, as the end record says it.
const char* stopped_text()
{
    if (chosen_status < 0)
        return run_state.abort_flag ? "ctrl-c" : "error";
    if (!walk_ended)
        return "error";
    return walk_broken ? "ctrl-break" : "done";
}

results_totals totals_now()
{
    return results_totals{run_state.com_count, run_state.exe_count, run_state.directories,
                          run_state.infected, run_state.errors};
}

// The results file's record of a target that could not be entered.
void record_invalid_target()
{
    if (!results_file_on())
        return;
    const char* reason = dos_failure_reason();
    if (reason == nullptr)
        reason = host_last_error_text();
    if (reason == nullptr)
        reason = run_state.target_invalid ? "the path cannot be made absolute"
                                          : "no directory or container of that name";
    dos_origin origin;
    int known = !run_state.target_invalid && dos_entry_origin(run_state.target_path, &origin) == 0;
    results_directory(run_state.target_path, known ? &origin : nullptr, reason);
}

int status_after_walk()
{
    if (run_state.errors > 0)
        return 255;
    if (run_state.abort_flag)
        return 128;
    if (run_state.infected > 0)
        return run_state.delete_infected ? 2 : 1;
    return 0;
}

}  // namespace

int run_scan(int argc, char** argv)
{
    // Before anything is listed: the read-ahead reads the files the walk will scan.
    use_engine_readahead_policy();
    // A failed write to the report or zoo file is one of the run's errors.
    report_count_errors_in(&run_state.errors);
    if (parse_command_line(argc, argv) != 0) {
        // Nothing is armed yet; a report or zoo file already created keeps its header, and a
        // results file says that the run ended here.
        close_report_files();
        results_begin(argc, argv, nullptr);
        close_results_file(totals_now(), 255, "error");
        return -1;
    }
    results_begin(argc, argv, run_state.target_path);
    if (results_file_on())
        dos_set_skip_listener(results_skipped);
    // What the screen shows of the switches, and the clean-up it arms.
    screen_state.mono = run_state.mono;
    screen_state.pause = run_state.pause;
    screen_state.delete_infected = run_state.delete_infected;
    screen_state.batch = run_state.batch;
    screen_state.exit_hook = restore_at_exit;
    paging.pause = run_state.pause;
    setup_console();
    install_break_handlers();
    save_directory(dos_get_drive(), run_state.starting_directory,
                   &run_state.starting_directory_saved);
    run_state.starting_drive = dos_get_drive();
    run_state.starting_drive_saved = 1;
    draw_screen();

    dos_set_drive(run_state.target_drive);
    save_directory(dos_get_drive(), run_state.target_drive_directory,
                   &run_state.target_drive_directory_saved);

    int status;
    if (results_file_on()) {
        dos_clear_failure_reason();
        host_clear_last_error();
    }
    if (enter_target() != 0) {
        record_invalid_target();
        console_write("\a");
        console_write("\r\n Invalid directory given.\r\n");
        status = -1;
    } else {
        // The walk's many lines go out in large writes; writing out after it reports a failure
        // before the status is chosen, and the summary's lines go straight through again.
        buffer_report_files();
        results_buffer(1);
        walk_directory(run_state.target_path);
        walk_ended = 1;
        walk_broken = run_state.abort_flag != 0;
        write_through_report_files();
        results_buffer(0);
        show_scan_line(" ");
        count_output_failure();
        status = status_after_walk();
    }
    print_summary();
    // A report line of the summary that failed to be written counts as an error too; a report
    // that lost lines must not end in a status below 255. So does a failed write to standard
    // output, seen once what the transcript held back is written out.
    count_output_failure();
    if (status >= 0 && run_state.errors > 0)
        status = 255;
    if (!run_state.batch) {
        console_write("\r\n Press a key to continue . . .\r\n");
        wait_for_key();
        count_output_failure();
        if (status >= 0 && run_state.errors > 0)
            status = 255;
    }
    chosen_status = status & 0xFF;
    return status;
}

int print_summary()
{
    if (screen_state.colour)
        console_set_text_colour(1);
    char text[64];
    // The sum is taken wide, so two large counts cannot overflow.
    long long files = static_cast<long long>(run_state.com_count) + run_state.exe_count;
    std::snprintf(text, sizeof text, "Total files checked   = %lld", files);
    console_printf("\r\n\n %s\r\n", text);
    report_printf("\n%s\n", text);

    std::snprintf(text, sizeof text, "Total directories     = %d", int(run_state.directories));
    console_printf(" %s\r\n", text);
    report_printf("\n%s\n", text);

    if (run_state.infected <= 0) {
        console_write(" No viruses found.\r\n");
        report_printf("\nNo viruses found.\n");
    } else {
        std::snprintf(text, sizeof text, "Infected files        = %d", int(run_state.infected));
        console_printf(" %s\r\n", text);
        report_printf("%s\n", text);
    }
    if (run_state.errors > 0) {
        std::snprintf(text, sizeof text, "Error count           = %d", int(run_state.errors));
        console_printf(" %s\r\n", text);
        report_printf("%s\n", text);
    }
    return 0;
}

void restore_at_exit()
{
    if (run_state.exit_cleanup_done)
        return;
    run_state.exit_cleanup_done = 1;
    // First, so that the clean-up runs to its end whatever keys are pressed.
    ignore_control_c();
    close_report_files();
    restore_console();
    // Only what set-up had already saved; failures are ignored.
    if (run_state.target_drive_directory_saved)
        dos_change_directory(run_state.target_drive_directory);
    if (run_state.starting_drive_saved)
        dos_set_drive(run_state.starting_drive);
    if (run_state.starting_directory_saved)
        dos_change_directory(run_state.starting_directory);
    restore_break_vector();
    if (run_state.abort_flag) {
        console_write("\r\n Search terminated upon user request.\r\n");
        if (run_state.infected > 0) {
            console_write("\a");
            console_write(" Infected files found.\r\n");
        }
    }
    wipe_engine_data();
    console_write("\r\n Thank you for using Vexhound.\r\n");
    // The rows still in the scan window reach a transcript only at the give-back above, and the
    // closing messages after it: a write of theirs that failed, after run_scan chose a status
    // below 255, still ends the process with 255.
    int forced = 0;
    if (!output_failure_counted && console_output_check()) {
        output_failure_counted = 1;
        forced = chosen_status >= 0 && chosen_status != 255;
    }
    // The results file last, so that its end record has the status the process ends with; a
    // run ended by Ctrl-C or a failure ends with 255. A write of its own that failed makes the
    // status 255 as well.
    int status = forced || chosen_status < 0 ? 255 : chosen_status;
    if (close_results_file(totals_now(), status, stopped_text()) != 0 && status != 255)
        forced = 1;
    if (forced)
        dos_exit_from_hook(255);
}
