#pragma once
// SIGTERM, SIGINT and SIGHUP are blocked from the program's first own
// instruction (an entry of the pre-initialisation array, which runs before
// every library's and the program's static initialisers) until main has the
// handlers that take them: a signal that comes while the agent starts waits
// and is taken then, instead of ending the process by its default action.
// Threads started meanwhile keep them blocked, so they reach the main thread.

// Unblocks the three in the calling thread, whatever the parent left blocked
// (a parent may start the agent with them blocked to close the loader's
// window); a signal that came while they were blocked is delivered now. The
// rest of the mask the process started with is kept.
void release_start_signals();
