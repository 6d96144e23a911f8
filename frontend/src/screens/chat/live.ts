// The unfinished assistant message of a running turn: fed by the turn's events, or rebuilt
// from the application's snapshot after the page was reloaded or the session re-opened.
// Each part is its own signal, so a delta re-renders this message only.
import { batch, signal } from "@preact/signals";
import type { ChatDelta, ChatMessageRecord, ChatMessageStep, ChatStepEvent, ChatStreamSnapshot, ModelCall } from "../../api/generated";
import { mergeStep, stepOf } from "./steps";

export type LivePhase = "sending" | "streaming" | "stopping" | "stopped" | "failed";

// When each tool call was announced and answered, as this page saw it (Unix ms).
export type ToolTimes = Map<string, { start: number; end?: number }>;

export class LiveTurn {
  readonly content = signal("");
  readonly reasoning = signal("");
  readonly steps = signal<readonly ChatMessageStep[]>([]);
  readonly phase = signal<LivePhase>("sending");
  readonly error = signal("");
  readonly toolTimes: ToolTimes = new Map();
  model: string;
  modelCalls: ModelCall[] | null = null;

  constructor(
    readonly id: string,
    readonly startedAt: number,
    model = "",
  ) {
    this.model = model;
  }

  static fromSnapshot(s: ChatStreamSnapshot, now: number): LiveTurn {
    const live = new LiveTurn(s.assistantId || `stream-${now}`, s.startedAt || now, s.model ?? "");
    batch(() => {
      live.content.value = s.content ?? "";
      live.reasoning.value = s.reasoningContent ?? "";
      live.steps.value = s.steps ?? [];
      live.phase.value = "streaming";
    });
    live.modelCalls = s.modelCalls ?? null;
    return live;
  }

  get running(): boolean {
    const p = this.phase.value;
    return p === "sending" || p === "streaming" || p === "stopping";
  }

  // Applied in the order the application applies them: text, reasoning, then clearing.
  applyDelta(p: ChatDelta): void {
    batch(() => {
      if (typeof p.content === "string" && p.content !== "") this.content.value += p.content;
      if (typeof p.reasoningContentDelta === "string" && p.reasoningContentDelta.trim() !== "")
        this.reasoning.value += p.reasoningContentDelta;
      if (p.clear === true) this.content.value = "";
      if (this.phase.value === "sending") this.phase.value = "streaming";
    });
  }

  addStep(p: ChatStepEvent, now: number): void {
    const step = stepOf(p as ChatMessageStep & Record<string, unknown>);
    const id = step.toolCallId ?? "";
    if (id && step.type === "tool_call" && !this.toolTimes.has(id)) this.toolTimes.set(id, { start: now });
    if (id && step.type === "tool_result") {
      const t = this.toolTimes.get(id);
      if (t && t.end === undefined) t.end = now;
    }
    batch(() => {
      this.steps.value = mergeStep(this.steps.value, step);
      if (this.phase.value === "sending") this.phase.value = "streaming";
    });
  }

  // The message as it stands, for the list once the turn is over.
  record(botId: string, now: number, marker: string): ChatMessageRecord {
    const content = this.content.value;
    return {
      id: this.id,
      user_id: "",
      bot_id: botId,
      role: "assistant",
      content: marker && content ? `${content}${marker}` : content,
      reasoningContent: this.reasoning.value || undefined,
      timestamp: now,
      startedAt: this.startedAt,
      model: this.model || undefined,
      steps: [...this.steps.value],
    };
  }
}

// A turn event that came before the running turn was rebuilt.
export type Buffered = { delta: ChatDelta } | { step: ChatStepEvent; at: number };

// The number of leading texts that `whole` already ends with, joined: events the snapshot
// was taken after.
function includedPrefix(texts: readonly string[], whole: string): number {
  for (let k = texts.length; k > 0; k--) if (whole.endsWith(texts.slice(0, k).join(""))) return k;
  return 0;
}

// Applies the events that arrived while the snapshot was read. Its text and reasoning may
// already hold the first of them: those pieces are skipped. Steps merge the way the
// snapshot merged them, so one applied twice changes nothing.
export function replayBuffered(live: LiveTurn, events: readonly Buffered[]): void {
  const deltas = events.flatMap((e) => ("delta" in e ? [e.delta] : []));
  const texts = deltas.filter((d) => d.content).map((d) => d.content ?? "");
  const thoughts = deltas.filter((d) => d.reasoningContentDelta?.trim()).map((d) => d.reasoningContentDelta ?? "");
  let skipText = includedPrefix(texts, live.content.value);
  let skipThought = includedPrefix(thoughts, live.reasoning.value);
  for (const e of events) {
    if ("step" in e) {
      live.addStep(e.step, e.at);
      continue;
    }
    const d = { ...e.delta };
    if (d.content && skipText > 0) {
      skipText--;
      delete d.content;
    }
    if (d.reasoningContentDelta?.trim() && skipThought > 0) {
      skipThought--;
      delete d.reasoningContentDelta;
    }
    live.applyDelta(d);
  }
}
