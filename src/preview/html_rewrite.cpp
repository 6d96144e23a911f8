/*
 * Rewrites a page as plain text, without parsing it: both quoted _blank spellings are replaced
 * first, and then the click script is spliced into the result.
 */
#include "preview/html_rewrite.h"

#include "base/text.h"

namespace kelvanto::preview {

// The listener climbs from the clicked element to the nearest enclosing A, so a click on an image
// inside a link counts too.
const std::string_view kPreviewClickScript =
    "<script>(function(){"
    "document.addEventListener('click',function(ev){"
    "var el=ev.target;"
    "while(el&&el.tagName!=='A'){el=el.parentElement;}"
    "if(!el){return;}"
    "var href=(el.getAttribute('href')||'').trim();"
    "if(!href){return;}"
    "if(/^https?:\\/\\//i.test(href)){"
    "ev.preventDefault();"
    "try{if(window.top&&window.top!==window){"
    "window.top.postMessage({type:'morvane-preview-open-url',url:href},'*');}}catch(e){}"
    "return;}"
    "if(el.getAttribute('target')==='_blank'){el.setAttribute('target','_self');}"
    "},true);"
    "})();</script>";

namespace {

size_t FindHeadEnd(std::string_view html) {
  constexpr std::string_view kTag = "</head>";
  // Adding to i keeps the bound correct for pages under seven bytes, where a subtraction would
  // wrap.
  for (size_t i = 0; i + kTag.size() <= html.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kTag.size() && match; ++k) {
      char c = html[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kTag[k];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string rewriteLocalHTMLForPreview(std::string_view html) {
  std::string out = base::ReplaceAll(html, "target=\"_blank\"", "target=\"_self\"");
  out = base::ReplaceAll(out, "target='_blank'", "target='_self'");
  // Searched after the replacements, because each one shortens the text and would shift an earlier
  // offset.
  size_t at = FindHeadEnd(out);
  out.insert(at == std::string_view::npos ? 0 : at, kPreviewClickScript);
  return out;
}

}  // namespace kelvanto::preview
