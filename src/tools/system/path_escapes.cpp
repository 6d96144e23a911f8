/*
 * Walks the text once and, at each position, compares what follows with a small table of damaged
 * folder names. A match appends the repaired name and skips the matched bytes; otherwise one byte
 * is copied as it is.
 */
#include "tools/system/path_escapes.h"

#include <array>

namespace kelvanto::tools::system {

namespace {

struct Pair {
  std::string_view damaged;
  std::string_view repaired;
};

// Tried in this order at each position; the first that matches wins.
constexpr std::array<Pair, 8> kPairs{{
    {"\file", "\\file"},
    {"\new", "\\new"},
    {"\notes", "\\notes"},
    {"\reports", "\\reports"},
    {"\review", "\\review"},
    {"\tasks", "\\tasks"},
    {"\temp", "\\temp"},
    {"\tmp", "\\tmp"},
}};

}  // namespace

std::string repairDecodedWindowsPathEscapes(std::string_view text) {
  std::string out;
  // A repair adds exactly one byte, so up to eight fit without growing the buffer.
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const Pair& p : kPairs) {
      if (text.substr(i).starts_with(p.damaged)) {
        out.append(p.repaired);
        i += p.damaged.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace kelvanto::tools::system
