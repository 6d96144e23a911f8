// What a finished answer has to say about itself besides its text: that a model other than
// the chosen one wrote it, and that a check of the turn failed although the answer may read
// as if all went well.
import type { ChatMessageStep, ModelCall } from "../../api/generated";
import { timeline } from "./steps";
import { explainError } from "../../components/errors";
import type { TextKey } from "../../i18n";

export interface FallbackNotice {
  // The model that answered.
  used: string;
  // The model the turn asked for first ("" when an older record does not say).
  chosen: string;
  // Why the chosen model did not answer ("" when not known).
  reason: string;
}

// The answering call when it was a fallback; null when the chosen model answered.
export function fallbackNotice(calls: readonly ModelCall[] | null | undefined): FallbackNotice | null {
  const answered = calls?.find((c) => c.success && c.fallback);
  if (!answered) return null;
  return {
    used: answered.ref || [answered.provider, answered.model].filter(Boolean).join("/"),
    chosen: answered.fallbackFrom ?? "",
    reason: answered.fallbackReason ?? "",
  };
}

// Why the chosen model did not answer, in words: a missing key is reported by the model
// client under its protocol's name ("openai"), so the chosen provider is named instead and
// that text is not shown. `raw` is the cause to show below ("" for none).
export function fallbackWhy(n: FallbackNotice): { title: TextKey; params: Record<string, string>; raw: string } | null {
  if (!n.reason) return null;
  const provider = n.chosen.includes("/") ? n.chosen.slice(0, n.chosen.indexOf("/")) : n.chosen;
  const e = explainError(n.reason, provider);
  if (e.kind === "noKey" && e.params.provider) return { title: "error.noKeyOf", params: { provider: String(e.params.provider) }, raw: "" };
  return { title: e.title, params: {}, raw: e.raw };
}

// The code gate's finding on a finished turn, as the application records it: a warning step
// whose meta names the reason.
export const kFinalGateMeta = "finalGate";

export interface TurnChecks {
  // The last verification of the turn failed.
  verificationFailed: boolean;
  // The reason the code gate still found with the final answer ("" for none).
  gate: string;
}

export function turnChecks(steps: readonly ChatMessageStep[] | null | undefined): TurnChecks {
  const list = steps ?? [];
  let verificationFailed = false;
  for (const row of timeline(list, false)) {
    if (row.kind === "tool" && row.name === "repo_verify" && (row.status === "ok" || row.status === "failed"))
      verificationFailed = row.status === "failed";
  }
  let gate = "";
  for (const s of list) {
    const reason = s.type === "warning" ? s.meta?.[kFinalGateMeta] : undefined;
    if (typeof reason === "string" && reason) gate = reason;
  }
  return { verificationFailed, gate };
}

