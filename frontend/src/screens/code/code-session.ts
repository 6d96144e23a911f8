// Whether a bot's sessions are code sessions: a bot made with the agent type "code", or one
// of the code assistant's managed projects. The code assistant itself is an ordinary
// assistant; its projects are where code is worked on.
import { bots } from "../bots/state";
import { codeProjects } from "./projects";

export function isCodeBot(botId: string): boolean {
  if (!botId) return false;
  return bots.find(botId)?.agentType === "code" || codeProjects.find(botId) !== undefined;
}
