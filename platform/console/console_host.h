// The console's inner parts: the model state that the renderers read, and the host sides
// (plain output and transcript on a stream, the terminal renderer). Only platform/console*,
// terminal* and transcript* files include this.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/console/console.h"
#include "platform/limits.h"

// Where the console's output goes.
enum console_host_kind {
    CONSOLE_HOST_NONE,        // test mode: the model only
    CONSOLE_HOST_TERMINAL,    // standard output is a terminal: ncurses while taken over
    CONSOLE_HOST_TRANSCRIPT,  // anything else: plain lines, no escape sequence
};

// The stages of the host screen.
enum console_stage {
    CONSOLE_STAGE_BEFORE,     // before the first mode set: plain text
    CONSOLE_STAGE_TAKEN,      // from the first mode set to the give-back
    CONSOLE_STAGE_RETURNED,   // after the give-back: plain text again
};

struct console_state_record {
    console_cell cells[SCREEN_ROWS][SCREEN_COLUMNS];
    // Transcript: text was written to the row while the screen was taken over, and the row has
    // not left the window since (set by writes, cleared when emitted or dropped).
    uint8_t row_pending[SCREEN_ROWS];
    // The cursor entered the row by wrapping from the row above, and the row has not been
    // written from its first column since: the transcript continues the line above with it.
    uint8_t row_continues[SCREEN_ROWS];
    // Terminal: the row changed since the renderer last drew it.
    uint8_t row_dirty[SCREEN_ROWS];
    int any_dirty;          // some row, the cursor or its shape changed since the last draw
    int mode;
    int starting_mode;
    int rows;
    int columns;
    int left, top, right, bottom;     // active window, 0-based screen coordinates, inclusive
    int cursor_row, cursor_column;    // 0-based screen coordinates
    uint8_t attribute;
    uint8_t normal_attribute;
    int cursor_wrapped;     // the last cursor move was a wrap to the window's next row
    int cursor_shape;
    int bell_count;
    int started;            // the lazy start-up ran (or a test reset did)
    int host;               // console_host_kind
    int stage;              // console_stage
    int track_pending;      // taken over: row_pending is kept and the transcript computed
    int terminal_drawing;   // terminal while taken over: the renderer shows the model
    int transcript_deferred;  // the transcript is held until the terminal is given back
    int exit_hook_registered;
};

extern console_state_record console_state;

// --- Host output stream (platform/console/transcript.cpp) -------------------------------------------

// Standard output, or the stream a test attached. Writes stop for good after a failure (EPIPE
// also marks a Ctrl-C; any other failure shows one message on standard error), and after a
// blocked write gave way to a Ctrl-C or a Ctrl-Break.
void host_output_select(int fd, int is_terminal);
int host_output_is_terminal();
// 1 once a write to the stream failed other than with EPIPE.
int host_output_failed();
// Text written before the take-over and after the give-back: CR LF and a lone LF become "\n",
// BEL is sent only to a terminal, other characters as UTF-8 of their PC glyph.
void host_plain_text(const char* text);
// Forget a CR still waiting for its LF (at take-over).
void host_plain_reset();
// One row of the transcript, in logical lines: a row that continues the one emitted before it
// goes on in the same line (with the blanks between), any other row starts a new line. A line
// ends with its trailing blanks removed; a line of blanks only is not written. Lines are held
// back until host_output_write_out, a full buffer, or 100 ms since the last write-out.
void host_emit_row(const console_cell* cells, int count, int continues);
// End the logical line in progress (its newline, when it has text).
void host_end_line();
// Write out the transcript lines held back.
void host_output_write_out();
// Called as the console is written to: every few calls, lines held back for 100 ms go out, and
// a pipe or socket whose reader went away is noticed (the run then ends as on EPIPE) although
// nothing was written to it, as a run that finds nothing more writes nothing until its end.
void host_output_watch();
// On: what the transcript writes out is kept in memory instead (the terminal is drawn); off:
// write what was kept to the stream, then write straight through again. What is kept is
// bounded: past HOST_DEFERRED_MAX_BYTES the oldest lines are dropped and counted, and one line
// saying how many comes first.
void host_output_defer(int on);
// The same line to another descriptor (the prompt on standard error).
void host_emit_row_to(int fd, const console_cell* cells, int count);

// The Unicode character of a PC character (CP437; 0 shows as a space).
uint32_t cp437_to_unicode(uint8_t character);
// UTF-8 of a PC character into out (room for 4); returns the byte count.
int cp437_to_utf8(uint8_t character, char* out);

// --- Terminal renderer (platform/console/terminal.cpp) ----------------------------------------------

// Save the line discipline of the output terminal before anything changes it.
void terminal_capture_modes(int out_fd);
// Start ncurses on the descriptors with the terminal type (nullptr: $TERM); 0, or -1 when it
// cannot start (the caller falls back to the transcript).
int terminal_start(int out_fd, int in_fd, const char* term);
// Give the terminal back: normal screen, cursor shown, line discipline as saved.
void terminal_stop();
// Draw what changed (force: everything), handling a pending resize or continue first.
void terminal_draw(int force);
// Draw when the last draw is at least 30 ms old.
void terminal_draw_throttled();
void terminal_beep();
// Install the terminal-side signal handlers (once).
void terminal_install_signal_handlers();
