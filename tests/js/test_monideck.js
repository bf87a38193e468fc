// The web page against the running bridge: the page as the bridge serves it,
// its script run with a minimal document, a fetch that behaves like a
// browser's cross-origin fetch (Origin header, CORS preflight for the JSON
// POSTs, the reply's Access-Control-Allow-Origin checked) and the real "ws"
// WebSocket client. Checks the state text, Start and Stop, the level meter
// fed by the live stream, audio stopped by the bridge when its capture device
// went away, and the messages for a failed Start and for a bridge that has
// gone away.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const vm = require("node:vm");
const WebSocket = require("ws");
const { SOURCE_DIR, freePort, sleep, tempDir, startPulse, startBridge } = require("./support/bridge");

const IDS = ["start", "stop", "state", "meter", "meter-bar", "stream", "message"];

function makeElement(id) {
  const listeners = {};
  return {
    id, textContent: "", className: "", disabled: false, dataset: {}, style: {}, attrs: {},
    setAttribute(k, v) { this.attrs[k] = String(v); },
    getAttribute(k) { return this.attrs[k]; },
    addEventListener(type, f) { (listeners[type] = listeners[type] || []).push(f); },
    click() { if (!this.disabled) (listeners.click || []).forEach((f) => f()); },
  };
}

const SIMPLE_TYPES = ["application/x-www-form-urlencoded", "multipart/form-data", "text/plain"];

// Loads the page's script as a browser would run it, from pageOrigin, with
// the query string given. Returns { el, requests, firstRequests, streams,
// close }: every request as "METHOD URL", those made before the page first
// showed a state (while it still says "connecting..."), and the URL of every
// WebSocket it opened.
function loadPage(html, pageOrigin, search) {
  const script = /<script>([\s\S]*)<\/script>/.exec(html)[1];
  const el = {};
  for (const id of IDS) el[id] = makeElement(id);
  const requests = [];
  const firstRequests = [];
  const streams = [];
  const timers = new Set();
  const sockets = [];
  let closed = false;

  function later(f, ms, repeat) {
    if (closed) return 0;
    const h = (repeat ? setInterval : setTimeout)(() => { if (!closed) f(); }, ms);
    timers.add(h);
    return h;
  }

  async function browserFetch(url, opts = {}) {
    if (closed) throw new TypeError("Failed to fetch (the page is closed)");
    const method = opts.method || "GET";
    const headers = opts.headers || {};
    if (el.state.textContent === "connecting...") firstRequests.push(`${method} ${url}`);
    const names = Object.keys(headers).map((h) => h.toLowerCase()).sort();
    const simple = ["GET", "HEAD", "POST"].includes(method) && names.every((n) =>
      n === "content-type" && SIMPLE_TYPES.includes(String(headers["Content-Type"] || headers[n])));
    if (!simple) {
      requests.push(`OPTIONS ${url}`);
      const pre = await fetch(url, {
        method: "OPTIONS",
        headers: { Origin: pageOrigin, "Access-Control-Request-Method": method,
                   ...(names.length ? { "Access-Control-Request-Headers": names.join(",") } : {}) },
      });
      const allowOrigin = pre.headers.get("access-control-allow-origin");
      const allowMethods = (pre.headers.get("access-control-allow-methods") || "").split(/,\s*/);
      const allowHeaders = (pre.headers.get("access-control-allow-headers") || "")
        .toLowerCase().split(/,\s*/);
      if (!pre.ok || (allowOrigin !== "*" && allowOrigin !== pageOrigin) ||
          !allowMethods.includes(method) || !names.every((n) => allowHeaders.includes(n))) {
        throw new TypeError("Failed to fetch (preflight refused)");
      }
    }
    requests.push(`${method} ${url}`);
    const resp = await fetch(url, { ...opts, headers: { ...headers, Origin: pageOrigin } });
    const allowOrigin = resp.headers.get("access-control-allow-origin");
    if (allowOrigin !== "*" && allowOrigin !== pageOrigin) {
      throw new TypeError("Failed to fetch (no CORS header)");
    }
    return resp;
  }

  class BrowserWebSocket extends WebSocket {
    constructor(url) {
      // A closed page connects nowhere: an answer that arrives after close()
      // would otherwise open a socket that keeps this process alive.
      if (closed) throw new Error("the page is closed");
      super(url, { origin: pageOrigin });
      streams.push(url);
      sockets.push(this);
      this.on("error", () => {});
    }
  }

  const u = new URL(pageOrigin);
  const window = {
    location: { protocol: u.protocol, host: u.host, hostname: u.hostname, port: u.port, search },
    setTimeout: (f, ms) => later(f, ms, false),
    setInterval: (f, ms) => later(f, ms, true),
    requestAnimationFrame: (f) => later(f, 16, false),
  };
  const context = vm.createContext({
    window, document: { getElementById: (id) => el[id] || null },
    fetch: browserFetch, WebSocket: BrowserWebSocket, URLSearchParams, URL, DataView, ArrayBuffer,
    Math, Date, JSON, String, parseInt, Promise, console,
  });
  vm.runInContext(script, context);
  return {
    el, requests, firstRequests, streams,
    close() {
      closed = true;
      for (const h of timers) { clearTimeout(h); clearInterval(h); }
      for (const s of sockets) s.terminate();
    },
  };
}

