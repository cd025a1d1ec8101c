#pragma once
// The runtime's static start-up: one ordered list of steps, run by the first
// of the program's static initialisers (before every other static object and
// before main), each with its teardown, run in reverse order at exit.
// Libraries above the runtime take over their steps' objects in place.

#include <cstddef>

namespace runtime::startup {

struct step_t {
    const char* name;
    void (*init)();
    void (*fini)();  // null: nothing to tear down
};

// The steps in the order they run.
const step_t* steps(size_t& count);
// Count of steps whose init has finished.
size_t steps_done();

// Whether the environment-variables file was read to its end.
bool env_file_loaded();

// Called with each step's name as its teardown starts at exit (tests).
extern void (*on_fini)(const char* name);

}  // namespace runtime::startup
