// ParseMultipart of fake_http_server.h: reads back what a client uploaded as a form.
#include <cctype>

#include "tests/support/fake_http_server.h"

namespace kelvanto::testing {

namespace {

// Strips spaces and tabs only; line ends are left to the caller.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header and parameter names are case-insensitive. The casts matter because tolower is undefined
// for negative char values.
bool IEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The value of `key` among the ";"-separated parameters of a header value; quotes removed.
std::optional<std::string> Param(std::string_view value, std::string_view key) {
  // Starting at the first semicolon skips the main value. In form-data; name="file";
  // filename="a.txt" the key "name" matches after the first semicolon and gives file; "filename"
  // fails there and matches after the second. A parameter that is absent, or whose quote never
  // closes, gives nullopt.
  size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = TrimSpace(value.substr(pos));
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !IEqual(TrimSpace(rest.substr(0, eq)), key)) continue;
    std::string_view v = rest.substr(eq + 1);
    if (v.starts_with('"')) {
      size_t close = v.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(v.substr(1, close - 1));
    }
    return std::string(TrimSpace(v.substr(0, v.find(';'))));
  }
  return std::nullopt;
}

}  // namespace

// All or nothing: any departure from the expected framing gives nullopt, even after some parts
// were read. With boundary X, the body "--X\r\nA: b\r\n\r\nhi\r\n--X--" has its header at 5, data
// from 13 to 15, and the next pass starts at 20, on the closing dashes.
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view content_type, std::string_view body) {
  std::optional<std::string> boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  // Text before the first delimiter is skipped.
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += delimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    // On each pass pos sits just past a delimiter, and what follows decides: two dashes end the
    // form, a line break opens another part. A body cut off here matches neither and is rejected.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has no line break left in the slice, so the remainder is set empty to
      // end the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string name(TrimSpace(line.substr(0, colon)));
      std::string value(TrimSpace(line.substr(colon + 1)));
      if (IEqual(name, "Content-Disposition")) {
        part.name = Param(value, "name").value_or("");
        part.filename = Param(value, "filename").value_or("");
      } else if (IEqual(name, "Content-Type")) {
        part.content_type = value;
      }
      // Moved only now, since the checks above still read both strings.
      part.headers.emplace_back(std::move(name), std::move(value));
    }
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data,
    // while a file's own final newline is kept. Empty data is found at once, with data_end equal
    // to data_start.
    size_t data_end = body.find("\r\n" + delimiter, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(part));
    pos = data_end + 2 + delimiter.size();
  }
}

}  // namespace kelvanto::testing
