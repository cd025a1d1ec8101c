#pragma once

namespace qe {
// The build's version: four dot-separated numbers, the last a build stamp.
extern const char version[];
}  // namespace qe
