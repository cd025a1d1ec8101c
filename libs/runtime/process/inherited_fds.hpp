#pragma once

namespace runtime {

// Closes every descriptor from 3 up to, not including, the soft limit of open
// files; closes nothing when the limit cannot be read or is 3 or less (an
// unlimited limit counts as -1). Run in a child before it executes a program.
void close_inherited_fds();

// Marks every descriptor from `first` up close-on-exec, so that the exec that
// follows closes them while they still work until then (a launcher's error
// pipe). For a child between fork and exec: system calls only, close_range(2)
// or, where that fails, fcntl(2) up to the soft limit of open files (at most
// 2^20, which also stands in for a limit that cannot be read).
void mark_cloexec_from(int first) noexcept;

}  // namespace runtime
