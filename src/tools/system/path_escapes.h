#pragma once
// Repair of Windows folder names that JSON decoding damaged: a model that writes
// "C:\temp\notes" into a JSON string without doubling the backslashes gets a tab and a line
// feed back. Only known folder names are restored, so other control characters stay.
#include <string>
#include <string_view>

namespace kelvanto::tools::system {

// Replaces, in one left-to-right pass without overlaps, form feed + "ile", line feed + "ew",
// line feed + "otes", carriage return + "eports", carriage return + "eview", tab + "asks",
// tab + "emp" and tab + "mp" by a backslash and the whole folder name ("\file", "\new", ...).
// (The product's own folder names, "kelvanto" among them, begin with letters that JSON never
// turns into control characters, so they need no pair.)
//
// Not applied to commands or their output here: on Linux paths use "/", and the repair would
// only damage ordinary text such as tab-separated output with a column "employee".
std::string repairDecodedWindowsPathEscapes(std::string_view text);

}  // namespace kelvanto::tools::system
