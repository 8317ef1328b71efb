// What the browser suite and the benchmark share: a loopback server for the
// built page with the policy header the installer's shell sends, and a fake
// window.__ORBANA__ that speaks the command contract the shell publishes in
// installer/contract/commands.json.
//
// The fake lives in node: the page's global forwards every call through an
// exposed binding, so a scenario answers calls with plain functions, keeps
// replies back until it releases them, rejects with text, and emits events.
// A command name, an argument key or an event name outside the contract, a
// missing required argument, a page error and a policy violation are
// recorded as faults; a suite checks `faults` after each scenario.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

// The configured policy; the shell adds the script's hash to script-src.
export const BASE_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self'",
  "img-src 'self' data: blob:",
];

/** The script's policy source as the shell's embed step forms it. */
export function scriptHashSource(bytes) {
  return `'sha256-${crypto.createHash("sha256").update(bytes).digest("base64")}'`;
}

/** The three files of dist/ and the policy that goes with the document. */
export function loadDist(dist) {
  const assets = fs.readdirSync(path.join(dist, "assets"));
  const scripts = assets.filter((f) => f.endsWith(".js"));
  const styles = assets.filter((f) => f.endsWith(".css"));
  if (scripts.length !== 1 || styles.length !== 1 || assets.length !== 2) {
    throw new Error(`dist/assets must hold one script and one style sheet, has: ${assets.join(", ")}`);
  }
  const files = new Map();
  files.set("/index.html", fs.readFileSync(path.join(dist, "index.html")));
  for (const f of assets) files.set(`/assets/${f}`, fs.readFileSync(path.join(dist, "assets", f)));
  const script = files.get(`/assets/${scripts[0]}`);
  const policy = BASE_POLICY.map((d) => (d.startsWith("script-src ") ? `${d} ${scriptHashSource(script)}` : d)).join("; ");
  return { files, policy, script: scripts[0], style: styles[0] };
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

/**
 * Serves dist on 127.0.0.1 the way the shell serves its embedded assets;
 * `extra` adds documents by key (the benchmark's empty page).
 */
export async function serveDist(dist, extra = {}) {
  const { files, policy } = loadDist(dist);
  for (const [key, body] of Object.entries(extra)) files.set(key, Buffer.from(body));
  const server = http.createServer((req, res) => {
    const key = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const hit = files.has(key) ? key : "/index.html";
    // Hashed asset names never change their content, so the browser may keep
    // them (and its compiled script) across pages; the document is never kept.
    const cache = hit.startsWith("/assets/") ? "max-age=3600, immutable" : "no-store";
    const headers = { "Content-Type": TYPES[path.extname(hit)] ?? TYPES[".html"], "Cache-Control": cache };
    if (hit.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(files.get(hit));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, policy, close: () => new Promise((r) => server.close(r)) };
}

/** A rejection the fake sends with the given error text. */
export class Rejection {
  constructor(text) {
    this.text = text;
  }
}
export const reject = (text) => new Rejection(text);

/** A reply that the scenario releases later. */
export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

function typeError(type, value) {
  switch (type) {
    case "text":
      return typeof value === "string" ? null : "expected a string";
    case "boolean":
      return typeof value === "boolean" ? null : "expected a boolean";
    case "port":
      return Number.isInteger(value) && value >= 0 && value <= 65535 ? null : "expected an integer from 0 to 65535";
    case "DatabaseConfigInput":
      return value && typeof value === "object" && typeof value.type === "string" ? null : "expected an object with a text type";
    case "InstallConfig":
      return value && typeof value === "object" && ["installDir", "installMode", "database"].every((k) => k in value)
        ? null
        : "expected an InstallConfig";
    default:
      return `unknown type ${type}`;
  }
}

export class FakeBridge {
  constructor(contract, platform) {
    this.commands = new Map(contract.commands.map((c) => [c.name, c]));
    this.events = new Set(Object.keys(contract.events ?? {}));
    this.platform = platform;
    this.handlers = new Map();
    this.calls = [];
    this.faults = [];
    this.console = [];
    this.page = null;
  }

  /** Answers `name` with a value, a function of the arguments, a Rejection or a promise. */
  on(name, reply) {
    if (!this.commands.has(name)) throw new Error(`scenario answers ${name}, which the contract lacks`);
    this.handlers.set(name, reply);
    return this;
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  async handle(name, args) {
    const contract = this.commands.get(name);
    this.calls.push({ name, args });
    if (!contract) {
      this.faults.push(`command outside the contract: ${name}`);
      return { ok: false, error: `command ${name} not found` };
    }
    const given = args && typeof args === "object" ? args : {};
    for (const key of Object.keys(given)) {
      if (!contract.args.some((a) => a.key === key)) this.faults.push(`${name}: argument key outside the contract: ${key}`);
    }
    for (const a of contract.args) {
      const present = given[a.key] !== undefined && given[a.key] !== null;
      if (!present) {
        if (a.required) this.faults.push(`${name}: required argument ${a.key} is missing`);
        continue;
      }
      const why = typeError(a.type, given[a.key]);
      if (why) return { ok: false, error: `invalid args \`${a.key}\` for command \`${name}\`: ${why}` };
    }
    let reply = this.handlers.has(name) ? this.handlers.get(name) : contract.reply;
    try {
      if (typeof reply === "function") reply = reply(given);
      reply = await reply;
    } catch (err) {
      reply = reject(String(err?.message ?? err));
    }
    if (reply instanceof Rejection) {
      if (contract.rejects === false && !reply.beyondContract) this.faults.push(`${name} rejected, though the contract says it never does`);
      return { ok: false, error: reply.text };
    }
    return { ok: true, value: reply === undefined ? null : reply };
  }

  /** Sends an event to the page's listeners. */
  async emit(event, payload) {
    if (!this.events.has(event)) throw new Error(`event outside the contract: ${event}`);
    await this.page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
  }

  async listenerCount(event) {
    return this.page.evaluate((e) => window.__fakeListenerCount(e), event);
  }

  /** Installs the fake into a fresh page of `context`, before any page script runs. */
  async attach(page) {
    this.page = page;
    await page.exposeBinding("__fakeInvoke", (_source, name, args) => this.handle(name, args));
    await page.exposeBinding("__fakeFault", (_source, text) => this.faults.push(text));
    page.on("pageerror", (err) => this.faults.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      const text = msg.text();
      this.console.push({ type: msg.type(), text });
      if (/Content Security Policy/i.test(text)) this.faults.push(`policy: ${text}`);
    });
    await page.addInitScript(
      ({ platform, events }) => {
        const listeners = new Map();
        document.addEventListener("securitypolicyviolation", (e) =>
          window.__fakeFault(`policy violation: ${e.violatedDirective} ${e.blockedURI}`),
        );
        window.__closeRequests = 0;
        window.close = () => {
          window.__closeRequests += 1;
        };
        window.__fakeEmit = (event, payload) => {
          for (const cb of [...(listeners.get(event) ?? [])]) cb({ event, id: 0, payload });
        };
        window.__fakeListenerCount = (event) => (listeners.get(event) ?? new Set()).size;
        window.__ORBANA__ = {
          platform,
          invoke: (cmd, args) =>
            window.__fakeInvoke(cmd, args === undefined ? null : JSON.parse(JSON.stringify(args))).then((r) =>
              r.ok ? r.value : Promise.reject(r.error),
            ),
          listen: (event, cb) => {
            if (!events.includes(event)) {
              window.__fakeFault(`listen outside the contract: ${event}`);
              return Promise.reject(`event ${event} not allowed`);
            }
            if (!listeners.has(event)) listeners.set(event, new Set());
            listeners.get(event).add(cb);
            return Promise.resolve(() => listeners.get(event).delete(cb));
          },
        };
      },
      { platform: this.platform, events: [...this.events] },
    );
  }
}
