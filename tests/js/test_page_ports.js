// The page finds the bridge on ports other than the defaults. The bridge runs
// with PORT and WEBUI_PORT both free ports the test picked, and opens its page
// through xdg-open (a stand-in first on PATH that records the address); a
// real browser (Debian's chromium, headless, driven by playwright-core) then
// opens, in turn:
//   - exactly the address the bridge opened, which names the control port;
//   - the page as the control port itself serves it, with no ?port=;
//   - the page from the web-page port without ?port=, which talks to 8765
//     (answered here by nothing) and says how to name the port.
// Where the page reaches the bridge, Start and Stop work and the level meter
// follows speech played into the captured sink; the page talks to no port
// but the control port.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { SOURCE_DIR, DATA_DIR, freePort, sleep, tempDir, startPulse, startBridge } = require("./support/bridge");
const { recordingXdgOpen, launchChromium, settled, meterLevel } = require("./support/browser");

const SPEECH = path.join(DATA_DIR, "noisy_speech_16k.wav");
const MODEL = process.env.BRIDGE_TEST_MODEL || path.join(SOURCE_DIR, "models", "gtcrn_simple.onnx");

async function portsOtherThanTheDefaults(count) {
  const ports = [];
  while (ports.length < count) {
    const p = await freePort();
    if (p !== 8765 && p !== 8766 && !ports.includes(p)) ports.push(p);
  }
  return ports;
}

// Plays the speech into SystemOutput, the captured sink, until the meter has clearly moved;
// resolves to the levels seen.
async function meterFollowsSpeech(page, pulseEnv) {
  const player = spawn("paplay", ["--device=sysout", SPEECH], { env: { ...process.env, ...pulseEnv }, stdio: "ignore" });
  const levels = [];
  try {
    const end = Date.now() + 15000;
    while (Date.now() < end && player.exitCode === null) {
      levels.push(await meterLevel(page));
      if (Math.max(...levels) > 10 && new Set(levels).size >= 5) break;
      await sleep(50);
    }
  } finally {
    player.kill("SIGKILL");
  }
  return levels;
}

test("the page reaches the bridge on any PORT: the opened address, the control port's own page",
     { timeout: 180000 }, async () => {
  for (const [what, file] of [["the speech", SPEECH], ["the model", MODEL]]) {
    assert.ok(fs.existsSync(file), `${what} is missing: ${file}`);
  }
  const [port, webPort] = await portsOtherThanTheDefaults(2);
  const pulse = await startPulse();
  const tmp = tempDir("page-ports");
  const fakeBin = path.join(tmp, "bin");
  fs.mkdirSync(fakeBin);
  const openedFile = recordingXdgOpen(fakeBin);
  let bridge = null;
  let context = null;
  try {
    bridge = await startBridge({
      ...pulse.env, PATH: `${fakeBin}:${process.env.PATH}`,
      CAPTURE_DEVICE: "Monitor of SystemOutput", PLAYBACK_DEVICE: "Speakers", MODEL_PATH: MODEL,
      PORT: String(port), WEBUI_PORT: String(webPort), WEBUI_DIR: path.join(SOURCE_DIR, "webui"),
    }, "ready: press Start");
    const openedLine = bridge.lines.find((l) => l.startsWith("[bridge] opened the web page in the default browser: "));
    assert.ok(openedLine, bridge.log());
    const opened = openedLine.slice(openedLine.lastIndexOf(" ") + 1);
    assert.strictEqual(opened, `http://127.0.0.1:${webPort}/monideck.html?port=${port}`);
    assert.strictEqual(fs.readFileSync(openedFile, "utf8"), `${opened}\n`,
                       "xdg-open was run once, with the page's address alone");

    context = await launchChromium(path.join(tmp, "profile"));
    const pages = [
      { what: "the address the bridge opened", url: opened, reaches: true },
      { what: "the control port's own page", url: `http://127.0.0.1:${port}/monideck.html`, reaches: true },
      { what: "the control port's own page, named localhost", url: `http://localhost:${port}/`, reaches: true },
      { what: "the web-page port without ?port=", url: `http://127.0.0.1:${webPort}/monideck.html`,
        reaches: false },
    ];
    for (const p of pages) {
      console.log(`# ${p.what}: ${p.url}`);
      const page = await context.newPage();
      const pageErrors = [];
      page.on("pageerror", (e) => pageErrors.push(String(e)));
      // Every request to the bridge's API and stream, by the port it went to.
      const asked = [];
      const note = (url) => {
        const u = new URL(url);
        if (u.pathname.startsWith("/control/") || u.pathname === "/audio") asked.push(`${u.port} ${u.pathname}`);
      };
      page.on("request", (r) => note(r.url()));
      page.on("websocket", (ws) => note(ws.url()));
      // Whatever else may listen on 8765 on this machine, the page meets nothing there.
      await page.route(/^http:\/\/(127\.0\.0\.1|localhost):8765\//, (route) => route.abort("connectionrefused"));
      const response = await page.goto(p.url);
      assert.strictEqual(response.status(), 200, p.what);

      if (p.reaches) {
        await settled(page, "stopped", 10000);
        await page.waitForFunction(() => /connected, no audio/.test(document.getElementById("stream").textContent),
                                   null, { timeout: 10000 });
        await page.click("#start");
        await settled(page, "running", 20000);
        assert.strictEqual(await page.textContent("#message"), "Audio is running.", p.what);
        const levels = await meterFollowsSpeech(page, pulse.env);
        assert.ok(Math.max(...levels) > 10, `${p.what}: the meter never rose above 10%: ${levels.join(" ")}`);
        assert.ok(new Set(levels).size >= 5, `${p.what}: the meter did not move: ${levels.join(" ")}`);
        await page.click("#stop");
        await settled(page, "stopped", 20000);
        assert.strictEqual(await page.textContent("#message"), "Audio stopped; everything restored.", p.what);
        for (const a of asked) assert.ok(a.startsWith(`${port} `), `${p.what} asked another port: ${asked.join(", ")}`);
        for (const a of [`${port} /control/start`, `${port} /control/stop`, `${port} /audio`]) {
          assert.ok(asked.includes(a), `${p.what} never asked ${a}: ${asked.join(", ")}`);
        }
      } else {
        await page.waitForFunction(() => document.getElementById("state").textContent === "unreachable",
                                   null, { timeout: 10000 });
        const message = await page.textContent("#message");
        assert.match(message, /^Cannot reach the bridge at http:\/\/127\.0\.0\.1:8765 /, p.what);
        assert.match(message, /add \?port=<PORT> to this page's address/, p.what);
        assert.ok(asked.includes("8765 /control/state"), `${p.what}: ${asked.join(", ")}`);
      }
      assert.deepStrictEqual(pageErrors, [], p.what);
      await page.close();
    }
    await context.close();
    context = null;
    assert.strictEqual(await bridge.stop(), 0, bridge.log());
    bridge = null;
  } finally {
    if (context) await context.close().catch(() => {});
    if (bridge) bridge.child.kill("SIGKILL");
    pulse.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
