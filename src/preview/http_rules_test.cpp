/*
 * Checks the date, range and precondition rules, the page rewrite and the content type lookup
 * against fixed inputs, with no files or server involved. The larger rule sets run as tables, one
 * loop calling the function under test and printing the failing row's header or name. Instants are
 * built from Unix seconds, so the expected results do not depend on the clock or time zone.
 */
#include "preview/http_rules.h"

#include <gtest/gtest.h>

#include "preview/html_rewrite.h"
#include "preview/mime.h"

namespace kelvanto::preview {
namespace {

using namespace std::chrono_literals;

// All six fields, in order: method, If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, If-Range.
Conditions C(std::string_view method, std::string_view im = "", std::string_view inm = "",
             std::string_view ims = "", std::string_view ius = "", std::string_view ir = "") {
  // Conditions holds views, so the strings passed in must outlive the returned value; the tests
  // use literals or named locals.
  return Conditions{method, im, inm, ims, ius, ir};
}

base::SysTime At(int64_t unix_seconds) { return base::SysTime(std::chrono::seconds(unix_seconds)); }

TEST(PreviewHttpRules, DatesInAllThreeFormsAndNothingElse) {
  // The extra 900 ms must be dropped, not rounded up to second 38.
  EXPECT_EQ(FormatHTTPDate(At(784111777) + 900ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), At(784111777));
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), At(784111777));
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), At(784111777));
  // The rows cover a missing zone, a one-digit day, an unknown month, an hour out of range and a
  // foreign format. The last two are well formed, but their years lie outside what the time type
  // can hold.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06",
                          "Fri, 31 Dec 9999 23:59:59 GMT", "Mon, 01 Jan 1000 00:00:00 GMT"})
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
}

TEST(PreviewHttpRules, RangesAgainstAThousandByteFile) {
  // start and length default to zero, so rows that expect no partial answer can leave them out.
  struct Case {
    const char* header;
    RangeOutcome outcome;
    uint64_t start = 0;
    uint64_t length = 0;
  };
  const Case cases[] = {
      {"", RangeOutcome::kWhole},
      {"bytes=0-99", RangeOutcome::kPartial, 0, 100},
      {"bytes=900-", RangeOutcome::kPartial, 900, 100},
      {"bytes=-10", RangeOutcome::kPartial, 990, 10},
      {"bytes=-5000", RangeOutcome::kPartial, 0, 1000},
      {"bytes=990-5000", RangeOutcome::kPartial, 990, 10},
      {"bytes= 5 - 9 ", RangeOutcome::kPartial, 5, 5},
      {"bytes=999-999", RangeOutcome::kPartial, 999, 1},
      {"bytes=1000-", RangeOutcome::kUnsatisfiable},
      {"bytes=-0", RangeOutcome::kUnsatisfiable},
      {"bytes=5-1", RangeOutcome::kUnsatisfiable},
      {"bytes=a-b", RangeOutcome::kUnsatisfiable},
      {"items=0-1", RangeOutcome::kUnsatisfiable},
      {"bytes=0-99999999999999999999999", RangeOutcome::kUnsatisfiable},
      {"bytes=0-1,5-9", RangeOutcome::kWhole},  // several ranges: the whole file
      {"bytes=2000-3000,0-9", RangeOutcome::kPartial, 0, 10},
      {"bytes=", RangeOutcome::kWhole},
  };
  for (const Case& c : cases) {
    RangeResult r = EvaluateRange(c.header, 1000);
    EXPECT_EQ(r.outcome, c.outcome) << c.header;
    // The range carries meaning only in a partial answer, so it is not compared for other
    // outcomes.
    if (c.outcome == RangeOutcome::kPartial) {
      EXPECT_EQ(r.range.start, c.start) << c.header;
      EXPECT_EQ(r.range.length, c.length) << c.header;
    }
  }
  // In an empty file even position 0 is past the end.
  EXPECT_EQ(EvaluateRange("bytes=0-", 0).outcome, RangeOutcome::kUnsatisfiable);
}

