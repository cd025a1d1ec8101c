#pragma once
// The station's rights as one Rights message, from the numbered rights of a
// management server's rights answer.

#include "schemas/keyinfo.pb.h"

#include <cstdint>
#include <map>

namespace zv {

// The host family that decides which server rights set which fields.
enum class os_family { os_linux, os_freebsd, os_solaris, os_macos, os_macos_server, os_other };

// Right number to value, as a complete, successfully parsed rights answer
// holds them: a non-zero value grants the right.
using server_rights = std::map<std::uint64_t, std::uint64_t>;

// The Rights for `rights` on a host of `family`. A right the map does not
// hold counts as granted, so callers pass only an answer that parsed as a
// whole (a reply that fails to parse keeps the previous rights). Every field
// that a row of the host's table names is set explicitly; the others stay
// absent, `allow_report` always.
Rights rights_from_server(os_family family, const server_rights& rights);

// Field-by-field equality that tells a field set to its default from an
// absent one, as the comparison with the persisted rights needs.
bool rights_equal(const Rights& a, const Rights& b);

}  // namespace zv
