#include "runtime/callstack.hpp"

namespace exceptions {

callstack_t* capture_callstack(unsigned /*skip*/)
{
    return new callstack_t();
}

}  // namespace exceptions
