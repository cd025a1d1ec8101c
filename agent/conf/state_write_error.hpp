#pragma once
// The failure of a local save of what the server sent.

#include <stdexcept>

namespace qe::conf {

// The cache could not keep a change: a local fault, never the sender's. What
// was stored is as it was before the change.
class state_write_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qe::conf
