// The screen layout: colour choice from the display, the fixed rows, the status line and the
// scan window.
#pragma once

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
