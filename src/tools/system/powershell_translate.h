#pragma once
// Translation of a handful of common Unix commands into PowerShell cmdlets, for a shell
// route that runs commands through PowerShell when no POSIX shell exists. Commands always
// have a POSIX shell here, so nothing runs through PowerShell; the translation is kept as the
// text function it is, with its table.
#include <string>
#include <string_view>

namespace kelvanto::tools::system {

// The trimmed command translated: "left | grep text" becomes the translated left part,
// " | Select-String " and the text; otherwise the first word decides (rm, cp, mv, ls, cat,
// which, pwd, mkdir, touch); any other command, and a blank one, comes back unchanged.
std::string translateCommonUnixCommandForPowerShell(std::string_view command);

// Its steps. True, with the translation in *out, for "left | grep text" where the text is not
// empty and holds none of | ; & < >.
bool translateSimpleGrepPipeline(std::string_view trimmed, std::string* out);
// The words of the command with the first replaced by the cmdlet and each later word found
// in the flag map replaced by its mapping (a mapping to "" drops the word), joined by blanks.
std::string translateFlaggedFileCommand(std::string_view trimmed, std::string_view cmdlet,
                                        std::string_view command_word);
// The cmdlet, followed by a blank and the rest of the command (without its first word) when
// there is a rest.
std::string rewriteUnixCommandName(std::string_view trimmed, std::string_view cmdlet);
std::string translateMkdirForPowerShell(std::string_view trimmed);
std::string translateTouchForPowerShell(std::string_view trimmed);

}  // namespace kelvanto::tools::system
