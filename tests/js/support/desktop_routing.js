// Shared by the tests of scripts/run.sh on a desktop where the user chose
// nothing (test_desktop_routing.js on PulseAudio, test_pipewire_routing.js on
// PipeWire): run.sh started as a user starts it, the bridge's control API, the
// desktop's routing as pactl sees it, and the session both desktops must get
// right. In that session the speech a program plays to the default output
// reaches the bridge alone, the real output sounds the denoised speech once
// (not what the bridge plays captured and played again: an echo that goes on
// after the speech has ended), and Stop puts the routing back.
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawn, spawnSync } = require("node:child_process");
const { DATA_DIR, freePort, sleep } = require("./bridge");
const { BINARY, collectLines, exitOf, within, userSession, startRunScript } = require("./run_script");
const { readWavMono16, pcmToFloat, rms, median, compareWindows, startRecording } = require("./signal");

const NOISY = path.join(DATA_DIR, "noisy_speech_16k.wav");
const REFERENCE = path.join(DATA_DIR, "reference_denoised_16k.wav");

const BRIDGE_SINK = "bridge_sink";
const STREAM_NAME = "desktop-stream";
// The bridge plays tanh(gain * x) of the model's output x, gain 2 by default.
const DENOISE_GAIN = 2.0;
// The speech is played at about -22 dBFS; an echo through the bridge sounds
// at -14 dBFS or louder. A null sink without an echo records digital zeros.
const SILENT = 10 ** (-50 / 20);
// As in test_desktop_session.js: the denoised speech matches the reference
// clearly better than the noisy input.
const MIN_R_REFERENCE = 0.8;
const MIN_RATIO = 1.1;

// pactl with the desktop's variables env, its answer read as JSON.
function pactlJson(env, ...args) {
  const r = spawnSync("pactl", ["-f", "json", ...args], { env: { ...process.env, ...env } });
  assert.strictEqual(r.status, 0, `pactl ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.length ? JSON.parse(r.stdout) : null;
}

// The desktop's routing: the default output, the sinks there are, and the
// sink the stream named stream plays on.
function routingOf(env, stream = STREAM_NAME) {
  const sinks = pactlJson(env, "list", "sinks");
  const input = pactlJson(env, "list", "sink-inputs").find((i) => i.properties["media.name"] === stream);
  const on = input && sinks.find((k) => k.index === input.sink);
  const r = spawnSync("pactl", ["get-default-sink"], { env: { ...process.env, ...env } });
  return { defaultSink: String(r.stdout).trim(), sinks: sinks.map((k) => k.name).sort(),
           streamOn: on ? on.name : null };
}

// Waits until routing().streamOn is sink; what names the wait in the failure.
async function streamReaches(routing, sink, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const now = routing();
    if (now.streamOn === sink) return;
    assert.ok(Date.now() < end, `${what}: the stream plays on ${now.streamOn}, not ${sink}`);
    await sleep(50);
  }
}

// A program playing silence to the default output with the desktop's
// variables env, as stream name; resolves once routing() has it on sink.
async function playingStream(env, routing, sink, name = STREAM_NAME) {
  const child = spawn("pacat", ["--playback", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                                `--stream-name=${name}`, "/dev/zero"],
                      { env: { ...process.env, ...env }, stdio: "ignore" });
  try {
    await streamReaches(routing, sink, `the program playing "${name}"`);
  } catch (e) {
    child.kill("SIGKILL");
    throw e;
  }
  return child;
}

async function control(port, verb) {
  const r = await fetch(`http://127.0.0.1:${port}/control/${verb}`, { method: "POST" });
  return { status: r.status, body: await r.json() };
}

// The bridge's answer to GET /control/state.
async function audioState(port) {
  const r = await fetch(`http://127.0.0.1:${port}/control/state`);
  return { status: r.status, body: await r.json() };
}

// The process ids of the bridge binaries whose parent is pid.
function bridgesUnder(pid) {
  const found = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid && fs.realpathSync(`/proc/${name}/exe`) === fs.realpathSync(BINARY)) found.push(Number(name));
    } catch (e) {
      continue;
    }
  }
  return found;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return false;
  }
}

// run.sh as a user starts it, on free ports, with the variables vars and
// nothing else of the test's environment (for a desktop, vars holds its
// sound server).
async function launchRunScript(vars) {
  const session = userSession("routing");
  const port = await freePort();
  const env = { ...session.env, PORT: String(port), WEBUI_PORT: String(await freePort()), ...vars };
  const run = startRunScript(session.root, env, session.tmp);
  return Object.assign(run, { session, port });
}

// Presses Start on the bridge under run, and notes its process id.
async function startAudio(run) {
  assert.deepStrictEqual(await control(run.port, "start"), { status: 200, body: { ok: true, audio: true } }, run.log());
  const bridges = bridgesUnder(run.child.pid);
  assert.strictEqual(bridges.length, 1, `run.sh runs one bridge: ${bridges}`);
  run.bridgePid = bridges[0];
}

// run.sh with the variables vars (a desktop's, or none: no sound server
// answers). Resolves once audio runs, with the bridge's process id.
async function startedRunScript(vars) {
  const run = await launchRunScript(vars);
  await run.waitLine(/^\[bridge\] ready: press Start/, 240000, "the bridge's ready line");
  await startAudio(run);
  return run;
}

