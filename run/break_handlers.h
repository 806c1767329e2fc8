// The three interrupt handlers of a run: Ctrl-Break (1Bh), Ctrl-C (23h), critical error (24h).
#pragma once

// Break checking on, the 23h and 24h handlers, the saved 1Bh vector and the 1Bh handler.
int install_break_handlers();
// Put back the saved 1Bh vector, if it was saved.
void restore_break_vector();
// Make a Ctrl-C a no-op for the rest of the process (the exit clean-up's first step).
void ignore_control_c();

void on_break_key();
void on_control_c();
int on_critical_error(int error_code);
