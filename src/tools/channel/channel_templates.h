#pragma once
// The 13 channel-skill templates: one skill per messaging platform telling the model how to
// write there. Constant data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::tools::channel {

struct ChannelTemplate {
  std::string_view kind;         // lower case: "telegram"
  std::string_view name;         // the skill's name: "channel-telegram"
  std::string_view description;  // one line, for the front matter and the index
  std::string_view trigger;
  std::string_view content;      // the Markdown body, ending in a newline
};

// The template of a kind (exact, lower case); none for other kinds.
std::optional<ChannelTemplate> FindChannelTemplate(std::string_view kind);
// The kinds in byte order.
const std::vector<std::string>& SortedChannelKinds();

}  // namespace kelvanto::tools::channel
