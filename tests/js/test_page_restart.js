// The page while the bridge goes away and comes back. A real browser
// (Debian's chromium, headless, driven by playwright-core) keeps the page
// open across a restart of the bridge on the same ports:
//   - audio runs and speech played into the captured sink moves the meter;
//   - the bridge ends (SIGINT): the page says it cannot reach the bridge,
//     the stream is not connected, and the meter falls back to 0 instead of
//     showing the last level it had;
//   - the bridge starts again: without a reload the page shows audio stopped,
//     drops its "cannot reach" message and opens the stream again; audio
//     that another client then starts shows as running at the next state
//     poll, with the stream from the new bridge live, and Stop works.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { SOURCE_DIR, DATA_DIR, freePort, tempDir, startPulse, startBridge } = require("./support/bridge");
const { recordingXdgOpen, launchChromium, settled } = require("./support/browser");

const SPEECH = path.join(DATA_DIR, "noisy_speech_16k.wav");

// What the page shows, for a failed wait's message.
function shown(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return ["state", "message", "stream"].map((id) => `${id} "${el(id).textContent}"`).join(", ") +
           `, meter ${el("meter").getAttribute("aria-valuenow")}`;
  });
}

// In the page: the stream line matches the pattern want.
function streamIs(want) {
  return new RegExp(want).test(document.getElementById("stream").textContent);
}

function streamLive() {
  return document.getElementById("stream").dataset.live === "1";
}


async function waitShown(page, what, fn, arg, ms) {
  try {
    await page.waitForFunction(fn, arg, { timeout: ms });
  } catch (e) {
    assert.fail(`${what}: ${e.message.split("\n")[0]}; the page shows ${await shown(page)}`);
  }
}

test("the page follows the bridge going away and coming back on the same ports", { timeout: 120000 }, async () => {
  assert.ok(fs.existsSync(SPEECH), `the speech is missing: ${SPEECH}`);
  const port = await freePort();
  let webPort = await freePort();
  while (webPort === port) webPort = await freePort();
  const pulse = await startPulse();
  const tmp = tempDir("page-restart");
  const fakeBin = path.join(tmp, "bin");
  fs.mkdirSync(fakeBin);
  recordingXdgOpen(fakeBin);
  const env = {
    ...pulse.env, PATH: `${fakeBin}:${process.env.PATH}`,
    CAPTURE_DEVICE: "Monitor of SystemOutput", PLAYBACK_DEVICE: "Speakers",
    PORT: String(port), WEBUI_PORT: String(webPort), WEBUI_DIR: path.join(SOURCE_DIR, "webui"),
  };
  let bridge = null;
  let context = null;
  let player = null;
  try {
    bridge = await startBridge(env, "ready: press Start");
    context = await launchChromium(path.join(tmp, "profile"));
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const streams = [];
    page.on("websocket", (ws) => streams.push(ws.url()));
    const response = await page.goto(`http://127.0.0.1:${webPort}/monideck.html?port=${port}`);
    assert.strictEqual(response.status(), 200);

    await settled(page, "stopped", 10000);
    await waitShown(page, "stream connected", streamIs, "connected, no audio", 10000);
    await page.click("#start");
    await settled(page, "running", 20000);
    await waitShown(page, "stream live", streamLive, null, 10000);

    // Speech on the captured sink moves the meter; it plays on while the
    // bridge goes away.
    player = spawn("paplay", ["--device=sysout", SPEECH], { env: { ...process.env, ...pulse.env }, stdio: "ignore" });
    await waitShown(page, "meter above 10%", () => Number(document.getElementById("meter")
      .getAttribute("aria-valuenow")) > 10, null, 15000);

    assert.strictEqual(await bridge.stop(), 0, bridge.log());
    bridge = null;
    await waitShown(page, "unreachable", () => document.getElementById("state").textContent === "unreachable",
                    null, 10000);
    // A poll during the shutdown may first be refused (503); the next finds nobody.
    await waitShown(page, "the cannot-reach message", (want) => document.getElementById("message").textContent
      .startsWith(want), `Cannot reach the bridge at http://127.0.0.1:${port} `, 10000);
    await waitShown(page, "stream not connected", streamIs, "^Stream: not connected$", 10000);
    await waitShown(page, "the meter back at 0", () => document.getElementById("meter")
      .getAttribute("aria-valuenow") === "0", null, 10000);
    player.kill("SIGKILL");
    player = null;
    const streamsBefore = streams.length;

    // The same bridge again, on the same ports; the page is not reloaded.
    bridge = await startBridge(env, "ready: press Start");
    await settled(page, "stopped", 15000);
    await waitShown(page, "the message cleared", () => document.getElementById("message").textContent === "",
                    null, 10000);
    await waitShown(page, "stream connected again", streamIs, "connected, no audio", 15000);
    assert.ok(streams.length > streamsBefore, "the page opened no new stream");
    for (const url of streams) assert.strictEqual(url, `ws://127.0.0.1:${port}/audio`);

    // Another client starts audio: the page's state poll shows it, and the
    // stream it opened again is live.
    const reply = await fetch(`http://127.0.0.1:${port}/control/start`, { method: "POST" });
    assert.strictEqual(reply.status, 200, await reply.text());
    await settled(page, "running", 10000);
    await waitShown(page, "stream live from the new bridge", streamLive, null, 10000);
    await page.click("#stop");
    await settled(page, "stopped", 20000);
    assert.strictEqual(await page.textContent("#message"), "Audio stopped; everything restored.");
    assert.deepStrictEqual(pageErrors, []);
    await context.close();
    context = null;
    assert.strictEqual(await bridge.stop(), 0, bridge.log());
    bridge = null;
  } finally {
    if (player) player.kill("SIGKILL");
    if (context) await context.close().catch(() => {});
    if (bridge) bridge.child.kill("SIGKILL");
    pulse.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