// Ends whatever a failed test left running, then removes its directory.
async function finish(run) {
  if (run.running()) {
    try { process.kill(-run.child.pid, "SIGINT"); } catch (e) { /* gone */ }
    await within(run.exited, 15000, "run.sh").catch(() => {});
  }
  // In a session of its own, out of reach of forget().
  if (run.bridgePid && alive(run.bridgePid)) process.kill(run.bridgePid, "SIGKILL");
  run.forget();
  process.removeListener("exit", run.forget);
  fs.rmSync(run.session.tmp, { recursive: true, force: true });
}

// What output, the desktop's default, sounds while a program plays the noisy
// speech to whatever the default output now is: the recording (16 kHz) and
// where in it the speech ended.
async function heardWhileSpeaking(env, output) {
  const clientEnv = { ...process.env, ...env };
  const recorder = await startRecording(`${output.name}.monitor`, clientEnv);
  let player = null;
  try {
    player = spawn("paplay", [NOISY], { env: clientEnv, stdio: ["ignore", "pipe", "pipe"] });
    const playerErrors = collectLines(player.stdout, player.stderr);
    assert.deepStrictEqual(await within(exitOf(player), 30000, "paplay"), { code: 0, signal: null },
                           playerErrors.join("\n"));
    // paplay ends once the server has played its last sample into the
    // bridge's sink; the bridge adds a fraction of a second.
    const speechEnd = recorder.samples();
    // The tail on its way through the bridge, then the time an echo would
    // go on sounding.
    await sleep(3000);
    return { recording: pcmToFloat(await recorder.stop()), speechEnd };
  } finally {
    for (const child of [player, recorder.child]) {
      if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
  }
}

// The recording sounds the denoised speech, and from 1 s after the speech
// silence.
function assertDenoisedOnce({ recording, speechEnd }, output) {
  const noisy = readWavMono16(NOISY);
  const reference = readWavMono16(REFERENCE).map((x) => Math.tanh(DENOISE_GAIN * x));
  const windows = compareWindows(recording, reference, noisy);
  const ratio = median(windows.map((w) => w.rRef / w.rNoisy));
  const rRef = median(windows.map((w) => w.rRef));
  const detail = windows.map((w) => `${(w.at / 16000).toFixed(1)} s: lag ${w.lag}, ` +
                                    `r ${w.rRef.toFixed(3)} / ${w.rNoisy.toFixed(3)}`).join("\n");
  assert.ok(windows.length >= 15, `only ${windows.length} windows of speech`);
  assert.ok(rRef >= MIN_R_REFERENCE && ratio >= MIN_RATIO,
            `${output.description} did not sound the denoised speech: median r ${rRef} with the reference, ` +
            `${ratio} times r with the noisy input\n${detail}`);
  const after = recording.subarray(speechEnd + 16000);
  assert.ok(after.length >= 8000, `only ${after.length} samples recorded after the speech`);
  const db = (x) => (20 * Math.log10(Math.max(x, 1e-9))).toFixed(1);
  console.log(`# speech at ${db(rms(recording.subarray(0, speechEnd)))} dBFS, from 1 s after it ` +
              `${db(rms(after))} dBFS over ${(after.length / 16000).toFixed(1)} s`);
  assert.ok(rms(after) < SILENT, `${output.description} still sounds at ${db(rms(after))} dBFS from 1 s after the ` +
            "speech ended: what the bridge plays is captured again");
}

// With audio running routed under run on the desktop with variables env,
// whose default output was output when it started: the routing (as routing()
// reads it) is routed, speech a program plays comes out of output denoised
// once, and Stop puts the routing to atRest.
async function routedUntilStop(run, env, output, routing, { atRest, routed }) {
  assert.deepStrictEqual(routing(), routed);
  const heard = await heardWhileSpeaking(env, output);
  assert.deepStrictEqual(await control(run.port, "stop"), { status: 200, body: { ok: true, audio: false } });
  assert.deepStrictEqual(routing(), atRest, "Stop did not put the routing back");
  assertDenoisedOnce(heard, output);
}

// The line run.sh starts with on a desktop where the user chose nothing,
// whose default output is output.
function routesTo(run, output) {
  assert.ok(run.lines.some((l) => l.startsWith(`run: no capture mode chosen: Start makes a sink "${BRIDGE_SINK}"`) &&
                                  l.includes(`"${output.description}"`) && l.includes("Stop puts")),
            run.log());
}

// The session on the desktop with variables env, whose default output is
// output: routing() reads its routing, which is atRest before Start and after
// Stop, and routed while audio runs.
async function routedSession(env, output, routing, { atRest, routed }) {
  assert.deepStrictEqual(routing(), atRest);
  const run = await startedRunScript(env);
  try {
    routesTo(run, output);
    await routedUntilStop(run, env, output, routing, { atRest, routed });
  } finally {
    await finish(run);
  }
}

module.exports = { NOISY, REFERENCE, BRIDGE_SINK, STREAM_NAME, pactlJson, routingOf, streamReaches, playingStream,
                   control, audioState, bridgesUnder, alive, launchRunScript, startAudio, startedRunScript, finish,
                   routesTo, routedUntilStop, routedSession };
