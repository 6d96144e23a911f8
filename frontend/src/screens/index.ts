// The screens of the page, in the order of the navigation. A new screen is a folder here
// with its component and its state, and one entry below.
import type { ComponentType } from "preact";
import type { TextKey } from "../i18n";
import { BotsSlot } from "./bots/BotsSlot";
import { ChatSlot } from "./chat/ChatSlot";
import { LogsScreen } from "./logs/LogsScreen";
import { SessionsSlot } from "./sessions/SessionsSlot";
import { SettingsScreen } from "./settings/SettingsScreen";

export interface ScreenEntry {
  id: string;
  label: TextKey;
  component: ComponentType;
}

export const screens: ScreenEntry[] = [
  { id: "chat", label: "nav.chat", component: ChatSlot },
  { id: "bots", label: "nav.bots", component: BotsSlot },
  { id: "sessions", label: "nav.sessions", component: SessionsSlot },
  { id: "settings", label: "nav.settings", component: SettingsScreen },
  { id: "logs", label: "nav.logs", component: LogsScreen },
];

// Shown first until the chat screen is built.
export const startScreen = "settings";
