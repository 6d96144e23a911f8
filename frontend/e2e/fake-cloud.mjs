// A loopback stand-in for the cloud service, speaking its REST API with the reply envelope
// {"code", "message", "data"}: password sign-in, token refresh, profile, sign-out, the
// notification stream (server-sent events the test pushes), notifications, schedules and
// due reminders. Tokens are "at-<n>" and "rt-<n>"; an unknown access token gets code 10011,
// as the service answers, and so does every call but the sign-in's while `state.expired`
// is set (until the next password sign-in). Every request is recorded.
import { createServer } from "node:http";

const ok = (data) => ({ code: 0, message: "ok", data });

export async function startFakeCloud({ users, notifications = [], reminders = [], schedules = [] }) {
  const requests = [];
  const access = new Map(); // token -> account
  const refresh = new Map(); // token -> account
  const streams = new Set();
  const state = { serial: 0, expired: false, notifications: [...notifications], reminders, schedules: [...schedules] };

  const issue = (account, withRefresh) => {
    const n = ++state.serial;
    access.set(`at-${n}`, account);
    const data = { access_token: `at-${n}`, expires_in: 3600 };
    if (withRefresh) {
      refresh.set(`rt-${n}`, account);
      data.refresh_token = `rt-${n}`;
    }
    return data;
  };

  function bearer(req) {
    const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    return access.get(token);
  }

  function route(method, path, query, body, req) {
    if (method === "POST" && path === "/api/v1/auth/login") {
      const name = body.account || body.email;
      const u = users[name];
      if (!u || u.password !== body.password) return { code: 10001, message: "账号或密码错误" };
      state.expired = false;
      return ok({ ...issue(name, true), user: u.profile });
    }
    if (method === "POST" && path === "/api/v1/auth/refresh-token") {
      const name = refresh.get(body.refresh_token || body.refreshToken);
      if (!name) return { status: 401, body: { code: 10012, message: "refresh token invalid" } };
      return ok(issue(name, false));
    }
    const account = bearer(req);
    if (!account) return { code: 10011, message: "token expired" };
    const authPath = path.startsWith("/api/v1/auth/") || path.startsWith("/api/v1/user/");
    if (!authPath && state.expired) return { code: 10011, message: "token expired" };
    if (path === "/api/v1/auth/me" || path === "/api/v1/user/me") return ok(users[account].profile);
    if (method === "POST" && path === "/api/v1/auth/logout") return ok({});
    if (path === "/api/v1/notifications/unread-count") return ok({ count: state.notifications.filter((n) => n.status !== "read").length });
    if (method === "PUT" && path === "/api/v1/notifications/read-all") {
      for (const n of state.notifications) n.status = "read";
      return ok({});
    }
    const read = /^\/api\/v1\/notifications\/([^/]+)\/read$/.exec(path);
    if (method === "PUT" && read) {
      for (const n of state.notifications) if (n.id === decodeURIComponent(read[1])) n.status = "read";
      return ok({});
    }
    if (path === "/api/v1/notifications") {
      const status = query.get("status");
      const list = state.notifications.filter((n) => !status || n.status === status);
      return ok({ list, total: list.length, page: Number(query.get("page") ?? 1) });
    }
    if (path === "/api/v1/schedules/reminders") return ok({ list: state.reminders });
    if (path === "/api/v1/schedules") return ok({ list: state.schedules, total: state.schedules.length });
    const sched = /^\/api\/v1\/schedules\/([^/]+)(?:\/(complete|reopen))?$/.exec(path);
    if (sched) {
      const s = state.schedules.find((x) => x.id === sched[1]);
      if (!s) return { code: 404, message: "schedule not found" };
      if (method === "DELETE") state.schedules = state.schedules.filter((x) => x !== s);
      if (sched[2] === "complete") s.status = "completed";
      if (sched[2] === "reopen") s.status = "pending";
      return ok(s);
    }
    // Usage uploads and anything else the application may send while signed in.
    return ok({});
  }

  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => (raw += d));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      requests.push({ method: req.method, path: url.pathname, query: url.search });
      if (url.pathname === "/api/v1/notifications/stream") {
        if (!bearer(req)) {
          res.writeHead(401, { "content-type": "application/json" });
          res.end(JSON.stringify({ code: 10011, message: "token expired" }));
          return;
        }
        res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
        res.write(": connected\n\n");
        streams.add(res);
        res.on("close", () => streams.delete(res));
        return;
      }
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = {};
      }
      const out = route(req.method, url.pathname, url.searchParams, body, req);
      const status = out.status ?? 200;
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(out.body ?? out));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    requests,
    state,
    // Sends one server-sent event to every open stream; resolves to how many got it.
    push(type, data) {
      const text = typeof data === "string" ? data : JSON.stringify(data);
      for (const res of streams) res.write(`event: ${type}\ndata: ${text}\n\n`);
      return streams.size;
    },
    streams: () => streams.size,
    count: (path) => requests.filter((r) => r.path === path).length,
    close() {
      for (const res of streams) res.destroy();
      server.closeAllConnections?.();
      server.close();
    },
  };
}
