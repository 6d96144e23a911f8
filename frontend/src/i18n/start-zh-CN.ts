// Texts of the first steps in Simplified Chinese: connecting a first model from the chat or
// the settings, the key field's hints and what discovery and saving report; the main table
// takes them in, and the English table has the same keys.
export const startZhCN = {
  "start.title": "连接一个模型",
  "start.below": "还没有可以回答的模型。在这里一步连接一个，或在下面设置服务商。",
  "start.connect": "连接",
  "start.connecting": "正在连接…",
  "start.more": "全部设置",
  "start.connected": "已连接：{model} 来回答。在下面输入第一条消息吧。",
  "start.noModels": "这个服务器没有列出模型：请在设置里填写模型名称。",

  "provider.keyHint": "不需要密钥的服务器（例如本机的模型服务）也要在这里填点文字：填 none 即可。",

  "discover.more": "{models} 等 {count} 个",
  "discover.unlisted": "默认模型 {model} 不在其中。",

  "note.then": "{a}。{b}",
  "note.and": "{a}{b}",

  "error.noKeyDetailAny": "还没有 API 密钥，请在设置里添加；不需要密钥的服务器（例如本机的模型服务）填 none 即可。",
  "error.noKeyHere": "请在 {provider} 的密钥栏里填写 API 密钥；不需要密钥的服务器（例如本机的模型服务）填 none 即可。",
  "error.noKeyOf": "{provider} 还没有 API 密钥",
};
