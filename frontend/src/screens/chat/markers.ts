// Texts the application stores in Chinese whatever the page's language (a session's message
// count, the mark a stopped reply ends with, the library's task notices), shown in the
// page's language. The stored texts stay as they are.
import { currentLang, t } from "../../i18n";

// Shown after the text of a turn stopped by the user, as the application stores it.
export const kStoppedMarker = "\n\n[已停止]";

const kStopped = kStoppedMarker.trim();

// A reply's text without the mark its stopped turn ended with, and whether it had one.
export function splitStopped(content: string): { text: string; stopped: boolean } {
  const end = content.trimEnd();
  if (!end.endsWith(kStopped)) return { text: content, stopped: false };
  return { text: end.slice(0, -kStopped.length).trimEnd(), stopped: true };
}

// The whole answer the application stores for a turn that a crash or a kill cut off.
const kInterrupted = "[已中断]";

export function isInterrupted(content: string): boolean {
  return content.trim() === kInterrupted;
}

// After the text of an answer that failed part way (its stream was cut), the same mark.
const kCutMark = `\n\n${kInterrupted}`;

// A reply's text without the mark of a cut answer, and whether it had one: a cut answer is
// shown as cut, never as a finished one.
export function splitCut(content: string): { text: string; cut: boolean } {
  const end = content.trimEnd();
  if (!end.endsWith(kCutMark) || !end.slice(0, -kCutMark.length).trim()) return { text: content, cut: false };
  return { text: end.slice(0, -kCutMark.length).trimEnd(), cut: true };
}

// After the text of an answer the model ended at its output-token limit.
const kLengthMark = "\n\n[已达长度上限]";

// A reply's text without the mark of an answer stopped at the length limit, and whether it
// had one: such an answer is unfinished and shown so.
export function splitLengthLimited(content: string): { text: string; limited: boolean } {
  const end = content.trimEnd();
  if (!end.endsWith(kLengthMark)) return { text: content, limited: false };
  return { text: end.slice(0, -kLengthMark.length).trimEnd(), limited: true };
}

// A session's subtitle: the stored message count in the page's language, other texts as
// they are.
export function sessionSubtitle(desc: string): string {
  const m = /^(\d+) 条消息$/.exec(desc.trim());
  return m ? t("sessions.messageCount", { count: Number(m[1]) }) : desc;
}

// What a tool step is for: the application writes it in Chinese, so a page in another
// language names the tool instead.
export function stepIntent(intent: string, tool: string): string {
  if (!intent) return tool;
  return currentLang.value !== "zh-CN" && /[\u3400-\u9fff]/.test(intent) ? tool : intent;
}
