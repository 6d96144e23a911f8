#pragma once
// Pages served on the web route are rewritten so that they stay in the preview frame: links
// that would open a new window open in place, and links to web sites are handed to the
// application (a "morvane-preview-open-url" message to the top window) instead of navigating
// the frame away from the server.
#include <string>
#include <string_view>

namespace kelvanto::preview {

// The script element inserted into every previewed page.
extern const std::string_view kPreviewClickScript;

// target="_blank" and target='_blank' become "_self"; the script goes right before the first
// "</head>" (any case), or first when the page has none.
std::string rewriteLocalHTMLForPreview(std::string_view html);

}  // namespace kelvanto::preview
