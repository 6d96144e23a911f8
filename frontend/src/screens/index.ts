// The screens of the page, in the order of the navigation. A new screen is a folder here
// with its component and its state, and one entry below.
import type { ComponentType } from "preact";
import type { TextKey } from "../i18n";
import { AccountScreen } from "./account/AccountScreen";
import { BotsScreen } from "./bots/BotsScreen";
import { ChatScreen, ChatSide } from "./chat/ChatScreen";
import { ExtensionsScreen } from "./extensions/ExtensionsScreen";
import { GatewayScreen } from "./gateway/GatewayScreen";
import { LiteratureScreen } from "./literature/LiteratureScreen";
import { LogsScreen } from "./logs/LogsScreen";
import { SchedulesScreen } from "./schedules/SchedulesScreen";
import { SettingsScreen } from "./settings/SettingsScreen";

export interface ScreenEntry {
  id: string;
  label: TextKey;
  component: ComponentType;
  // What the screen shows in the side panel below the navigation.
  side?: ComponentType;
}

// The chat screen lists the bot's sessions in the side panel.
export const screens: ScreenEntry[] = [
  { id: "chat", label: "nav.chat", component: ChatScreen, side: ChatSide },
  { id: "bots", label: "nav.bots", component: BotsScreen },
  { id: "literature", label: "nav.literature", component: LiteratureScreen },
  { id: "schedules", label: "nav.schedules", component: SchedulesScreen },
  { id: "extensions", label: "nav.extensions", component: ExtensionsScreen },
  { id: "account", label: "nav.account", component: AccountScreen },
  { id: "settings", label: "nav.settings", component: SettingsScreen },
  { id: "system", label: "nav.system", component: GatewayScreen },
  { id: "logs", label: "nav.logs", component: LogsScreen },
];
