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
const net = require("node:net");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { SOURCE_DIR, sleep, tempDir, passedOn } = require("./support/bridge");
const { recordingXdgOpen, launchChromium, settled, meterLevel } = require("./support/browser");

const BINARY = process.env.BRIDGE_BINARY;
const SHARED_DIR = process.env.BRIDGE_SHARED_DIR || path.resolve(SOURCE_DIR, "..", "shared");
const MODEL_IN_PROJECT = path.join("models", "gtcrn_simple.onnx");
const NOISY = path.join(SHARED_DIR, "audio", "noisy_speech_16k.wav");
const REFERENCE = path.join(SHARED_DIR, "audio", "reference_denoised_16k.wav");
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
const MIN_R_REFERENCE = 0.8;
const MIN_RATIO = 1.1;

// ---- processes -------------------------------------------------------------

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// Process ids of every pulseaudio whose command line mentions dir.
function pulseaudioUnder(dir) {
  const found = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
    } catch (e) {
      continue;
    }
    if (path.basename(argv[0]) === "pulseaudio" && argv.some((a) => a.includes(dir))) {
      found.push(Number(name));
    }
  }
  return found;
}

// Collects the lines written on the given streams, into one list.
function collectLines(...streams) {
  const lines = [];
  for (const stream of streams) {
    let partial = "";
    stream.on("data", (d) => {
      partial += d.toString();
      const parts = partial.split("\n");
      partial = parts.pop();
      lines.push(...parts);
    });
  }
  return lines;
}

function exitOf(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({ code: child.exitCode, signal: child.signalCode });
    } else {
      child.once("exit", (code, signal) => resolve({ code, signal }));
    }
  });
}

async function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A view of the checkout whose build/ is the directory of the bridge under
// test; run.sh and setup.sh find everything else through it.
function checkoutView(dir) {
  fs.mkdirSync(path.join(dir, "scripts"), { recursive: true });
  for (const f of ["scripts/run.sh", "scripts/setup.sh", ".deps", "webui", "models"]) {
    fs.symlinkSync(path.join(SOURCE_DIR, f), path.join(dir, f));
  }
  fs.symlinkSync(path.dirname(BINARY), path.join(dir, "build"));
  return dir;
}

function runsFromCheckout() {
  const own = path.join(SOURCE_DIR, "build", "bridge");
  return fs.existsSync(own) && fs.realpathSync(own) === fs.realpathSync(BINARY);
}

// ---- signals ---------------------------------------------------------------

// 16-bit mono PCM samples of a WAV file, as floats in [-1, 1).
function readWavMono16(file) {
  const b = fs.readFileSync(file);
  assert.strictEqual(b.toString("ascii", 0, 4), "RIFF", `${file} is not a WAV file`);
  let off = 12;
  let fmt = null;
  while (off + 8 <= b.length) {
    const id = b.toString("ascii", off, off + 4);
    const size = b.readUInt32LE(off + 4);
    if (id === "fmt ") {
      fmt = { format: b.readUInt16LE(off + 8), channels: b.readUInt16LE(off + 10),
              rate: b.readUInt32LE(off + 12), bits: b.readUInt16LE(off + 22) };
    } else if (id === "data") {
      assert.deepStrictEqual(fmt, { format: 1, channels: 1, rate: 16000, bits: 16 }, file);
      return pcmToFloat(b.subarray(off + 8, off + 8 + size));
    }
    off += 8 + size + (size & 1);
  }
  throw new Error(`${file} has no data chunk`);
}

function pcmToFloat(buf) {
  const n = Math.floor(buf.length / 2);
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) out[i] = buf.readInt16LE(2 * i) / 32768;
  return out;
}

// In-place radix-2 FFT; re.length is a power of two.
function fft(re, im, inverse) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (inverse ? 2 : -2) * Math.PI / len;
    const wr = Math.cos(ang);
    const wi = Math.sin(ang);
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

// Cross-correlation against one recording: match(signal) finds the lag L
// (recording[n + L] ~ signal[n]) where it peaks, over every full or partial
// overlap, and the Pearson correlation there.
function matcher(recording, longest) {
  let n = 1;
  while (n < recording.length + longest) n <<= 1;
  const rr = new Float64Array(n);
  const ri = new Float64Array(n);
  rr.set(recording);
  fft(rr, ri, false);
  return (signal) => {
    const br = new Float64Array(n);
    const bi = new Float64Array(n);
    br.set(signal);
    fft(br, bi, false);
    for (let k = 0; k < n; k++) {
      const r = rr[k] * br[k] + ri[k] * bi[k];   // R * conj(S)
      const i = ri[k] * br[k] - rr[k] * bi[k];
      br[k] = r;
      bi[k] = i;
    }
    fft(br, bi, true);
    let lag = 0;
    let peak = -Infinity;
    for (let k = 0; k < n; k++) {
      const l = k < recording.length ? k : k - n;
      if (l > -signal.length && br[k] > peak) {
        peak = br[k];
        lag = l;
      }
    }
    return { lag, r: correlationAt(recording, signal, lag) };
  };
}

