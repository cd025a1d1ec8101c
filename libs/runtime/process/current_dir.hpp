#pragma once

#include <string>

namespace runtime {

// Replaces `out` with the working directory, or "." when it cannot be read;
// the text always ends in "/".
void current_dir(std::string& out);

}  // namespace runtime
