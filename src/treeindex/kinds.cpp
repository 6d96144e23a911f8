// Node kinds from heading text.
#include <array>
#include <utility>

#include "base/text.h"
#include "treeindex/tree.h"

namespace kelvanto::treeindex {
namespace {

// Both fields view string literals, so a kind copied from here into the finished table stays valid
// after this raw list is gone.
struct KindKeywords {
  std::string_view kind;
  std::vector<std::string_view> keywords;
};

// Tried in this order; a heading naming keywords of two kinds takes the first.
const std::vector<std::pair<std::string_view, std::vector<std::string>>>& KindTable() {
  static const auto table = [] {
    const std::vector<KindKeywords> raw = {
        {"abstract", {"abstract", "摘要"}},
        {"keywords", {"keywords", "key words", "关键词"}},
        {"introduction", {"introduction", "intro", "引言", "绪论", "介绍"}},
        {"methods",
         {"methods", "methodology", "materials and methods", "experimental methods", "方法", "材料与方法",
          "实验方法"}},
        {"dataset",
         {"dataset", "datasets", "data set", "data sets", "data description", "数据集", "数据说明", "数据描述"}},
        {"results", {"results", "result", "结果", "实验结果"}},
        {"discussion", {"discussion", "讨论"}},
        {"conclusion", {"conclusion", "conclusions", "结论", "总结"}},
        {"reference", {"references", "bibliography", "参考文献"}},
        {"supplement", {"supplement", "supplementary", "supplementary materials", "补充材料", "附录"}},
        {"funding", {"funding", "funding information", "基金", "资助", "基金项目"}},
        {"ethics", {"ethics", "ethical approval", "伦理", "伦理声明"}},
        {"data_availability",
         {"data availability", "availability of data", "data access", "数据可用性", "数据获取", "数据共享"}},
    };
    // The static is filled once, on the first call. Keywords go through the same NormalizeHeading
    // as the headings, so both sides of the substring search have one form.
    std::vector<std::pair<std::string_view, std::vector<std::string>>> out;
    for (const auto& k : raw) {
      std::vector<std::string> normalized;
      for (std::string_view w : k.keywords) normalized.push_back(NormalizeHeading(w));
      out.emplace_back(k.kind, std::move(normalized));
    }
    return out;
  }();
  return table;
}

}  // namespace

// Reduces a heading to lower-case words without its leading number: "2.1  Methods" gives "methods"
// and "三、结果" gives "结果". A heading made only of digits, dots and spaces ends up empty.
std::string NormalizeHeading(std::string_view text) {
  std::string h = base::ToLower(base::TrimSpace(text));
  // v is a view into h, so h must stay alive and unchanged until the return.
  std::string_view v = h;
  for (std::string_view ordinal : {"一、", "二、", "三、", "四、", "五、", "六、", "七、", "八、", "九、", "十、"}) {
    if (v.starts_with(ordinal)) v.remove_prefix(ordinal.size());
  }
  while (!v.empty() && ((v[0] >= '0' && v[0] <= '9') || v[0] == '.' || v[0] == ' ')) v.remove_prefix(1);
  return CollapseSpace(v);
}

// Keywords match anywhere in the heading, so "3.2 Results and Discussion" becomes "results and
// discussion" and yields results, whose row comes before discussion. Without academicProfile only
// the level counts.
std::string InferKind(std::string_view plain_text, int level, const BuildOptions& options) {
  const std::string h = NormalizeHeading(plain_text);
  if (options.academicProfile) {
    for (const auto& [kind, keywords] : KindTable()) {
      for (const std::string& k : keywords) {
        if (h.find(k) != std::string::npos) return std::string(kind);
      }
    }
    // Captions are tried after the keyword table, so "Figure 2 Results" is results, not figure.
    // The space after "figure" keeps "figures" from matching.
    if (h.starts_with("figure ") || h.starts_with("fig ") || h.starts_with("图")) return "figure";
    if (h.starts_with("table ") || h.starts_with("表")) return "table";
  }
  // Only level 0 or below gives "document".
  return level > 0 ? "section" : "document";
}

}  // namespace kelvanto::treeindex