// The bridge whose log a time-out shows, if any.
let g_bridge = null;

async function until(what, cond, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (cond()) return;
    await sleep(20);
  }
  assert.fail(`timed out waiting for ${what}` + (g_bridge ? `; bridge log:\n${g_bridge.log()}` : ""));
}

test("the page drives the bridge: state, failed Start, Start, live meter, Stop, device gone, bridge gone",
     { timeout: 120000 }, async () => {
  // The tests' routing helper (tests/support/route_stub.h): its "up" fails
  // while the setting "up.exit" exists and otherwise names the monitor of
  // SystemOutput for the capture.
  const helper = process.env.ROUTE_HELPER_STUB;
  assert.ok(helper, "ROUTE_HELPER_STUB is not set");
  const pulse = await startPulse();
  const tmp = tempDir("monideck");
  const port = await freePort();
  let webPort = await freePort();
  while (webPort === port) webPort = await freePort();
  fs.writeFileSync(path.join(tmp, "up.exit"), "1");
  fs.writeFileSync(path.join(tmp, "map"), "CAPTURE_DEVICE=Monitor of SystemOutput\n");
  fs.writeFileSync(path.join(tmp, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });

  const bridge = await startBridge({
    ...pulse.env,
    PATH: `${tmp}:${process.env.PATH}`,
    PORT: String(port), WEBUI_PORT: String(webPort), WEBUI_DIR: path.join(SOURCE_DIR, "webui"),
    CAPTURE_DEVICE: "Monitor of SystemOutput",
    BRIDGE_ROUTE_HELPER: helper, ROUTE_HELPER_DIR: tmp, BRIDGE_CHANNEL_MAP: path.join(tmp, "channels"),
  }, "ready: press Start");
  g_bridge = bridge;
  let page = null;
  try {
    const pageOrigin = `http://127.0.0.1:${webPort}`;
    const html = await (await fetch(`${pageOrigin}/`)).text();
    assert.strictEqual(html, fs.readFileSync(path.join(SOURCE_DIR, "webui", "monideck.html"), "utf8"));
    page = loadPage(html, pageOrigin, `?port=${port}`);
    const { el } = page;

    await until("state stopped", () => el.state.textContent === "stopped");
    assert.strictEqual(el.start.disabled, false);
    assert.strictEqual(el.stop.disabled, true);
    await until("stream connected", () => /connected, no audio/.test(el.stream.textContent));

    // Start fails: clear message, still stopped.
    el.start.click();
    await until("start failure message", () => /Start failed/.test(el.message.textContent));
    assert.strictEqual(el.message.className, "error");
    assert.match(el.message.textContent, /audio start failed/);
    await until("state stopped after failure", () => el.state.textContent === "stopped");
    assert.ok(bridge.lines.some((l) => l.includes("control: start FAILED (rolled back)")), bridge.log());
    // The POST went through the browser's preflight.
    const startUrl = `http://127.0.0.1:${port}/control/start`;
    const i = page.requests.indexOf(`POST ${startUrl}`);
    assert.ok(i > 0 && page.requests[i - 1] === `OPTIONS ${startUrl}`, page.requests.join(", "));
    assert.ok(page.requests.includes(`GET http://127.0.0.1:${port}/control/state`));

    // Start succeeds.
    fs.unlinkSync(path.join(tmp, "up.exit"));
    await until("Start enabled again", () => !el.start.disabled);
    el.start.click();
    await until("state running", () => el.state.textContent === "running", 20000);
    assert.strictEqual(el.message.className, "info");
    await until("Stop enabled, Start disabled", () => !el.stop.disabled && el.start.disabled);
    await until("stream live", () => el.stream.dataset.live === "1");
    assert.match(el.stream.textContent, /^Stream: live \(\d+ frames\)$/);

    // A tone played on the system output moves the meter.
    const wav = path.join(tmp, "tone.wav");
    assert.strictEqual(spawnSync("sox", ["-n", "-r", "48000", "-c", "2", "-b", "16", wav,
                                         "synth", "4", "sine", "440", "vol", "0.5"]).status, 0);
    const play = require("node:child_process").spawn("paplay", ["--device=sysout", wav],
      { env: { ...process.env, ...pulse.env }, stdio: "ignore" });
    try {
      await until("meter above 10%", () => Number(el.meter.attrs["aria-valuenow"]) > 10, 8000);
      assert.match(el["meter-bar"].style.width, /^\d+%$/);
    } finally {
      play.kill();
    }

    el.stop.click();
    await until("state stopped after Stop", () => el.state.textContent === "stopped", 20000);
    assert.match(el.message.textContent, /Audio stopped/);
    assert.ok(bridge.lines.some((l) => l.includes("control: stop complete; audio is now stopped")));

    // The captured output goes away under running audio: the bridge stops
    // audio by itself, and the page's next poll shows it.
    el.start.click();
    await until("state running again", () => el.state.textContent === "running", 20000);
    const pactl = (...args) => spawnSync("pactl", args, { env: { ...process.env, ...pulse.env }, encoding: "utf8" });
    const sysout = pactl("list", "short", "modules").stdout.split("\n").find((l) => l.includes("sink_name=sysout"));
    assert.ok(sysout, "the module of sysout is not listed");
    assert.strictEqual(pactl("unload-module", sysout.split("\t")[0]).status, 0);
    await until("state stopped after the device went away", () => el.state.textContent === "stopped", 15000);
    await until("Start enabled, Stop disabled after the device went away", () => !el.start.disabled && el.stop.disabled);
    assert.ok(bridge.lines.some((l) => l.includes('warning: the capture device "Monitor of SystemOutput" stopped moving')),
              bridge.log());

    // The bridge goes away: the next poll says so, and Start says so too.
    assert.strictEqual(await bridge.stop(), 0, bridge.log());
    await until("unreachable", () => el.state.textContent === "unreachable", 10000);
    assert.strictEqual(el.message.className, "error");
    assert.match(el.message.textContent, new RegExp(`Cannot reach the bridge at http://127\\.0\\.0\\.1:${port}`));
    await until("Start enabled while unreachable", () => !el.start.disabled);
    el.start.click();
    await until("start failure while unreachable",
                () => /^Start failed: Cannot reach/.test(el.message.textContent));
    await until("stream disconnected", () => el.stream.textContent === "Stream: not connected");
  } finally {
    if (page) page.close();
    g_bridge = null;
    bridge.child.kill("SIGKILL");
    pulse.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test("the control port defaults to 8765 and ?port= must be a port number", async () => {
  const html = fs.readFileSync(path.join(SOURCE_DIR, "webui", "monideck.html"), "utf8");
  for (const [host, search, expected] of [
    ["127.0.0.1", "", "127.0.0.1:8765"], ["127.0.0.1", "?port=9123", "127.0.0.1:9123"],
    ["127.0.0.1", "?port=0", "127.0.0.1:8765"], ["127.0.0.1", "?port=70000", "127.0.0.1:8765"],
    ["127.0.0.1", "?port=12ab", "127.0.0.1:8765"], ["127.0.0.1", "?x=1&port=4000", "127.0.0.1:4000"],
    ["localhost", "?port=4000", "localhost:4000"], ["example.org", "", "127.0.0.1:8765"]]) {
    const page = loadPage(html, `http://${host}:8766`, search);
    try {
      await until(`first request for ${search}`, () => page.requests.length > 0);
      assert.strictEqual(page.requests[0], `GET http://${expected}/control/state`, `${host} ${search}`);
    } finally {
      page.close();
    }
  }
});

test("the page asks its own origin for the control API only when that may be the control port",
     { timeout: 60000 }, async () => {
  const pulse = await startPulse();
  let port = await freePort();
  let webPort = await freePort();
  while (port === 8765 || port === 8766) port = await freePort();
  while ([8765, 8766, port].includes(webPort)) webPort = await freePort();
  const bridge = await startBridge({
    ...pulse.env, PORT: String(port), WEBUI_PORT: String(webPort),
    WEBUI_DIR: path.join(SOURCE_DIR, "webui"), CAPTURE_DEVICE: "Monitor of SystemOutput",
  }, "ready: press Start");
  g_bridge = bridge;
  const html = fs.readFileSync(path.join(SOURCE_DIR, "webui", "monideck.html"), "utf8");
  const state = (p) => `GET http://127.0.0.1:${p}/control/state`;
  try {
    // first: the requests made before the page showed any state; stream:
    // the port its WebSocket went to; shows: the state it then showed, where
    // the bridge answers it (nothing of the test's listens on 8765).
    for (const row of [
      { what: "own origin answers 403 (the web-page port)", origin: webPort, search: "",
        first: [state(webPort), state(8765)], stream: 8765 },
      { what: "own origin answers as the control API", origin: port, search: "",
        first: [state(port), state(port)], stream: port, shows: "stopped" },
      { what: "served from 8766: no own-origin request", origin: 8766, search: "",
        first: [state(8765)], stream: 8765 },
      { what: "served from 8765", origin: 8765, search: "", first: [state(8765)], stream: 8765 },
      { what: "?port= wins, no own-origin request", origin: webPort, search: `?port=${port}`,
        first: [state(port)], stream: port, shows: "stopped" },
    ]) {
      const page = loadPage(html, `http://127.0.0.1:${row.origin}`, row.search);
      try {
        await until(`${row.what}: a state and a stream`,
                    () => page.el.state.textContent !== "connecting..." && page.streams.length > 0);
        assert.deepStrictEqual(page.firstRequests, row.first, row.what);
        // A stream that found nobody is opened again after 2 s, to the same port.
        for (const url of page.streams) assert.strictEqual(url, `ws://127.0.0.1:${row.stream}/audio`, row.what);
        if (row.shows) assert.strictEqual(page.el.state.textContent, row.shows, row.what);
      } finally {
        page.close();
      }
    }
    assert.strictEqual(await bridge.stop(), 0, bridge.log());
  } finally {
    g_bridge = null;
    bridge.child.kill("SIGKILL");
    pulse.stop();
  }
});
