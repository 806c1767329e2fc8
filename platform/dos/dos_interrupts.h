// The interrupt vectors the scanner uses, DOS break checking and the host signals behind them.
//
// Vectors 1Bh (BIOS Ctrl-Break), 23h (DOS Ctrl-C) and 24h (DOS critical error) are a table of
// handler functions with get and set. Host signals only mark or call through the table:
// SIGINT and SIGHUP are Ctrl-C, marked and seen by the next DOS service call (every dos_* call
// while break checking is on); SIGTERM and SIGQUIT are Ctrl-Break: the current 1Bh handler is
// called at once and a null key (0000h) goes into the keyboard buffer, so a key wait ends.
// Defaults: 1Bh marks a Ctrl-C, 23h ends the process with status 255 through exit(), 24h fails.
// A Ctrl-Break that only the default 1Bh handler saw (it came before the program set its own)
// is handed to the first other 1Bh handler set, in place of the Ctrl-C it marked.
// A Ctrl-C from the keyboard side (SIGINT, SIGHUP, a closed output pipe) also ends a key wait
// (see keyboard.h), and a blocked transcript write gives way to it and to a Ctrl-Break.
#pragma once

using dos_interrupt_handler = void (*)();
// A critical-error handler gets the DOS error code and answers 0 ignore, 1 retry, 2 abort or
// 3 fail.
using dos_critical_error_handler = int (*)(int error_code);

constexpr int DOS_VECTOR_BREAK_KEY = 0x1B;
constexpr int DOS_VECTOR_CONTROL_C = 0x23;
constexpr int DOS_CRITICAL_FAIL = 3;

// Install the host signal handlers of the interrupts (SIGINT and SIGHUP as Ctrl-C, SIGTERM and
// SIGQUIT as Ctrl-Break), once; platform_start does it first thing. Idempotent.
void dos_install_signals();
// Functions the signal handlers call after marking a Ctrl-C and after running the Ctrl-Break
// handler: the console's, so that a key wait or a blocked write wakes. Async-signal-safe only.
void dos_set_signal_listeners(void (*after_control_c)(), void (*after_break)());

// Vectors 1Bh and 23h. Setting a 1Bh handler other than the default while a Ctrl-Break marked
// by the default one has not been seen yet clears that mark and calls the new handler once.
dos_interrupt_handler dos_get_vector(int vector);
void dos_set_vector(int vector, dos_interrupt_handler handler);
// Vector 24h.
dos_critical_error_handler dos_get_critical_error_vector();
void dos_set_critical_error_vector(dos_critical_error_handler handler);

// DOS break checking (INT 21h function 33h); off at start.
int dos_get_break_checking();
void dos_set_break_checking(int on);

// Called at the start of every DOS service: when a Ctrl-C is pending and break checking is on
// (or console_call is set), clear the mark and call the 23h handler.
void dos_service_entry(int console_call);
// Mark a Ctrl-C as DOS would see it from the keyboard (async-signal-safe).
void dos_mark_control_c();
// 1 while a Ctrl-C marked by dos_mark_control_c (not by the default 1Bh handler) waits to be
// seen (async-signal-safe).
int dos_control_c_signalled();
// Ctrl-Breaks the host signals have delivered so far (async-signal-safe).
int dos_break_count();
// Call the 24h handler for a host I/O failure; returns its answer.
int dos_critical_error(int error_code);

// Tests: put the table, the mark and break checking back as at process start.
void dos_interrupts_reset();
