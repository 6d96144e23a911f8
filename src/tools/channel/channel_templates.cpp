/*
 * Holds the Markdown guidance for each supported messaging platform in one compile-time table and
 * offers two ways into it. A lookup goes from a kind to a copy of its row, and a sorted list of
 * kinds serves error messages and listings. Both read the same table, so a kind taken from the
 * list can be looked up again without a miss. Adding a platform means adding a row and raising the
 * array size; the lookup and the list then pick it up unaided.
 */
#include "tools/channel/channel_templates.h"

#include <algorithm>
#include <array>

namespace kelvanto::tools::channel {

namespace {

// The usage section that ten of the bodies share (adjacent literals join).
#define KV_USAGE_SECTION                                          \
  "### 使用方式\n"                                                \
  "- 使用 `channel_send` 工具向该平台的联系人、群聊或房间发送消息\n" \
  "- 收到的消息会自动放入对话上下文\n\n"

// Each row is filled by position: kind, name, description, trigger, content. The size is written
// by hand: a row too many does not compile, but a row too few compiles and leaves an entry of
// empty views, which would sort first in the list of kinds and match an empty kind. The dingtalk,
// wework and feishu rows leave out the shared usage section and describe their connector's
// environment variables instead. Section texts are joined by adjacent literals, so each must carry
// its own closing newlines, or the next heading would run on from the last bullet.
constexpr std::array<ChannelTemplate, 13> kTemplates = {{
    {"whatsapp", "channel-whatsapp", "WhatsApp 频道插件 — 通过 WhatsApp 收发消息", "当收到来自 WhatsApp 的消息时",
     "## WhatsApp 频道\n\n"
     "### 消息格式\n"
     "- 文本消息最长 4096 个字符\n"
     "- 支持基础格式：*粗体* _斜体_ ~删除线~，以及三个反引号包裹的代码\n"
     "- 不支持复杂的 HTML 或 Markdown 表格\n"
     "- 可发送图片、文档、音频和视频\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 回复保持简短，便于手机阅读\n"
     "- 避免过长的代码块\n"
     "- 长内容分多条发送，每条不超过 1000 个字符\n"
     "- 不要索取敏感信息\n"
     "- 用编号列表代替 Markdown 列表\n"},
    {"telegram", "channel-telegram", "Telegram 频道插件 — 通过 Telegram Bot 收发消息", "当收到来自 Telegram 的消息时",
     "## Telegram 频道\n\n"
     "### 消息格式\n"
     "- 文本消息最长 4096 个字符\n"
     "- 支持 Markdown V2：粗体、斜体、删除线、下划线、剧透、行内代码\n"
     "- 支持内联键盘按钮\n"
     "- 可发送图片、文档、音频、视频和贴纸\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 可以使用丰富的 Markdown 格式\n"
     "- 代码块使用三个反引号并注明语言\n"
     "- 过长的消息会被截断，请控制在 4000 个字符以内\n"
     "- 区分私聊和群聊\n"
     "- 用户发送 /start 之后机器人才能主动发消息\n"},
    {"discord", "channel-discord", "Discord 频道插件 — 通过 Discord Bot 收发消息", "当收到来自 Discord 的消息时",
     "## Discord 频道\n\n"
     "### 消息格式\n"
     "- 文本消息最长 2000 个字符\n"
     "- 支持完整的 Markdown\n"
     "- 支持 Embed 富文本卡片\n"
     "- 可发送代码块、链接和图片\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 长内容必须拆分发送\n"
     "- 代码块可使用语法高亮\n"
     "- 结构化内容使用 Embed\n"
     "- 区分服务器频道和私信\n"
     "- 遵守速率限制\n"},
    {"slack", "channel-slack", "Slack 频道插件 — 通过 Slack App 收发消息", "当收到来自 Slack 的消息时",
     "## Slack 频道\n\n"
     "### 消息格式\n"
     "- 使用 Slack 自己的 mrkdwn 格式（与 Markdown 不同）\n"
     "- *粗体* _斜体_ ~删除线~ `行内代码`，以及 ``` 代码块\n"
     "- 链接写作 <url|文字>\n"
     "- 支持 Block Kit\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 注意 mrkdwn 与 Markdown 的差异\n"
     "- 长消息使用线程（thread）回复\n"
     "- 交互式消息使用 Block Kit\n"
     "- 遵守速率限制\n"
     "- 区分频道消息、私信和 App Home 消息\n"},
    {"signal", "channel-signal", "Signal 频道插件 — 通过 Signal 收发消息", "当收到来自 Signal 的消息时",
     "## Signal 频道\n\n"
     "### 消息格式\n"
     "- 仅支持纯文本\n"
     "- 可发送图片和附件\n"
     "- 不支持 Markdown 或富文本\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 不要使用任何标记语法\n"
     "- 回复保持简短\n"
     "- 隐私优先\n"
     "- 消息为端到端加密\n"},
    {"wechat", "channel-wechat", "微信频道插件 — 通过微信收发消息", "当收到来自微信的消息时",
     "## 微信频道\n\n"
     "### 消息格式\n"
     "- 纯文本消息\n"
     "- 可发送图片和文件\n"
     "- 不支持 Markdown\n"
     "- 支持表情符号\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 以中文为主要语言\n"
     "- 不要使用 Markdown 标记\n"
     "- 回复简短，适合手机阅读\n"
     "- 长内容分段发送\n"
     "- 遵守平台规则\n"},
    {"msteams", "channel-msteams", "Microsoft Teams 频道插件 — 通过 Teams 收发消息", "当收到来自 Microsoft Teams 的消息时",
     "## Microsoft Teams 频道\n\n"
     "### 消息格式\n"
     "- 支持 HTML 子集\n"
     "- 支持 Adaptive Cards\n"
     "- 支持代码块、表格和列表\n"
     "- 单条消息最大约 28 KB\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 优先使用 HTML 而不是 Markdown\n"
     "- 交互内容使用 Adaptive Cards\n"
     "- 区分团队频道和个人聊天\n"
     "- 遵守 API 速率限制\n"
     "- 注意企业环境中的信息安全\n"},
    {"matrix", "channel-matrix", "Matrix 频道插件 — 通过 Matrix 协议收发消息", "当收到来自 Matrix 的消息时",
     "## Matrix 频道\n\n"
     "### 消息格式\n"
     "- 支持 HTML 格式\n"
     "- 部分客户端支持 Markdown\n"
     "- 可发送图片、文件等媒体\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- Matrix 是开放的联邦式协议\n"
     "- 房间可能是端到端加密的\n"
     "- 优先使用 HTML 格式\n"
     "- 不同客户端的渲染效果不同\n"},
    {"zalo", "channel-zalo", "Zalo 频道插件 — 通过 Zalo 收发消息", "当收到来自 Zalo 的消息时",
     "## Zalo 频道\n\n"
     "### 消息格式\n"
     "- 纯文本消息\n"
     "- 可发送图片和附件\n"
     "- 支持消息模板\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- Zalo 是越南的主要社交平台\n"
     "- 使用越南语或英语回复\n"
     "- 遵守 API 规则\n"
     "- 注意发送频率限制\n"},
    {"googlechat", "channel-googlechat", "Google Chat 频道插件 — 通过 Google Chat 收发消息",
     "当收到来自 Google Chat 的消息时",
     "## Google Chat 频道\n\n"
     "### 消息格式\n"
     "- 支持基础文本格式\n"
     "- 支持 Cards V2\n"
     "- 支持线程回复\n\n" KV_USAGE_SECTION
     "### 注意事项\n"
     "- 与 Google Workspace 集成\n"
     "- 交互内容使用 Cards V2\n"
     "- 区分空间（Space）和私信\n"
     "- 遵守 API 限制\n"},
    {"dingtalk", "channel-dingtalk", "钉钉频道插件 — 通过钉钉机器人收发消息，支持 AI Card 流式回复", "当收到来自钉钉的消息时",
     "## 钉钉频道\n\n"
     "### 消息格式\n"
     "- 纯文本消息\n"
     "- AI Card 流式输出（打字机效果）\n"
     "- 部分场景支持 Markdown\n"
     "- 可发送附件和图片\n\n"
     "### 连接器配置环境变量\n"
     "- CLIENT_ID：应用的 AppKey\n"
     "- CLIENT_SECRET：应用的 AppSecret\n"
     "- GATEWAY_TOKEN / GATEWAY_PASSWORD：可选的网关认证\n\n"
     "### 会话特性\n"
     "- 每个会话独立（群聊和单聊分开）\n"
     "- 多个机器人可路由到不同的智能体\n"
     "- 异步模式：立即回执，后台处理\n\n"
     "### 注意事项\n"
     "- 需要在开放平台配置机器人的回调地址\n"
     "- 遵守平台规则\n"
     "- 长内容通过 AI Card 流式输出\n"
     "- 支持解析 docx、pdf、xlsx 附件\n"},
    {"wework", "channel-wework", "企业微信频道插件 — 通过企业微信机器人收发消息", "当收到来自企业微信的消息时",
     "## 企业微信频道\n\n"
     "### 消息格式\n"
     "- 支持文本、Markdown、图片和文件\n"
     "- 支持 news 类型的卡片消息\n"
     "- 文本消息最长 2048 字节\n\n"
     "### 连接器配置环境变量\n"
     "- CORP_ID：企业 ID\n"
     "- CORP_SECRET：应用的 Secret\n"
     "- AGENT_ID：应用的 AgentId\n\n"
     "### 注意事项\n"
     "- 应用需要有向成员发送消息的权限\n"
     "- Markdown 仅在 PC 端完整渲染\n"
     "- 工作场景下回复简洁\n"
     "- 注意发送频率限制\n"},
    {"feishu", "channel-feishu", "飞书/Lark 频道插件 — 通过飞书机器人收发消息", "当收到来自飞书的消息时",
     "## 飞书/Lark 频道\n\n"
     "### 消息格式\n"
     "- 支持文本和富文本（post）\n"
     "- 支持带交互按钮的卡片消息（card）\n"
     "- 可发送图片、文件、音频和视频\n"
     "- 支持 Markdown 子集\n\n"
     "### 连接器配置环境变量\n"
     "- APP_ID：应用的 App ID\n"
     "- APP_SECRET：应用的 App Secret\n"
     "- VERIFICATION_TOKEN：事件回调校验令牌\n\n"
     "### 注意事项\n"
     "- 需要在开放平台配置事件订阅回调\n"
     "- 卡片按钮可实现多轮交互\n"
     "- 结构化内容使用富文本展示\n"
     "- 区分单聊和群聊\n"},
}};

}  // namespace

// Scans the table from the top and returns a copy of the first row that matches. The copy is five
// views onto string literals, which live as long as the program, so callers may keep it or its
// fields freely. The comparison is exact: "telegram" is found, while "Telegram" or " telegram" is
// not, so callers must normalise user input beforehand.
std::optional<ChannelTemplate> FindChannelTemplate(std::string_view kind) {
  for (const ChannelTemplate& t : kTemplates) {
    if (t.kind == kind) return t;
  }
  // Reached when no row matched, as for "sms", and also for an empty kind as long as the table has
  // no unfilled rows.
  return std::nullopt;
}

// Returns a reference to one list shared by all callers and valid until the program's static
// objects are destroyed. It must stay unmodified, which the const return type enforces.
const std::vector<std::string>& SortedChannelKinds() {
  // Built on the first call by the lambda; the language guarantees that concurrent first calls
  // wait for a single initialisation, so no lock is needed here.
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> out;
    // The conversion from a view to a string is explicit, so emplace_back is needed where
    // push_back would not compile.
    for (const ChannelTemplate& t : kTemplates) out.emplace_back(t.kind);
    // The table starts with whatsapp and telegram, whereas the sorted list starts with dingtalk
    // and ends with zalo. Near neighbours are decided by the first differing byte: "wechat",
    // "wework", "whatsapp".
    std::sort(out.begin(), out.end());
    return out;
  }();
  return kinds;
}

}  // namespace kelvanto::tools::channel
