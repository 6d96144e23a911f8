// The models the configured providers offer ("provider/model"), for the bot editor and the
// session's model picker; read again after the settings are saved.
import { signal } from "@preact/signals";
import { call } from "./api/client";
import type { ModelChoice } from "./api/generated";

export class ModelChoices {
  readonly list = signal<readonly ModelChoice[]>([]);
  constructor(private readonly api: typeof call = call) {}

  async load(): Promise<void> {
    try {
      const list = await this.api("ListAvailableModels");
      this.list.value = Array.isArray(list) ? list : [];
    } catch {
      this.list.value = [];
    }
  }
}

export const modelChoices = new ModelChoices();
