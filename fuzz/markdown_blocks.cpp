// Markdown blocks and heading trees on arbitrary bytes: every range lies inside the
// normalised text and selects its block's lines, blocks come in increasing order, CR LF gives
// what LF gives, and every node covers its children.
#include "base/text.h"
#include "fuzz_check.h"
#include "treeindex/tree.h"

namespace kv_fuzz_markdown_blocks {

namespace ti = kelvanto::treeindex;

namespace {

// Each CR LF pair and each lone CR becomes one LF, so "a\r\nb\rc" gives "a\nb\nc". Block and node
// offsets are checked against this text, not the raw input, which can be longer.
std::string NormalizeBreaks(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool Covers(const ti::Range& outer, const ti::Range& inner) {
  return outer.startLine <= inner.startLine && outer.endLine >= inner.endLine &&
         outer.startOffset <= inner.startOffset && outer.endOffset >= inner.endOffset;
}

}  // namespace

KV_FUZZ_TARGET(markdown_blocks) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const std::string lf = NormalizeBreaks(s);
  const auto blocks = ti::ParseMarkdown(s);
  // Starting at -1 lets the first block begin at offset 0. End offsets are exclusive and the later
  // test is strict, so after a block ending at 5 the next one starts at 6 or beyond, leaving at
  // least one character between them.
  int last_end = -1;
  for (const ti::Block& b : blocks) {
    const ti::Range& r = b.range;
    KV_FUZZ_CHECK(r.startLine >= 1 && r.startLine <= r.endLine);
    KV_FUZZ_CHECK(r.startOffset > last_end && r.startOffset <= r.endOffset);
    // Comes before substr, which throws when its start lies past the end of the text. The cast
    // cannot wrap, since the check above already makes endOffset non-negative.
    KV_FUZZ_CHECK(static_cast<size_t>(r.endOffset) <= lf.size());
    KV_FUZZ_CHECK(lf.substr(r.startOffset, r.endOffset - r.startOffset) == b.text);
    KV_FUZZ_CHECK(b.kind == ti::kBlockHeading ? b.level >= 1 && b.level <= 6 : b.level == 0);
    KV_FUZZ_CHECK(b.plainText.find('\n') == std::string::npos || b.kind == ti::kBlockCode);
    last_end = r.endOffset;
  }
  KV_FUZZ_CHECK(ti::ParseMarkdown(lf) == blocks);

  const ti::Tree tree = ti::BuildFromBlocks({.id = "doc", .title = "T"}, blocks, ti::DefaultBuildOptions());
  // The root has to exist even when the input yields no blocks.
  KV_FUZZ_CHECK(tree.nodes.size() >= 1 && tree.nodes[0].get() == tree.root);
  for (const auto& node : tree.nodes) {
    KV_FUZZ_CHECK(node->id.size() == 20);
    KV_FUZZ_CHECK(static_cast<size_t>(node->range.endOffset) <= lf.size());
    for (const ti::Node* child : node->children) {
      // Levels rise strictly from parent to child, so no node can be its own descendant.
      KV_FUZZ_CHECK(child->parentId == node->id && child->level > node->level);
      KV_FUZZ_CHECK(Covers(node->range, child->range));
    }
  }
  (void)ti::InferKind(s, static_cast<int>(size % 3), ti::DefaultBuildOptions());
  return 0;
}

}  // namespace kv_fuzz_markdown_blocks
