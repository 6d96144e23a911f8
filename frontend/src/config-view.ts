// The providers and the default model, and the form that saves a provider.
import type { KelvantoBridge } from "./bridge-types";
import { errorText } from "./bridge-types";
import { byId, el, setStatus } from "./dom";
import { defaultModel, providersPatch, readProviders, type ProviderEntry } from "./providers";

export class ConfigView {
  private providers: ProviderEntry[] = [];
  // The patch carries the whole list: saving before the list was read would drop the rest.
  private loaded = false;

  constructor(private readonly bridge: KelvantoBridge) {
    byId<HTMLFormElement>("provider-form").addEventListener("submit", (ev) => {
      ev.preventDefault();
      void this.save(ev.currentTarget as HTMLFormElement);
    });
  }

  async load(): Promise<void> {
    try {
      this.show(await this.bridge.call("GetConfig"));
    } catch (err) {
      setStatus(`读取配置失败：${errorText(err)}`, true);
    }
  }

  private show(cfg: unknown): void {
    this.providers = readProviders(cfg);
    this.loaded = true;
    byId("default-model").textContent = defaultModel(cfg) || "（未设置）";
    const body = byId<HTMLTableElement>("providers").tBodies[0];
    body.replaceChildren();
    for (const p of this.providers) {
      const row = el("tr");
      row.dataset.provider = p.name;
      row.append(
        el("td", p.name),
        el("td", p.baseURL, "mono"),
        el("td", p.models.join(", "), "mono"),
        el("td", p.defaultModel, "mono"),
      );
      body.append(row);
    }
  }

  private async save(form: HTMLFormElement): Promise<void> {
    if (!this.loaded) {
      setStatus("配置尚未读取，无法保存", true);
      return;
    }
    const data = new FormData(form);
    const field = (k: string) => String(data.get(k) ?? "");
    let patch;
    try {
      patch = providersPatch(this.providers, {
        name: field("name"),
        baseURL: field("baseURL"),
        apiKey: field("apiKey"),
        models: field("models"),
      });
    } catch (err) {
      setStatus(errorText(err), true);
      return;
    }
    try {
      const result = (await this.bridge.call("SaveConfig", patch)) as
        | { model?: unknown; providers?: unknown }
        | null;
      const model = typeof result?.model === "string" && result.model ? result.model : "（未设置）";
      const count = typeof result?.providers === "number" ? result.providers : patch.providers.list.length;
      setStatus(`已保存：当前模型 ${model}，服务商 ${count} 个`);
      (form.elements.namedItem("apiKey") as HTMLInputElement).value = "";
    } catch (err) {
      setStatus(`保存失败：${errorText(err)}`, true);
    }
    await this.load();
  }
}
