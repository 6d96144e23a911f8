// Whether a bot's sessions are code sessions: a bot made with the agent type "code", the
// code assistant, or one of its managed projects.
import { bots } from "../bots/state";
import { codeProjects, kCodeAssistantID } from "./projects";

export function isCodeBot(botId: string): boolean {
  if (!botId) return false;
  return botId === kCodeAssistantID || bots.find(botId)?.agentType === "code" || codeProjects.find(botId) !== undefined;
}
