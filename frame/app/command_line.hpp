#pragma once
// The command line of an agent started without the configuration daemon,
// and the executable information of the hidden option dump-app-info.

#include "schemas/application.pb.h"

#include <ostream>
#include <string>

// Answers help, version or dump-app-info on standard output and exits with
// 0, else refuses to run standalone and exits with 1. A command line the
// option parser rejects throws its error.
[[noreturn]] void parse_command_line(const char* program_name, const char* version, int argc, char** argv);

// The information about argv[0]; std::runtime_error "Unknown exe path"
// without one.
zv::AppExeInfo fill_app_exe_info(const char* version, int argc, char** argv);
// Version, times, size, MD5 and owner of the file at `path`, resolved
// against the current directory.
zv::AppExeInfo make_app_exe_info(const char* version, const std::string& path);

// One line of JSON without its line end; "{}" for an empty message.
std::ostream& print_app_exe_info(std::ostream& out, const zv::AppExeInfo& info);
