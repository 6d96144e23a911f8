#include "base/ids.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"

namespace kelvanto::base {

namespace {

// Fills buf from the kernel's random source; ends the process when it fails, since
// identifiers and temporary names must never repeat.
void FillRandom(unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kelvanto: system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string NewUUID() {
  // libuuid's own generator silently falls back to a weak source when the kernel's fails,
  // so the bytes come from getrandom and libuuid only writes them out.
  uuid_t id;
  FillRandom(id, sizeof(id));
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string RandomHex(size_t n_bytes) {
  std::string bytes(n_bytes, '\0');
  FillRandom(reinterpret_cast<unsigned char*>(bytes.data()), n_bytes);
  return HexEncode(bytes);
}

}  // namespace kelvanto::base
