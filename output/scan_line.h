// Scan line output and paging in the scan window.
#pragma once
#include <cstdint>

// Paging with /P: pause is handed over by the run; infected_lines counts the infected-file lines
// since the last pause (the run adds one per find before its line ends, the pause resets it).
struct paging_record {
    int pause;
    int32_t infected_lines;
};
extern paging_record paging;

// End the current scan line with text: clear to the end of the row, print text, move to column 1
// of the row above (not on the window's first row), and with /P pause after every 12 infected
// lines. Returns 0.
int show_scan_line(const char* text);
// Start a scan line: " ", the path padded with spaces to 60 characters, and two spaces.
void show_scan_path(const char* path);
// Wait for one key after the prompt (no echo, no Ctrl-C checking).
void wait_for_key();
