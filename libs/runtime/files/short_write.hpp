#pragma once
// The cause of a short write, for the error texts of the file writers.

#include <cerrno>

namespace runtime::file {

// Why sys_write_all, called with errno 0, moved fewer bytes than asked: the
// failed write's errno, or ENOSPC when the system took no more without one.
inline int short_write_errno() { return errno ? errno : ENOSPC; }

}  // namespace runtime::file
