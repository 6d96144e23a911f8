// Runs in the desktop window's page for window_memory_bench (the driver puts a line
// `const KV_BENCH = {...}` in front of this file). Two phases, one per launch:
//   "seed"    a provider pointing at the driver's stand-in model, a bot, and a session of
//             KV_BENCH.messages stored messages;
//   "measure" the session opened as a person opens it, then every screen opened once, then
//             KV_BENCH.turns streamed turns typed into the composer, then paging back
//             through the whole history.
// Between the steps it tells the driver where it is (the "kelvantoTest" handler) and waits
// for the driver's measurement through a request the driver answers when it is done.
(() => {
  if (window.__kvBenchStarted) return;
  window.__kvBenchStarted = true;

  const post = (d) => window.webkit.messageHandlers.kelvantoTest.postMessage(JSON.stringify(d));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const call = (name, ...args) => window.kelvanto.call(name, ...args);

  async function until(what, test, limit = 120000) {
    const end = Date.now() + limit;
    for (;;) {
      const v = test();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(25);
    }
  }

  // The driver answers this once it has measured the step.
  async function checkpoint(step, extra) {
    post({ step, ...page(), ...extra });
    const reply = await fetch(`${KV_BENCH.url}/bench/wait?step=${encodeURIComponent(step)}`);
    if (!reply.ok) throw new Error(`the driver refused step ${step}: ${reply.status}`);
  }

  // What the page holds right now.
  function page() {
    const list = document.querySelector(".message-list");
    return {
      elements: document.getElementsByTagName("*").length,
      loaded: list ? Number(list.dataset.count) : 0,
      rendered: list ? Number(list.dataset.rendered) : 0,
    };
  }

  // Stored messages that look like a working conversation: questions, and answers in
  // Markdown with lists, a table now and then, and code.
  function storedText(i) {
    if (i % 2 === 0) return `问题 ${i}：这段代码为什么在并发时会丢数据？${"请解释一下原因。".repeat(1 + (i % 5))}`;
    let t = `## 回答 ${i}\n\n原因是两个线程同时写同一个缓冲区。${"锁只保护了一半的路径。".repeat(2 + (i % 6))}\n\n`;
    t += "- 第一步：找出共享的状态\n- 第二步：给写入加锁\n- 第三步：加一个测试\n\n";
    if (i % 3 === 1) t += "```cpp\nstd::lock_guard lock(mu_);\nbuffer_.append(data);\nif (buffer_.size() > kLimit) Flush();\n```\n\n";
    if (i % 5 === 1) t += "| 项目 | 之前 | 之后 |\n|---|---|---|\n| 丢失 | 3 | 0 |\n| 耗时 | 12 ms | 13 ms |\n\n";
    return t + "**结论**：加锁之后问题消失。";
  }

  async function seed() {
    await call("SaveConfig", {
      providers: {
        list: [{ name: "bench", baseURL: `${KV_BENCH.url}/v1`, apiKey: "sk-bench", models: ["bench-model"], capabilities: {} }],
      },
      agents: { defaults: { model: { primary: "bench/bench-model", fallbacks: [] } } },
    });
    const bot = await call("CreateBot", {
      name: "Bench", desc: "memory bench", type: "", icon: "", avatar: "", model: "bench/bench-model",
      agentType: "assistant", repoPath: "", agents: "", soul: "", identity: "", user: "",
    });
    const session = await call("CreateChatSession", { bot_id: bot.id, title: "bench", desc: "" });
    await call("UpdateSessionModel", bot.id, session.id, "bench/bench-model");
    const t0 = 1700000000000;
    for (let i = 0; i < KV_BENCH.messages; i++) {
      await call("SaveChatMessage", bot.id, session.id, {
        id: `m-${i}`, user_id: "", bot_id: bot.id, role: i % 2 ? "assistant" : "user",
        content: storedText(i), timestamp: t0 + i * 60000,
      });
    }
    const back = await call("LoadRecentChatMessages", bot.id, session.id, 1);
    if (back.length !== 1 || back[0].id !== `m-${KV_BENCH.messages - 1}`) throw new Error("the stored messages did not read back");
    post({ step: "seeded", bot: bot.id, session: session.id });
  }

  async function sendAndWait(text) {
    const box = await until("the composer", () => {
      const b = document.querySelector("textarea[name=message]");
      return b && !b.disabled && document.querySelector("button[data-action=send]") ? b : null;
    });
    const before = page().loaded;
    box.focus();
    box.value = text;
    box.dispatchEvent(new Event("input", { bubbles: true }));
    box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    // The live answer came and went, and the page is ready for the next message.
    await until("the turn to start", () => document.querySelector(".msg.live") || page().loaded !== before);
    await until("the turn to end", () => !document.querySelector(".msg.live") && document.querySelector("button[data-action=send]"));
  }

  async function measure() {
    const { bot, session } = KV_BENCH;
    document.querySelector('button[data-screen="chat"]')?.click();
    const select = await until("the bot chooser", () => {
      const s = document.querySelector("select[name=bot]");
      return s && [...s.options].some((o) => o.value === bot) ? s : null;
    });
    if (select.value !== bot) {
      select.value = bot;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    }
    const open = await until("the session", () => document.querySelector(`.session[data-session="${session}"] .session-open`));
    open.click();
    await until("the newest page of the history", () => page().loaded >= 50 && document.querySelector(`.msg[data-id="m-${KV_BENCH.messages - 1}"]`));
    await checkpoint("opened");

    // Every screen of the navigation opened once, then back to the chat and its session.
    for (const id of [...document.querySelectorAll("nav button[data-screen]")].map((b) => b.dataset.screen)) {
      document.querySelector(`nav button[data-screen="${id}"]`).click();
      await until(`the ${id} screen`, () => document.querySelector(`nav button[data-screen="${id}"][aria-current="page"]`) && document.querySelector("main h2"));
    }
    document.querySelector('button[data-screen="chat"]').click();
    await until("the session again", () => document.querySelector(`.msg[data-id="m-${KV_BENCH.messages - 1}"]`));
    await checkpoint("screens");

    for (let i = 0; i < KV_BENCH.turns; i++) {
      await sendAndWait(`第 ${i} 轮：再解释一次，这次举个例子。`);
      if ((i + 1) % 50 === 0) post({ step: "progress", turns: i + 1 });
    }
    const answers = document.querySelectorAll(".message-list .msg.assistant");
    await checkpoint("turns", { last: answers.length ? answers[answers.length - 1].innerText.slice(0, 120) : "" });

    // Back through the whole history, as Home on the list does, until a page brings nothing.
    const list = document.querySelector(".message-list");
    for (;;) {
      const loaded = page().loaded;
      list.scrollTop = 0;
      list.dispatchEvent(new Event("scroll"));
      try {
        await until("an older page", () => page().loaded > loaded, 10000);
      } catch {
        break;
      }
    }
    await checkpoint("paged");
    post({ step: "done" });
  }

  const run = async () => {
    await until("the page", () => window.kelvanto && document.body.dataset.ready === "true");
    if (KV_BENCH.phase === "seed") await seed();
    else await measure();
  };
  run().catch((err) =>
    post({
      step: "error",
      message: `${err}\n${JSON.stringify(page())} ${(() => { const l = document.querySelector(".message-list"); return l ? [l.scrollTop, l.scrollHeight, l.clientHeight].join(",") : ""; })()}\n${document.body.innerText.slice(0, 600)}`,
    }),
  );
})();
