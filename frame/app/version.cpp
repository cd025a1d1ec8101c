#include "frame/app/version.hpp"

namespace qe {
const char version[] = ZV_VERSION;
}  // namespace qe
