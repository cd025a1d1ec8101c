#pragma once
// Opening a path that must stay below a directory: openat2(2) with
// RESOLVE_BENEATH here (symbolic links are followed only while they stay
// below; magic links never), and where the kernel lacks it a walk of
// openat(O_NOFOLLOW) calls, one component at a time, that follows no link.

#include <sys/types.h>

namespace runtime::platform {

// `relative` has no leading "/" and no "." or ".." components; empty names
// `dir` itself. O_CLOEXEC is always added. Returns the descriptor, or -1
// with errno (EXDEV: the path would leave `dir`).
int open_beneath(int dir, const char* relative, int flags, mode_t mode);

// Tests only: take the walk even where openat2 exists.
void set_open_beneath_walk(bool on);

}  // namespace runtime::platform
