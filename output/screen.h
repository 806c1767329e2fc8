// The screen layout: colour choice from the display, the fixed rows, the status line and the
// scan window.
#pragma once

// The screen's own state. The switches it shows and the exit clean-up it registers are handed
// over by the run before setup_console; the rest is found by setup_console and read by
// draw_screen, restore_console and the summary's colour.
struct screen_state_record {
    int mono;             // /M: the monochrome layout on a colour screen
    int pause;            // /P, /D and /B as the status line shows them
    int delete_infected;
    int batch;
    void (*exit_hook)();  // the exit clean-up, registered by setup_console
    int exit_hook_registered;
    int colour;
    int bright_background;
    int starting_mode;
    int screen_rows;
    int screen_columns;
};
extern screen_state_record screen_state;

// The usage text of a command line without a target; also row 4 of the screen.
extern const char usage_text[];

// The maker's notice on the title line (at most 46 characters) and the contact line on row 5.
extern const char maker_notice[];
extern const char maker_contact_line[];

// Display test, starting mode, colour flag, exit hook, mode set, bright backgrounds, hidden
// cursor, screen size. Returns 0.
int setup_console();
// Paint the fixed rows and the status line and leave the scan window active. Returns 0.
int draw_screen();
// The exit clean-up's screen steps: blinking back on if it was switched off, the starting mode,
// a cleared screen and the normal cursor.
void restore_console();