// Pearson correlation of recording[n + lag] with signal[n] where both exist.
function correlationAt(recording, signal, lag) {
  const from = Math.max(0, -lag);
  const to = Math.min(signal.length, recording.length - lag);
  const count = to - from;
  let sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (let i = from; i < to; i++) {
    const x = recording[i + lag];
    const y = signal[i];
    sx += x; sy += y; sxx += x * x; syy += y * y; sxy += x * y;
  }
  const cov = sxy - sx * sy / count;
  const vx = sxx - sx * sx / count;
  const vy = syy - sy * sy / count;
  return vx > 0 && vy > 0 ? cov / Math.sqrt(vx * vy) : 0;
}

function rms(x) {
  let s = 0;
  for (const v of x) s += v * v;
  return x.length ? Math.sqrt(s / x.length) : 0;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

// Compares the recording with two versions of the same speech, window by
// window: each 0.5 s window of speech is aligned on its own, since a
// playback that falls behind for a moment shifts everything after it.
function compareWindows(recording, reference, noisy) {
  const W = 8000;
  const match = matcher(recording, W);
  const windows = [];
  for (let s = 0; s + W <= Math.min(reference.length, noisy.length); s += W) {
    const ref = reference.subarray(s, s + W);
    if (rms(ref) < 0.03) continue;   // too quiet to tell anything
    const a = match(ref);
    const b = match(noisy.subarray(s, s + W));
    // The lag of the closer match tells where the window was found.
    windows.push({ at: s, lag: (a.r >= b.r ? a.lag : b.lag) - s, rRef: a.r, rNoisy: b.r });
  }
  return windows;
}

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
  const tmp = tempDir("desktop");
  const fakeBin = path.join(tmp, "bin");
  const home = path.join(tmp, "home");
  const runtime = path.join(tmp, "run");
  const tmpForRun = path.join(tmp, "tmp");
  const browserProfile = path.join(tmp, "profile");
  for (const d of [fakeBin, path.join(home, ".config", "pulse"), runtime, tmpForRun, browserProfile]) {
    fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  }
  // Without a server a non-root libpulse client would spawn one in this HOME.
  fs.writeFileSync(path.join(home, ".config", "pulse", "client.conf"), "autospawn = no\n");
  const openedFile = recordingXdgOpen(fakeBin);

  const fromCheckout = runsFromCheckout();
  const root = fromCheckout ? SOURCE_DIR : checkoutView(path.join(tmp, "checkout"));
  // A clean environment: no sound server, no display, no capture choice, no
  // model choice.
  const env = { PATH: `${fakeBin}:${process.env.PATH}`, HOME: home, XDG_RUNTIME_DIR: runtime,
                TMPDIR: tmpForRun, ...passedOn() };
  if (!fromCheckout) env.BRIDGE_SETUP_NO_BUILD = "1";
  step(`scripts/run.sh from ${fromCheckout ? "the checkout"
                                           : `a view of the checkout with build/ = ${path.dirname(BINARY)}`}`);

  // Its own process group, like a command started from a terminal: Ctrl-C
  // there signals the whole group.
  const run = spawn(path.join(root, "scripts", "run.sh"), [], {
    cwd: root, env, detached: true, stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = collectLines(run.stdout, run.stderr);
  const runExit = exitOf(run);
  const log = () => lines.join("\n");
  const killEverything = () => {
    try { process.kill(-run.pid, "SIGKILL"); } catch (e) { /* gone */ }
    for (const pid of pulseaudioUnder(tmp)) {
      try { process.kill(pid, "SIGKILL"); } catch (e) { /* gone */ }
    }
  };
  process.on("exit", killEverything);

  const waitLine = async (re, ms, what) => {
    const end = Date.now() + ms;
    for (;;) {
      for (const l of lines) {
        const m = re.exec(l);
        if (m) return m;
      }
      if (run.exitCode !== null || run.signalCode !== null) {
        assert.fail(`run.sh ended (${run.exitCode ?? run.signalCode}) before ${what}:\n${log()}`);
      }
      if (Date.now() > end) assert.fail(`timed out waiting for ${what}:\n${log()}`);
      await sleep(20);
    }
  };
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
    recorder = spawn("parecord", ["--raw", "--device=bridge_speakers.monitor", "--rate=16000",
                                  "--channels=1", "--format=s16le", "--latency-msec=20"],
                     { env: clientEnv, stdio: ["ignore", "pipe", "pipe"] });
    const recorderErrors = collectLines(recorder.stderr);
    const recorded = [];
    recorder.stdout.on("data", (d) => recorded.push(d));
    const recorderExit = exitOf(recorder);
    await sleep(300);
    assert.strictEqual(recorder.exitCode, null,
                       `parecord could not record bridge_speakers.monitor: ${recorderErrors.join("\n")}`);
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
    recorder.kill("SIGINT");
    await within(recorderExit, 5000, "parecord");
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
    const recording = pcmToFloat(Buffer.concat(recorded));
    if (process.env.BRIDGE_E2E_KEEP_RECORDING) {
      fs.writeFileSync(process.env.BRIDGE_E2E_KEEP_RECORDING, Buffer.concat(recorded));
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
    for (const child of [player, recorder]) {
      if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    if (context) await within(context.close(), 10000, "chromium to close").catch(() => {});
    if (run.exitCode === null && run.signalCode === null) {
      // A failure part-way: stop it the way a user would, then for good.
      try { process.kill(-run.pid, "SIGINT"); } catch (e) { /* gone */ }
      await within(runExit, 15000, "run.sh").catch(() => {});
    }
    killEverything();
    process.removeListener("exit", killEverything);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
