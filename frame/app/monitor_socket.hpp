#pragma once
// The configuration daemon's link socket, named by COM_ZARVO_MONITOR.

#include <string>

// Converts the variable's value as boost::lexical_cast<int> does (throwing
// boost::bad_lexical_cast), then requires an open unix-domain stream socket
// under that number: anything else throws cf_exception_t with status 125 and
// a text naming the descriptor. Call it before the process opens any
// descriptor of its own, so that none can take the number first. On success
// the variable is removed from the environment (no child inherits it) and the
// descriptor is made close-on-exec.
int take_monitor_socket(const std::string& value);
