#pragma once
// SIGTERM, SIGINT and SIGHUP are blocked from the program's first own
// instruction (an entry of the pre-initialisation array, which runs before
// every library's and the program's static initialisers) until main has the
// handlers that take them: a signal that comes while the agent starts waits
// and is taken then, instead of ending the process by its default action.
// Threads started meanwhile keep them blocked, so they reach the main thread.

// Gives the calling thread the signal mask the process started with; a signal
// that came while they were blocked is delivered now.
void restore_start_signal_mask();
