#pragma once
// Environment switches (ZRVCSD_...) and the environment-variables file.
// Read once during single-threaded start-up; later changes have no effect on
// switches already read.

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::env {

// getenv(name), or `fallback` when unset.
char* get(const char* name, char* fallback);
// setenv(name, value, 1); returns its result.
int set(const char* name, const char* value);
// A flag is on when the variable exists, whatever its value.
bool defined(const char* name);

// Unsigned number with an optional last K/M/G suffix (powers of 1024), read in
// automatic radix (0x hexadecimal, leading 0 octal). Unset or malformed gives
// `fallback`. Then: a nonzero `min` wins when the candidate is not above it;
// otherwise the candidate is capped at `max`.
uint64_t value(const char* name, uint64_t fallback, uint64_t min, uint64_t max);

// Processor count (ZRVCSD_CPUs, else the configured processors), at least 1,
// computed on the first call.
int32_t cpus();

// ZRVCSD_ENVVAR_FILE, else "/var/zrvcs/etc/envvars.conf".
std::string file_path();

// Applies the file to the environment; true when it was opened and read to
// its end. The file is honoured only when it is a regular file owned by root
// and writable by nobody else; LD_ variables are never set from it.
bool load_file();
// Applies every line of the stream; false on a read error.
bool read_stream(FILE* stream);
// NAME=VALUE with '#' comments and blanks trimmed; returns false when the line
// named an LD_ variable and was therefore ignored.
bool apply_line(const lstr_t& line);

void set_block(char*** block);
char** block();

// Logs through `handle` how the environment was set up.
void report(logging::handle_t handle);

// Whether a file with these attributes may feed the environment.
bool trusted_file(unsigned mode, unsigned uid);

}  // namespace runtime::env
