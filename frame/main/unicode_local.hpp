#pragma once
// Interim: the process locale and charset set-up of the text layer, which
// the runtime library provides later. Does nothing yet and answers false.

namespace unicode::local {
inline bool setup_locale() { return false; }
}  // namespace unicode::local
