// The screen layout of a run: the colour choice from the display hardware and the starting mode,
// the six fixed rows and the status line, the scan window between them, and the screen steps of
// the exit clean-up that undo the mode and blink changes.
//
// Two colour rules: with bright backgrounds (an EGA or VGA on a colour display, blinking switched
// off) the attribute's top bit lightens the background; on other colour screens the same bit
// makes the text blink, so row 5 blinks there. A monochrome screen (or /M) sets no attribute at
// all and shows everything in the normal one.
#include "output/screen.h"

#include <cstdio>
#include <cstring>

#include "platform/console/console.h"
#include "platform/dos/dos_process.h"
#include "platform/console/video_bios.h"
#include "output/report.h"

screen_state_record screen_state;

const char usage_text[] =
    "\r\n VEXHOUND <path> [{-|/}Mono | Pause | Ofname | Zfname | Delete | Batch]\r\n";

const char maker_notice[] = "(c) 2026 the Vexhound authors";
const char maker_contact_line[] =
    " Check a sample collection for misses with /Z and send us the zoo file.";

static_assert(sizeof(maker_notice) - 1 <= 46, "the title line must stay within 79 columns");
static_assert(sizeof(maker_contact_line) - 1 <= 79, "a one-row area must never wrap");

// The status line is cut here so that column 80 is never written and the row never scrolls.
constexpr int STATUS_LINE_CHARS = 79;

// 1 when an EGA or VGA with a colour display is present: display combination first, then the
// EGA information request.
static int ega_vga_colour_test()
{
    bios_registers registers = {};
    registers.ax = 0x1A00;
    bios_video(&registers);
    if ((registers.ax & 0xFF) == 0x1A && (registers.bx & 0xFF) == 0x08)
        return 1;

    registers = {};
    registers.ax = 0x1200;
    registers.bx = 0x0010;
    bios_video(&registers);
    // BL unchanged: no EGA or later answered. BH = 1: the EGA drives a monochrome display.
    if ((registers.bx & 0xFF) != 0x10 && (registers.bx >> 8) != 1)
        return 1;
    return 0;
}

static void set_blinking(int on)
{
    bios_registers registers = {};
    registers.ax = 0x1003;
    registers.bx = on ? 1 : 0;
    bios_video(&registers);
}

int setup_console()
{
    int colour_display = ega_vga_colour_test();

    screen_state.starting_mode = console_get_mode();
    screen_state.colour =
        screen_state.starting_mode == TEXT_MODE_C80 || screen_state.starting_mode == TEXT_MODE_C40;
    if (screen_state.mono)
        screen_state.colour = 0;

    if (dos_register_exit_hook(screen_state.exit_hook) == 0)
        screen_state.exit_hook_registered = 1;

    console_set_mode(screen_state.colour ? TEXT_MODE_C80 : TEXT_MODE_BW80);

    if (screen_state.colour && colour_display) {
        screen_state.bright_background = 1;
        set_blinking(0);
    }

    console_set_cursor_shape(CONSOLE_CURSOR_HIDDEN);
    console_get_size(&screen_state.screen_rows, &screen_state.screen_columns);
    return 0;
}

// Open rows top..bottom across the screen as the window, in the attribute the rules choose,
// cleared. Monochrome leaves the attribute as it is.
static void open_area(int top, int bottom, uint8_t bright_attribute, uint8_t colour_attribute)
{
    console_window(1, top, screen_state.screen_columns, bottom);
    if (screen_state.bright_background)
        console_set_attribute(bright_attribute);
    else if (screen_state.colour)
        console_set_attribute(colour_attribute);
    console_clear_window();
}

// The status line, formatted and cut to STATUS_LINE_CHARS, into out (room for
// STATUS_LINE_CHARS + 1).
static void format_status_line(char* out)
{
    // Two names of up to 127 characters each and the fixed words fit in 400.
    char line[400];
    snprintf(line, sizeof line,
             " PAUSE = %s  DEL = %s BATCH = %s O-FILE = %-10s  Z-FILE = %-10s ",
             screen_state.pause ? "Yes" : "No", screen_state.delete_infected ? "Yes" : "No",
             screen_state.batch ? "Yes" : "No",
             report_files.report_on ? report_files.report_name : "None",
             report_files.zoo_on ? report_files.zoo_name : "None");
    line[STATUS_LINE_CHARS] = '\0';
    memcpy(out, line, STATUS_LINE_CHARS + 1);
}

int draw_screen()
{
    int rows = screen_state.screen_rows;

    open_area(1, 1, 0x9E, 0x1E);
    console_write("  Vexhound  ver 1.8  (11/15/92)  ");
    console_write(maker_notice);

    // Four rows: the first sentence ends row 2, the usage text's leading CR LF ends row 3, and
    // its closing CR LF leaves the cursor on row 5 without scrolling; row 5 is painted next.
    open_area(2, 5, 0xB0, 0x20);
    console_write(" This program looks for MtE-based viruses in COM and EXE files.\r\n");
    console_write(" Press CTRL-C or CTRL-BREAK to terminate the search.");
    console_write(usage_text);

    open_area(5, 5, 0xE1, 0xF0);
    console_write(maker_contact_line);

    open_area(6, 6, 0x8F, 0x0F);
    console_write(" You should consider integrity checkers to control the spread of viruses");

    char status[STATUS_LINE_CHARS + 1];
    format_status_line(status);
    open_area(rows, rows, 0x4F, 0x4F);
    console_write(status);

    // Row 7 stays blank as a separator above the scan window.
    open_area(7, rows - 1, 0x70, 0x34);

    // The scan window keeps the attribute just set, and is not cleared again.
    console_window(1, 8, screen_state.screen_columns, rows - 1);
    return 0;
}

void restore_console()
{
    if (screen_state.bright_background)
        set_blinking(1);
    console_set_mode(screen_state.starting_mode);
    console_clear_window();
    console_set_cursor_shape(CONSOLE_CURSOR_NORMAL);
}
