#pragma once

namespace runtime {

// Closes every descriptor from 3 up to, not including, the soft limit of open
// files; closes nothing when the limit cannot be read or is 3 or less (an
// unlimited limit counts as -1). Run in a child before it executes a program.
void close_inherited_fds();

}  // namespace runtime
