#pragma once
// Call stacks captured at throw and log sites.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace exceptions {

class callstack_t {
public:
    virtual ~callstack_t() = default;

    // Number of recorded frames; 0 when stack tracing is off.
    int depth() const { return static_cast<int>(frames_.size()); }
    const std::vector<void*>& frames() const { return frames_; }

    // Writes the frames as log records through `handle` (a runtime log
    // handle), indented by `indentation`. Nothing while tracing is off.
    void print(unsigned number, uint32_t handle, unsigned indentation) const;

protected:
    std::vector<void*> frames_;
};

// Captures the calling thread's stack, dropping `skip` frames besides this
// routine itself. Always returns a stack object (possibly of depth 0).
callstack_t* capture_callstack(unsigned skip);

}  // namespace exceptions
