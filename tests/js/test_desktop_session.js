// The bridge as a user meets it on a machine without a sound server. The
// README's first command, scripts/run.sh, starts a private PulseAudio and the
// bridge on the default ports; the bridge opens its page through xdg-open
// (here a stand-in that records the address it was given), and a real browser
// (Debian's chromium, headless, driven by playwright-core) opens exactly that
// address. The page shows audio stopped; Start turns it to running, the level
// meter follows speech played into the SystemOutput sink, and the
// BridgeSpeakers sink receives that speech denoised; Stop turns it back to
// stopped. Ctrl-C (SIGINT to run.sh's process group) then ends run.sh with
// status 0 and takes its PulseAudio with it.
//
// MODEL_PATH is not set: the denoised speech comes from the model run.sh
// chooses by default, the one the project carries.
//
// run.sh is run from the checkout itself when the bridge under test is the
// checkout's own build/bridge (the plain build scripts/test.sh makes). For
// any other build directory (sanitizer builds, a developer's own) it is run
// from a view of the checkout whose build/ is that directory, with
// BRIDGE_SETUP_NO_BUILD=1, so that the binary under test is the one that runs
// and no other build directory is touched.
//
// A screenshot of the page while audio runs is kept as
// <build>/artifacts/desktop_session_running.png.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { SOURCE_DIR, DATA_DIR, sleep } = require("./support/bridge");
const { launchChromium, settled, meterLevel } = require("./support/browser");
const { BINARY, portFree, pulseaudioUnder, collectLines, exitOf, within, userSession,
        startRunScript } = require("./support/run_script");
const { readWavMono16, pcmToFloat, rms, median, compareWindows, startRecording } = require("./support/signal");
const MODEL_IN_PROJECT = path.join("models", "gtcrn_simple.onnx");
const NOISY = path.join(DATA_DIR, "noisy_speech_16k.wav");
const REFERENCE = path.join(DATA_DIR, "reference_denoised_16k.wav");
const PAGE_URL = "http://127.0.0.1:8766/monideck.html";

// The bridge plays tanh(gain * x) of the model's output x, gain 2 by default.
// BRIDGE_E2E_KEEP_RECORDING=<file> keeps what BridgeSpeakers received (raw
// 16 kHz mono s16le), for measuring again.
const DENOISE_GAIN = 2.0;
// Medians over the 0.5 s windows of speech, measured here on an idle machine
// and on one with a load average of 13 (where the output had gaps adding up
// to as much as 0.6 s): r with the reference about 0.94 to 0.999, with the noisy
// input 0.70 to 0.80, their ratio 1.22 to 1.26 (a window that a gap cuts in
// two loses about as much of both). The noisy input itself played back (the
// bridge without its denoiser) gives r 0.80 with the reference, ratio 0.80.
// The sanitizer builds keep real time too (two cores, ThreadSanitizer: r
// 0.995, ratio 1.25), so every build is judged alike.
const MIN_R_REFERENCE = 0.8;
const MIN_RATIO = 1.1;

// ---- the session -------------------------------------------------------------

