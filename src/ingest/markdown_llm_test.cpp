// The model reply cleaner and the exact prompts of the Markdown reconstruction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingest/markdown_llm.h"

namespace kelvanto::ingest {
namespace {

// Pins down the text going into the model and the clean-up of what comes back, with no client or
// server involved. The cleaner runs over a table of small replies, and the prompt builders get
// short placeholder arguments, so the expected strings show where each argument lands and how many
// line breaks surround it. A deliberate change to a prompt's wording has to be repeated here.
TEST(CleanLLMMarkdownOutput, RemovesOnlyTildeFences) {
  // The fence goes only when it both opens and closes the reply and its tag is absent, "markdown"
  // or "md" in either case. So "~~~python" stays, and so does a lone "~~~", which has no closing
  // line, while "~~~\n~~~" leaves an empty string. In "a\r\nb\rc" the pair gives one LF and the
  // single CR another, hence "a\nb\nc".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"~~~markdown\n# T\n\nbody\n~~~", "# T\n\nbody"},
      {"  ~~~MD\r\n# T\r\n~~~  ", "# T"},
      {"~~~\nx\n~~~", "x"},
      {"```markdown\n# T\n```", "```markdown\n# T\n```"},
      {"~~~python\nx\n~~~", "~~~python\nx\n~~~"},
      {"~~~\n~~~", ""},
      {"~~~", "~~~"},
      {"a\r\nb\rc", "a\nb\nc"},
  };
  // The input is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(cleanLLMMarkdownOutput(c.in), c.want) << c.in;
}

TEST(MarkdownPrompts, AreBuiltExactly) {
  // The base instruction comes first and the OCR text last, with nothing added after it.
  EXPECT_EQ(markdownMetadataPrompt("BASE", "f.pdf", "OCR"),
            "BASE\n\nFirst agent-loop step: extract only paper metadata from the complete OCR document.\n"
            "Return only YAML front matter delimited by --- lines. Use exactly this key order when values exist: "
            "title, authors, doi, journal, publisher, published_at, abstract, keywords. Use a YAML list for authors "
            "and keywords. Extract doi, journal, publisher, and dates from page headers and page footers when "
            "present. Prefer Available online or Published online dates for published_at. Do not include body text "
            "or explanations.\n\nFile: f.pdf\n\nComplete OCR document:\nOCR");
  // This builder takes no base instruction, so the prompt begins with its own first sentence; the
  // loop test recognises the repair request by that.
  EXPECT_EQ(markdownRepairPrompt("f.pdf", "MD"),
            "Review and repair the following academic Markdown document for rendering correctness.\n\nRules:\n"
            "- Output the complete repaired Markdown document only. Do not wrap it in a code fence.\n"
            "- Do not summarize, translate, remove, reorder, or invent scientific content.\n"
            "- Preserve YAML front matter, headings, paragraphs, citations, references, figure paths, image syntax, "
            "captions, tables, and links.\n"
            "- Preserve all Markdown image URLs and raw HTML <table>...</table> blocks exactly; never convert "
            "existing image links to empty '![Figure]()' links.\n"
            "- Fix malformed Markdown syntax, broken tables, broken lists, heading spacing, image syntax, and "
            "accidental code fences.\n"
            "- Check every inline and display formula. Ensure math delimiters are paired and local to the formula "
            "only.\n"
            "- Repair OCR/LLM math delimiter errors such as 's$^{-1}', 'min^{-1}$', 'mL$^{-1}HUVECs', 'mL$^{-1})', "
            "'mL$^{-1}$', and 'at least10^8$ cells'.\n"
            "- Normalize units and scientific count expressions as Markdown math, for example '100 $s^{-1}$', "
            "'5 °C $min^{-1}$', '$mL^{-1}$ HUVECs', '40 ng $mL^{-1}$ vascular endothelial growth factor', '(≈ 108 "
            "cells $mL^{-1}$)', and 'at least $10^8$ cells $mL^{-1}$'.\n"
            "- Do not let surrounding prose become part of a formula.\n\nFile: f.pdf\n\nMarkdown document to "
            "repair:\nMD");
  // Wrapped in a std::string so that the characters are compared; two plain char pointers would be
  // compared by address. Where the literals are split does not matter, as adjacent ones are
  // joined.
  EXPECT_EQ(std::string(kMarkdownSystemPrompt),
            "You are an academic OCR-to-Markdown reconstruction engine. Output Markdown only. The document must "
            "start with YAML front matter using this fixed schema and order when values exist: title, authors, doi, "
            "journal, publisher, published_at, abstract, keywords. Extract metadata from the entire OCR JSON, "
            "including page headers and footers, even when those header/footer lines must not appear in the body. "
            "Keep keywords as a YAML list. Prefer DOI URLs, journal masthead/header text, copyright or publisher "
            "lines, and available-online/published dates for metadata. Do not invent unknown metadata; omit only "
            "fields that are genuinely absent from OCR.");
}

TEST(MarkdownPrompts, FullDocumentPromptHasNineteenRulesAndTheOptionalMetadata) {
  // The front matter is passed with a line break at each end. The expected ending has one break
  // before its first "---" and one blank line after its last, so the builder trims it before
  // placing it.
  const std::string with = markdownFullDocumentPrompt("BASE", "f.pdf", "OCR", "\n---\ntitle: \"T\"\n---\n");
  EXPECT_THAT(with, ::testing::StartsWith("BASE\n\nWe are reconstructing one complete academic paper from OCR "
                                          "output. Clean and semantically stitch the entire OCR document in one "
                                          "pass.\nRules:\n- Start with a YAML front matter"));
  EXPECT_THAT(with, ::testing::EndsWith(
                        "\n- Return the complete Markdown document only, not wrapped in a code fence.\n\nFile: f.pdf"
                        "\n\nMetadata extracted in the previous agent-loop step. Start the final Markdown with this "
                        "same YAML front matter, preserving these values unless the OCR clearly contradicts them:\n"
                        "---\ntitle: \"T\"\n---\n\nComplete OCR document:\nOCR"));
  size_t rules = 0;
  // Counts lines that begin with "- ". The front matter's "---" lines are not counted, because a
  // second dash stands where the blank is needed, and neither BASE nor OCR adds a bullet.
  for (size_t at = with.find("\n- "); at != std::string::npos; at = with.find("\n- ", at + 1)) ++rules;
  EXPECT_EQ(rules, 19u);
  // Front matter of blanks alone counts as none: the whole metadata section is left out, and the
  // file name is followed directly by the OCR text.
  const std::string without = markdownFullDocumentPrompt("BASE", "f.pdf", "OCR", " \n ");
  EXPECT_THAT(without, ::testing::Not(::testing::HasSubstr("previous agent-loop step")));
  EXPECT_THAT(without, ::testing::EndsWith("\n\nFile: f.pdf\n\nComplete OCR document:\nOCR"));
}

TEST(MarkdownPrompts, TheBuiltInOCRPromptIsEmbedded) {
  const std::string_view p = builtinOCRMarkdownPrompt();
  // The dash in this phrase is a multi-byte character, so the match also needs the embedded text
  // to have kept its UTF-8 bytes.
  EXPECT_THAT(std::string(p), ::testing::HasSubstr("GB/T 7713.2—2022"));
  EXPECT_THAT(std::string(p), ::testing::HasSubstr("Page-header"));
}

}  // namespace
}  // namespace kelvanto::ingest
