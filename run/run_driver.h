// The run driver: program entry, the phases of a run, the exit status and the exit clean-up.
#pragma once

// Run the scanner over the command line; returns the exit status (-1 for 255).
int run_scan(int argc, char** argv);
// Print the totals in the scan window and, when the report is on, into the report file.
int print_summary();
// Restore the machine at exit (registered as an exit-time hook by setup_console).
void restore_at_exit();
