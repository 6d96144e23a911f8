// Values the application stores in Chinese (stored-zh-CN.ts), shown in the page's language.
// Only a value that is still exactly the stored original is translated: a name the user
// typed stays as typed, and nothing here changes what is stored.
import { kSpecialAssistantIDs } from "../screens/bots/ids";
import { t, type TextKey } from "./index";
import { storedZhCN } from "./stored-zh-CN";

type StoredKey = keyof typeof storedZhCN;

function shown(key: StoredKey | undefined, value: string): string {
  return key && value.trim() === storedZhCN[key] ? t(key as TextKey) : value;
}

// The special assistants' kinds, in the order of their identifiers.
const kAssistantKinds = new Map<string, string>(kSpecialAssistantIDs.map((id, i) => [id, ["schedule", "ppt", "official", "code"][i]]));

function assistantKey(botId: string, field: "name" | "desc"): StoredKey | undefined {
  const kind = kAssistantKinds.get(botId);
  return kind ? (`stored.bot.${kind}.${field}` as StoredKey) : undefined;
}

export const shownBotName = (botId: string, name: string) => shown(assistantKey(botId, "name"), name);
export const shownBotDesc = (botId: string, desc: string) => shown(assistantKey(botId, "desc"), desc);

export const shownSessionTitle = (title: string) => shown("stored.session.schedule", title);

const kChannelTexts = new Map<string, StoredKey>(
  (Object.keys(storedZhCN) as StoredKey[]).filter((k) => k.startsWith("stored.channel.")).map((k) => [storedZhCN[k], k]),
);

// A channel plugin's name, or one of its fields' labels or placeholders.
export const shownChannelText = (text: string) => shown(kChannelTexts.get(text.trim()), text);
