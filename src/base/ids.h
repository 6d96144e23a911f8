#pragma once
#include <string>

namespace kelvanto::base {

// A random version-4 UUID, 36 lower-case characters. Ends the process when the system's
// random source fails (nothing sensible can go on without unique identifiers).
std::string NewUUID();
// Random bytes as lower-case hex (2*n characters), from the system's random source.
std::string RandomHex(size_t n_bytes);

}  // namespace kelvanto::base
