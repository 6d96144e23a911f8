// How failures with a model server and with the application itself are named, in Simplified
// Chinese; the main table takes them in, and the English table has the same keys.
export const failureZhCN = {
  "error.quota": "账户的额度或余额已用完",
  "error.quotaDetail": "服务商拒绝了请求，因为账户没有剩余额度或余额（{status}）。请到服务商那里检查套餐或充值；在那之前重试也没有用。",
  "error.streamError": "模型服务器报错，回答停止了",
  "error.streamErrorDetail": "服务器在回答途中报告了它自己的错误，原话见下方。请稍后再试；如果一再出现，请检查服务商的状态或账户。",
  "error.redirect": "服务器把请求转到了别的地址",
  "error.redirectDetail": "{url} 的服务器把请求重定向到了 {to}。应用没有跟过去：密钥只发送给设置里的地址。如果新地址才是对的，请在设置里改成它。",
  "error.webPage": "这个地址返回的是网页，不是接口",
  "error.webPageDetail": "这个地址在应当返回接口数据的地方返回了一个网页。请检查基础地址：它应是接口的地址（通常以 /v1 结尾），而不是服务商网站的地址。",
  "error.notAnthropicApi": "这个地址不是 Anthropic 接口",
  "error.notAnthropicApiDetail": "这个地址没有按 Anthropic 接口的方式应答（{status}）。请检查基础地址：Anthropic 的基础地址是服务器的根地址，不带 /v1。",
  "error.noModelListDetailAnthropic": "这个地址没有模型列表（{status}）。请检查基础地址：Anthropic 的基础地址是服务器的根地址，不带 /v1；如果地址没错，请在设置的“模型”栏里手动填写这个服务器的模型名称。",
  "error.sessionGone": "这个对话已经不存在了",
  "error.sessionGoneDetail": "它已在别处被删除（在另一个窗口里，或在应用之外）。请选择其他对话，或新建一个。",
  "error.hostDown": "应用没有在运行",
  "error.hostDownDetail": "页面与应用的连接断开了：应用已关闭或停止。请重新启动应用。在浏览器中，请打开应用启动时打印的地址：每次启动的令牌都不同，刷新本页面无法重新连接。",
  "error.hostRestarted": "应用已重新启动，地址变了",
  "error.hostRestartedDetail": "应用每次启动都有新的令牌，所以本页面已无法连接到它，刷新也没有用。请打开应用启动时打印的地址（以“kelvanto-host listening on”开头的那一行）：端口不变时，这里输入的内容在那里也在。",
} as const;
