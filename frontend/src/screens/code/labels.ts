// Display texts of the code task's machine values. A value this page does not know (a newer
// application) is shown as it comes rather than hidden.
import { t, type TextKey } from "../../i18n";

export const kStatuses = ["idle", "working", "changed", "verifying", "verified", "verification_failed", "gated", "done", "restored", "stopped", "interrupted"] as const;
export const kPhases = ["reading", "editing", "verifying", "waiting_on_hook", "blocked", "done"] as const;

const statusKeys: Record<(typeof kStatuses)[number], TextKey> = {
  idle: "code.status.idle",
  working: "code.status.working",
  changed: "code.status.changed",
  verifying: "code.status.verifying",
  verified: "code.status.verified",
  verification_failed: "code.status.verificationFailed",
  gated: "code.status.gated",
  done: "code.status.done",
  restored: "code.status.restored",
  stopped: "code.status.stopped",
  interrupted: "code.status.interrupted",
};

const phaseKeys: Record<(typeof kPhases)[number], TextKey> = {
  reading: "code.phase.reading",
  editing: "code.phase.editing",
  verifying: "code.phase.verifying",
  waiting_on_hook: "code.phase.waitingOnHook",
  blocked: "code.phase.blocked",
  done: "code.phase.done",
};

const sourceKeys: Record<string, TextKey> = {
  manual: "code.source.manual",
  detected: "code.source.detected",
  profile: "code.source.profile",
};

const checkpointKeys: Record<string, TextKey> = {
  auto: "code.checkpoint.auto",
  before_restore: "code.checkpoint.beforeRestore",
};

const fileStatusKeys: Record<string, TextKey> = {
  added: "code.diff.added",
  deleted: "code.diff.deleted",
  modified: "code.diff.modified",
};

function lookup(keys: Record<string, TextKey>, value: string): string {
  return Object.hasOwn(keys, value) ? t(keys[value]) : value;
}

export const statusLabel = (status: string) => lookup(statusKeys, status);
export const phaseLabel = (phase: string) => lookup(phaseKeys, phase);
export const sourceLabel = (source: string) => lookup(sourceKeys, source);
export const checkpointTypeLabel = (type: string) => lookup(checkpointKeys, type);
export const fileStatusLabel = (status: string) => lookup(fileStatusKeys, status);