TEST(PreviewHttpRules, ConditionalRequestsFollowTheirOrder) {
  // The nanosecond count equals the mtime below, 1000 s plus 500 ns, so tag and date describe the
  // same file state.
  const std::string etag = MakeETag(7, 1000, 1'000'000'000'500);
  const base::SysTime mtime = At(1000) + 500ns;  // compared to the second
  // Prints as second 1000, without the 500 ns. The cases using it would fail if the file time were
  // compared unrounded.
  const std::string same_date = FormatHTTPDate(mtime);
  const std::string earlier = FormatHTTPDate(At(999));
  const std::string weak = "W/" + etag;
  // Puts a tag that does not match first, so the walk has to get past it and the comma.
  const std::string weak_in_list = "\"x\", " + weak;
  struct Case {
    const char* name;
    Conditions c;
    Precondition want;
  };
  // Some rows set two headers to pin the order. With "other" and same_date, the date alone would
  // give kNotModified, but the tag list is present and decides. In "if-match holds" the first
  // stage passes, and the same tag in If-None-Match then gives kNotModified.
  const Case cases[] = {
      {"none", C("GET"), Precondition::kProceed},
      {"etag matches", C("GET", "", etag), Precondition::kNotModified},
      {"weak etag matches", C("HEAD", "", weak_in_list), Precondition::kNotModified},
      {"star", C("GET", "", "*"), Precondition::kNotModified},
      {"other etag", C("GET", "", "\"other\""), Precondition::kProceed},
      {"not modified since", C("GET", "", "", same_date), Precondition::kNotModified},
      {"modified since", C("GET", "", "", earlier), Precondition::kProceed},
      {"etag decides over the date", C("GET", "", "\"other\"", same_date), Precondition::kProceed},
      {"unreadable date", C("GET", "", "", "yesterday"), Precondition::kProceed},
      {"if-match fails", C("GET", "\"other\""), Precondition::kFailed},
      {"if-match weak never matches", C("GET", weak), Precondition::kFailed},
      {"if-match holds", C("GET", etag, etag), Precondition::kNotModified},
      {"unmodified since fails", C("GET", "", "", "", earlier), Precondition::kFailed},
  };
  for (const Case& k : cases) EXPECT_EQ(EvaluatePreconditions(k.c, etag, mtime), k.want) << k.name;

  EXPECT_TRUE(RangeStillValid(C("GET"), etag, mtime));
  EXPECT_TRUE(RangeStillValid(C("GET", "", "", "", "", etag), etag, mtime));
  EXPECT_FALSE(RangeStillValid(C("GET", "", "", "", "", "\"old\""), etag, mtime));
  // The weak form of the current tag is refused, because joining byte ranges needs a strong match.
  EXPECT_FALSE(RangeStillValid(C("GET", "", "", "", "", weak), etag, mtime));
  EXPECT_TRUE(RangeStillValid(C("GET", "", "", "", "", same_date), etag, mtime));
  // The date is one second before the file's, so equality fails.
  EXPECT_FALSE(RangeStillValid(C("GET", "", "", "", "", earlier), etag, mtime));
}

TEST(PreviewHtml, ScriptGoesBeforeTheHeadEndAndBlankTargetsBecomeSelf) {
  const std::string script(kPreviewClickScript);
  // The closing tag is found in upper case and keeps its spelling; both quote styles of the
  // attribute are covered.
  EXPECT_EQ(rewriteLocalHTMLForPreview("<html><HEAD><title>t</title></HEAD><body>"
                                       "<a href=\"x\" target=\"_blank\">x</a><a target='_blank'></a></body>"),
            "<html><HEAD><title>t</title>" + script +
                "</HEAD><body><a href=\"x\" target=\"_self\">x</a><a target='_self'></a></body>");
  // The search looks at text alone, so a stray closing tag with no opening one still marks the
  // place.
  EXPECT_EQ(rewriteLocalHTMLForPreview("<p>no head</p></head>"), "<p>no head</p>" + script + "</head>");
  EXPECT_EQ(rewriteLocalHTMLForPreview("<p>plain</p>"), script + "<p>plain</p>");
  // Only the exact attribute text is changed.
  EXPECT_EQ(rewriteLocalHTMLForPreview("<a target=_blank>"), script + "<a target=_blank>");
  // What the script does on a click: web links go to the top window as the message the page
  // listens for, never in the frame.
  EXPECT_NE(script.find("document.addEventListener('click'"), std::string::npos);
  // The third argument, true, lets the listener run before handlers on the clicked elements
  // themselves.
  EXPECT_NE(script.find("},true)"), std::string::npos) << "capturing phase";
  EXPECT_NE(script.find("ev.preventDefault()"), std::string::npos);
  EXPECT_NE(script.find("window.top!==window"), std::string::npos);
  EXPECT_NE(script.find("postMessage({type:'morvane-preview-open-url',url:href},'*')"), std::string::npos);
}

TEST(PreviewMime, TypesByExtensionAndImagesBySignature) {
  // An upper-case extension must give the same type as a lower-case one.
  EXPECT_EQ(detectContentTypeFromPath("/a/doc.PDF"), "application/pdf");
  EXPECT_EQ(detectContentTypeFromPath("/a/index.htm"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentTypeFromPath("/a/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(detectContentTypeFromPath("/a/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(detectContentTypeFromPath("/a/font.woff2"), "font/woff2");
  EXPECT_EQ(detectContentTypeFromPath("/a/Makefile"), "application/octet-stream");
  // The dot belongs to a directory name, so the file has no extension and gets the fallback type.
  EXPECT_EQ(detectContentTypeFromPath("/a.d/file"), "application/octet-stream");
  EXPECT_EQ(detectContentTypeFromPath("/a/x.unknownext"), "application/octet-stream");

  using namespace std::string_view_literals;
  // The sv suffix keeps the full literal length. Without it, the icon signature below, which
  // starts with a zero byte, would arrive as an empty view.
  EXPECT_EQ(SniffImageType("\x89PNG\r\n\x1a\n...."sv), "image/png");
  EXPECT_EQ(SniffImageType("\xff\xd8\xff\xe0"sv), "image/jpeg");
  EXPECT_EQ(SniffImageType("GIF89a"), "image/gif");
  EXPECT_EQ(SniffImageType("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp");
  EXPECT_EQ(SniffImageType("BM...."), "image/bmp");
  EXPECT_EQ(SniffImageType("\0\0\1\0"sv), "image/x-icon");
  // A known signature that is not an image gives an empty result, as does empty input.
  EXPECT_EQ(SniffImageType("%PDF-1.7"), "");
  EXPECT_EQ(SniffImageType(""), "");
}

}  // namespace
}  // namespace kelvanto::preview
