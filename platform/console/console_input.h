// DOS direct console input (INT 21h function 07h): the screen shown, then one key read.
#pragma once

// Wait for one key, without echo and without Ctrl-C checking; returns its character (0 for the
// null key, or at the end of input; an extended key gives 0 and then its scan code, which
// comes at once). Before a wait the screen is shown (what waits to be written goes out, the
// prompt included) and, when standard output is not a terminal but standard input is, the
// prompt also goes to standard error.
int dos_direct_console_input();