test("run.sh, the page in a real browser, Start, speech denoised on BridgeSpeakers, Stop, Ctrl-C",
     { timeout: 300000 }, async () => {
  assert.ok(BINARY, "BRIDGE_BINARY is not set (run this test through ctest)");
  for (const [what, file] of [["the project's model", path.join(SOURCE_DIR, MODEL_IN_PROJECT)],
                              ["the noisy speech", NOISY],
                              ["the reference denoised speech", REFERENCE]]) {
    assert.ok(fs.existsSync(file), `${what} is missing: ${file}`);
  }
  for (const port of [8765, 8766]) {
    assert.ok(await portFree(port), `port ${port} is in use; this test needs the default ports`);
  }

  const started = Date.now();
  const step = (what) => console.log(`# ${((Date.now() - started) / 1000).toFixed(1)} s: ${what}`);
  const { tmp, home, runtime, tmpForRun, openedFile, fromCheckout, root, env } = userSession("desktop");
  const browserProfile = path.join(tmp, "profile");
  fs.mkdirSync(browserProfile, { mode: 0o700 });
  step(`scripts/run.sh from ${fromCheckout ? "the checkout"
                                           : `a view of the checkout with build/ = ${path.dirname(BINARY)}`}`);

  // Its own process group, like a command started from a terminal: Ctrl-C
  // there signals the whole group.
  const runScript = startRunScript(root, env, tmp);
  const run = runScript.child;
  const lines = runScript.lines;
  const runExit = runScript.exited;
  const log = runScript.log;
  const waitLine = runScript.waitLine;
  const lineIndex = (text) => lines.findIndex((l) => l === `[bridge] ${text}`);

  const clientEnv = { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: runtime };
  let context = null;
  let recorder = null;
  let player = null;
  try {
    // A checkout whose build is current gets to the ready line in seconds;
    // a stale one is built first, as a user's would be.
    await waitLine(/^\[bridge\] ready: press Start/, 240000, "the bridge's ready line");
    step("the bridge is ready");
    assert.ok(lines.includes("run: no sound server answered: started a private PulseAudio for this session"), log());
    const server = (await waitLine(/^run:\s+play into it with: PULSE_SERVER=(\S+) paplay some\.wav$/, 1000,
                                   "the PULSE_SERVER line"))[1];
    assert.match(server, /^unix:\//);
    assert.ok(server.startsWith(`unix:${tmpForRun}/`), `the private server lives in run.sh's TMPDIR: ${server}`);
    clientEnv.PULSE_SERVER = server;
    const opened = (await waitLine(/^\[bridge\] opened the web page in the default browser: (\S+)$/, 1000,
                                   "the opened-page line"))[1];
    assert.strictEqual(opened, PAGE_URL);
    assert.strictEqual(fs.readFileSync(openedFile, "utf8"), `${opened}\n`,
                       "xdg-open was run once, with the page's address alone");

    context = await launchChromium(browserProfile);
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const response = await page.goto(opened);
    assert.strictEqual(response.status(), 200);
    assert.strictEqual(await page.title(), "Monideck");
    step("the page is open in chromium");

    const text = (sel) => page.textContent(sel);
    const level = () => meterLevel(page);
    await settled(page, "stopped", 10000);
    await page.waitForFunction(() => /connected, no audio/.test(document.getElementById("stream").textContent),
                               null, { timeout: 10000 });

    await page.click("#start");
    await settled(page, "running", 20000);
    assert.strictEqual(await text("#message"), "Audio is running.");
    await page.waitForFunction(() => document.getElementById("stream").dataset.live === "1",
                               null, { timeout: 10000 });
    step("audio is running; the stream is live");
    // Nothing plays yet: the meter rests.
    await sleep(300);
    assert.ok(await level() <= 1, `the meter moved before anything played: ${await level()}`);

    // Record what the bridge plays, then play the noisy speech the way run.sh
    // told us to.
    recorder = await startRecording("bridge_speakers.monitor", clientEnv);
    player = spawn("paplay", [NOISY], { env: clientEnv, stdio: ["ignore", "pipe", "pipe"] });
    const playerErrors = collectLines(player.stdout, player.stderr);
    const playerExit = exitOf(player);
    step("playing the noisy speech into SystemOutput");

    const levels = [];
    let screenshot = null;
    while (player.exitCode === null && player.signalCode === null) {
      levels.push(await level());
      if (!screenshot && levels.filter((v) => v > 10).length >= 5) {
        const dir = path.join(path.dirname(BINARY), "artifacts");
        fs.mkdirSync(dir, { recursive: true });
        screenshot = path.join(dir, "desktop_session_running.png");
        await page.screenshot({ path: screenshot, fullPage: true });
        console.log(`# screenshot of the running page: ${screenshot}`);
      }
      await sleep(50);
    }
    assert.deepStrictEqual(await within(playerExit, 30000, "paplay"), { code: 0, signal: null },
                           playerErrors.join("\n"));
    // The tail still on its way through the bridge.
    await sleep(1500);
    const recorded = await recorder.stop();
    step("played and recorded");

    assert.ok(Math.max(...levels) > 10, `the meter never rose above 10%: ${levels.join(" ")}`);
    assert.ok(new Set(levels).size >= 5, `the meter did not move: ${levels.join(" ")}`);
    assert.ok(screenshot, "no screenshot: the meter never stayed up");
    assert.match(await text("#stream"), /^Stream: live \(\d+ frames\)$/);

    await page.click("#stop");
    await settled(page, "stopped", 20000);
    assert.strictEqual(await text("#message"), "Audio stopped; everything restored.");
    assert.deepStrictEqual(pageErrors, []);
    step("audio is stopped");
    await context.close();
    context = null;

    // Both sequences, in order, as the user sees them in the terminal.
    const sequence = [
      "control: start requested (audio currently stopped)",
      "audio started (capture monitor, playback selected device)",
      "control: start complete; audio is now running",
      "control: stop requested (audio currently running)",
      "audio stopped; all audio changes reversed",
      "control: stop complete; audio is now stopped",
    ].map((t) => [t, lineIndex(t)]);
    for (const [t, i] of sequence) assert.ok(i >= 0, `missing log line "[bridge] ${t}":\n${log()}`);
    for (let k = 1; k < sequence.length; k++) {
      assert.ok(sequence[k - 1][1] < sequence[k][1], `"${sequence[k - 1][0]}" must come before "${sequence[k][0]}"`);
    }
    const model = path.join(root, MODEL_IN_PROJECT);
    assert.ok(lines.some((l) => l.startsWith(`[bridge] speech denoiser ready: model ${model}, frame shift 256 `)),
              `the project's model did not load:\n${log()}`);

    // What BridgeSpeakers received is the denoised speech: it matches the
    // reference denoiser output (through the same soft clip) clearly better
    // than the noisy input it was made from.
    const recording = pcmToFloat(recorded);
    if (process.env.BRIDGE_E2E_KEEP_RECORDING) {
      fs.writeFileSync(process.env.BRIDGE_E2E_KEEP_RECORDING, recorded);
    }
    const reference = readWavMono16(REFERENCE).map((x) => Math.tanh(DENOISE_GAIN * x));
    const noisy = readWavMono16(NOISY);
    assert.ok(recording.length > noisy.length, `recorded only ${recording.length} samples`);
    assert.ok(rms(recording) > 0.02, `BridgeSpeakers received (near) silence: rms ${rms(recording)}`);
    const windows = compareWindows(recording, reference, noisy);
    const rRef = median(windows.map((w) => w.rRef));
    const rNoisy = median(windows.map((w) => w.rNoisy));
    const ratio = median(windows.map((w) => w.rRef / w.rNoisy));
    const lags = windows.filter((w) => Math.max(w.rRef, w.rNoisy) > 0.9).map((w) => w.lag);
    console.log(`# BridgeSpeakers, ${windows.length} windows of speech: median r ${rRef.toFixed(3)} with the ` +
                `reference, ${rNoisy.toFixed(3)} with the noisy input (ratio ${ratio.toFixed(3)}); gaps in ` +
                `the output added up to ${lags.length ? Math.max(...lags) - Math.min(...lags) : "?"} samples`);
    const detail = windows.map((w) => `${(w.at / 16000).toFixed(1)} s: lag ${w.lag}, ` +
                                      `r ${w.rRef.toFixed(3)} / ${w.rNoisy.toFixed(3)}`).join("\n");
    assert.ok(windows.length >= 15, `only ${windows.length} windows of speech in the reference`);
    assert.ok(ratio >= MIN_RATIO, `not clearly denoised: r with the reference is only ${ratio} times r with the ` +
              `noisy input\n${detail}`);
    assert.ok(rRef >= MIN_R_REFERENCE, `not the speech played: median r ${rRef} with the reference\n${detail}`);

    // Ctrl-C: the bridge shuts down, run.sh exits 0 and stops its PulseAudio.
    assert.ok(pulseaudioUnder(tmp).length > 0, "run.sh's private PulseAudio is not running");
    process.kill(-run.pid, "SIGINT");
    const status = await within(runExit, 30000, "run.sh to exit after SIGINT");
    assert.deepStrictEqual(status, { code: 0, signal: null }, log());
    assert.deepStrictEqual(pulseaudioUnder(tmp), [], "run.sh's PulseAudio outlived it");
    assert.deepStrictEqual(fs.readdirSync(tmpForRun), [], "run.sh left its private directory behind");
    step("run.sh exited 0 after SIGINT; its PulseAudio is gone");
  } finally {
    for (const child of [player, recorder && recorder.child]) {
      if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    if (context) await within(context.close(), 10000, "chromium to close").catch(() => {});
    if (run.exitCode === null && run.signalCode === null) {
      // A failure part-way: stop it the way a user would, then for good.
      try { process.kill(-run.pid, "SIGINT"); } catch (e) { /* gone */ }
      await within(runExit, 15000, "run.sh").catch(() => {});
    }
    runScript.forget();
    process.removeListener("exit", runScript.forget);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
