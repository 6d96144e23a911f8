// Texts the application stores or sends in Chinese whatever the page's language: the
// special assistants' names and descriptions, the schedule assistant's first session's
// title, the built-in channels' names and field texts. Each value here is exactly what the
// application stores, so the page knows a stored value by it (stored.ts); another table
// gives the same key in its own language.
export const storedZhCN = {
  "stored.bot.schedule.name": "日程助理",
  "stored.bot.schedule.desc": "专注日程安排、提醒、冲突检测和执行计划整理。",
  "stored.bot.ppt.name": "PPT 助手",
  "stored.bot.ppt.desc": "专注演示大纲、页面文案、讲稿和演示结构优化。",
  "stored.bot.official.name": "公众号助手",
  "stored.bot.official.desc": "专注公众号文章排版、发布文案和内容优化。",
  "stored.bot.code.name": "代码助手",
  "stored.bot.code.desc": "代码项目与会话管理入口（项目树与多会话管理）。",
  "stored.session.schedule": "日程助理会话",

  "stored.channel.dingtalk": "钉钉",
  "stored.channel.wecom": "企业微信",
  "stored.channel.feishu": "飞书",
  "stored.channel.allowedUsers": "允许的用户ID",
  "stored.channel.fromDingTalk": "从钉钉开放平台获取",
  "stored.channel.dingTalkUsers": "逗号分隔的钉钉用户ID（staffId），留空允许所有人",
  "stored.channel.corpId": "企业 ID",
  "stored.channel.corpIdHint": "ww开头的企业ID",
  "stored.channel.corpSecret": "应用 Secret",
  "stored.channel.agentId": "应用 AgentId",
  "stored.channel.agentIdHint": "自建应用的AgentId",
  "stored.channel.callbackToken": "回调 Token",
  "stored.channel.callbackTokenHint": "接收消息回调配置",
  "stored.channel.callbackAesKey": "回调 EncodingAESKey",
  "stored.channel.verificationTokenHint": "事件订阅验证Token",
  "stored.channel.encryptKeyHint": "事件订阅加密Key",
  "stored.channel.fromBotFather": "从 @BotFather 获取",
  "stored.channel.telegramUsers": "逗号分隔的Telegram用户ID，留空允许所有人",
  "stored.channel.fromDiscord": "从 Discord Developer Portal 获取",
  "stored.channel.applicationIdHint": "应用程序ID",
  "stored.channel.guildId": "服务器 ID",
  "stored.channel.guildIdHint": "限制到指定服务器，留空为全局",
  "stored.channel.allowedChannels": "允许的频道ID",
  "stored.channel.allowedChannelsHint": "逗号分隔的频道ID，留空允许所有频道",
} as const;
