// The compiled part of Boost.URL (Debian ships no library for it). Kept alone in this file so
// the linker takes it only once, even if another module carries the same file.
#include <boost/url/src.hpp>
