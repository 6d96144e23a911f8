#pragma once
// Decoding of HTML character references in text that models write into markup.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvanto::models {

// Replaces character references the way an HTML parser reads text: named references
// ("&lt;", "&amp;", legacy forms without ";" such as "&amp"), decimal ("&#60;") and
// hexadecimal ("&#x3C;") references. Numbers 0x80-0x9F read as their Windows-1252
// characters; 0, surrogates and numbers past U+10FFFF read as U+FFFD. Anything that is not
// a reference stays as written.
std::string UnescapeHTML(std::string_view s);

namespace html_detail {
struct NamedReference {
  const char* name;   // without the leading "&"
  const char* value;  // UTF-8
};
extern const NamedReference kNamedReferences[];
extern const size_t kNamedReferenceCount;
}  // namespace html_detail

}  // namespace kelvanto::models
