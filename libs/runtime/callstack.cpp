#include "runtime/callstack.hpp"

namespace exceptions {

callstack_t* capture_callstack(unsigned /*skip*/)
{
    return new callstack_t();
}

// Interim: frames are not recorded yet, so there is never anything to print.
void callstack_t::print(unsigned /*number*/, uint32_t /*handle*/, unsigned /*indentation*/) const {}

}  // namespace exceptions
