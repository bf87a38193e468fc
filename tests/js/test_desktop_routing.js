// scripts/run.sh on a desktop where the user chose nothing, and every way
// run.sh and the bridge under it can end.
//
// The desktop is a PulseAudio of the test's own with one output, "Built-in
// Audio", the default, and a stream already playing on it (pacat playing
// silence). With nothing chosen, run.sh has the bridge run the project's
// routing helper at Start: the speech a program then plays to the default
// output reaches the bridge alone, and Built-in Audio sounds the denoised
// speech once, not what the bridge plays captured and played again (an echo
// that goes on after the speech has ended). Stop, and likewise every ending
// of run.sh or the bridge, puts the default output and the stream back and
// leaves no sink of the bridge's.
//
// run.sh is run the way test_desktop_session.js runs it (from the checkout or
// a view of it), on free ports, with an xdg-open stand-in.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawn, spawnSync } = require("node:child_process");
const { SOURCE_DIR, DATA_DIR, freePort, sleep, startPulse } = require("./support/bridge");
const { BINARY, pulseaudioUnder, collectLines, exitOf, within, userSession,
        startRunScript } = require("./support/run_script");
const { readWavMono16, pcmToFloat, rms, median, compareWindows, startRecording } = require("./support/signal");

const NOISY = path.join(DATA_DIR, "noisy_speech_16k.wav");
const REFERENCE = path.join(DATA_DIR, "reference_denoised_16k.wav");

const OUTPUT = { name: "builtin", description: "Built-in Audio", isDefault: true };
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
const STOP_LINE = "[bridge] audio stopped; all audio changes reversed";

let desktop = null;
let stream = null;

function pactl(...args) {
  const r = spawnSync("pactl", ["-f", "json", ...args], { env: { ...process.env, ...desktop.env } });
  assert.strictEqual(r.status, 0, `pactl ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.length ? JSON.parse(r.stdout) : null;
}

// The desktop's routing: the default output, the sinks there are, and the
// sink the desktop's stream plays on.
function routing() {
  const sinks = pactl("list", "sinks");
  const input = pactl("list", "sink-inputs").find((i) => i.properties["media.name"] === STREAM_NAME);
  const on = input && sinks.find((k) => k.index === input.sink);
  const r = spawnSync("pactl", ["get-default-sink"], { env: { ...process.env, ...desktop.env } });
  return { defaultSink: String(r.stdout).trim(), sinks: sinks.map((k) => k.name).sort(),
           streamOn: on ? on.name : null };
}

const AT_REST = { defaultSink: OUTPUT.name, sinks: [OUTPUT.name], streamOn: OUTPUT.name };
// The routing while audio runs through sink, from the routing rest.
function routedFrom(rest, sink = BRIDGE_SINK) {
  return { defaultSink: sink, sinks: [...rest.sinks, sink].sort(), streamOn: sink };
}
const ROUTED = routedFrom(AT_REST);

// The sinks of the streams other than the desktop's: the bridge's, when it
// plays and nothing else does.
function othersPlayOn() {
  const sinks = pactl("list", "sinks");
  return pactl("list", "sink-inputs").filter((i) => i.properties["media.name"] !== STREAM_NAME)
    .map((i) => sinks.find((k) => k.index === i.sink).name);
}

async function control(port, verb) {
  const r = await fetch(`http://127.0.0.1:${port}/control/${verb}`, { method: "POST" });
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
// nothing else of the test's environment (for the desktop, vars holds its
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

// run.sh on the desktop, or on a machine where no sound server answers,
// with the variables vars. Resolves once audio runs, with the bridge's
// process id.
async function startedRunScript(onDesktop, vars = {}) {
  const run = await launchRunScript(onDesktop ? { ...desktop.env, ...vars } : vars);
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

test.before(async () => {
  for (const file of [NOISY, REFERENCE]) assert.ok(fs.existsSync(file), `missing: ${file}`);
  desktop = await startPulse([OUTPUT]);
  stream = spawn("pacat", ["--playback", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                           `--stream-name=${STREAM_NAME}`, "/dev/zero"],
                 { env: { ...process.env, ...desktop.env }, stdio: "ignore" });
  const end = Date.now() + 10000;
  while (routing().streamOn !== OUTPUT.name) {
    assert.ok(Date.now() < end, "the desktop's stream did not start");
    await sleep(50);
  }
});

test.after(() => {
  if (stream) stream.kill("SIGKILL");
  if (desktop) desktop.stop();
});

test("nothing chosen on a desktop: speech played to the default output comes out denoised once, " +
     "and Stop puts the routing back", { timeout: 300000 }, async () => {
  assert.deepStrictEqual(routing(), AT_REST);
  const run = await startedRunScript(true);
  let recorder = null;
  let player = null;
  try {
    assert.ok(run.lines.some((l) => l.startsWith(`run: no capture mode chosen: Start makes a sink "${BRIDGE_SINK}"`) &&
                                    l.includes(`"${OUTPUT.description}"`) && l.includes("Stop puts")),
              run.log());
    assert.deepStrictEqual(routing(), ROUTED);

    // What the real output sounds, while a program plays the speech to
    // whatever the default output now is.
    const clientEnv = { ...process.env, ...desktop.env };
    recorder = await startRecording(`${OUTPUT.name}.monitor`, clientEnv);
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
    const recorded = await recorder.stop();

    assert.deepStrictEqual(await control(run.port, "stop"), { status: 200, body: { ok: true, audio: false } });
    assert.deepStrictEqual(routing(), AT_REST, "Stop did not put the routing back");

    const recording = pcmToFloat(recorded);
    const noisy = readWavMono16(NOISY);
    const reference = readWavMono16(REFERENCE).map((x) => Math.tanh(DENOISE_GAIN * x));
    const windows = compareWindows(recording, reference, noisy);
    const ratio = median(windows.map((w) => w.rRef / w.rNoisy));
    const rRef = median(windows.map((w) => w.rRef));
    const detail = windows.map((w) => `${(w.at / 16000).toFixed(1)} s: lag ${w.lag}, ` +
                                      `r ${w.rRef.toFixed(3)} / ${w.rNoisy.toFixed(3)}`).join("\n");
    assert.ok(windows.length >= 15, `only ${windows.length} windows of speech`);
    assert.ok(rRef >= MIN_R_REFERENCE && ratio >= MIN_RATIO,
              `Built-in Audio did not sound the denoised speech: median r ${rRef} with the reference, ` +
              `${ratio} times r with the noisy input\n${detail}`);
    const after = recording.subarray(speechEnd + 16000);
    assert.ok(after.length >= 8000, `only ${after.length} samples recorded after the speech`);
    const db = (x) => (20 * Math.log10(Math.max(x, 1e-9))).toFixed(1);
    console.log(`# speech at ${db(rms(recording.subarray(0, speechEnd)))} dBFS, from 1 s after it ` +
                `${db(rms(after))} dBFS over ${(after.length / 16000).toFixed(1)} s`);
    assert.ok(rms(after) < SILENT, `Built-in Audio still sounds at ${db(rms(after))} dBFS from 1 s after the ` +
              "speech ended: what the bridge plays is captured again");
  } finally {
    for (const child of [player, recorder && recorder.child]) {
      if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    await finish(run);
  }
});

// Each way of ending, with audio running. clean: the bridge had its own
// shutdown (it logs its stop line and exits 0), else run.sh restores the
// routing itself and passes on the bridge's status.
const ENDINGS = [
  { name: "kill -9 of the bridge", onDesktop: true, clean: false, end: (run) => process.kill(run.bridgePid, "SIGKILL") },
  { name: "kill -9 of the bridge, a sink name of the user's own", onDesktop: true, clean: false,
    vars: { BRIDGE_SINK_NAME: "desk_denoise" }, end: (run) => process.kill(run.bridgePid, "SIGKILL") },
  { name: "SIGTERM to run.sh", onDesktop: true, clean: true, end: (run) => process.kill(run.child.pid, "SIGTERM") },
  { name: "SIGHUP to run.sh's group", onDesktop: true, clean: true, end: (run) => process.kill(-run.child.pid, "SIGHUP") },
  { name: "Ctrl-C", onDesktop: true, clean: true, end: (run) => process.kill(-run.child.pid, "SIGINT") },
  // The second while the bridge is still undoing the routing.
  { name: "Ctrl-C twice", onDesktop: true, clean: true,
    end: async (run) => {
      process.kill(-run.child.pid, "SIGINT");
      await run.waitLine(/^\[bridge\] routing helper down \S+ started/, 10000, "the routing helper's down");
      process.kill(-run.child.pid, "SIGINT");
    } },
  { name: "kill -9 of the bridge, private server", onDesktop: false, clean: false,
    end: (run) => process.kill(run.bridgePid, "SIGKILL") },
  { name: "SIGTERM to run.sh, private server", onDesktop: false, clean: true,
    end: (run) => process.kill(run.child.pid, "SIGTERM") },
  { name: "SIGHUP to run.sh's group, private server", onDesktop: false, clean: true,
    end: (run) => process.kill(-run.child.pid, "SIGHUP") },
];

for (const ending of ENDINGS) {
  test(`${ending.name}: run.sh waits for the bridge and leaves nothing behind`, { timeout: 300000 }, async () => {
    const vars = ending.vars || {};
    const run = await startedRunScript(ending.onDesktop, vars);
    try {
      if (ending.onDesktop) assert.deepStrictEqual(routing(), routedFrom(AT_REST, vars.BRIDGE_SINK_NAME));
      else assert.ok(pulseaudioUnder(run.session.tmp).length > 0, "run.sh started no private PulseAudio");
      await ending.end(run);
      const status = await within(run.exited, 30000, "run.sh to exit");
      assert.deepStrictEqual(status, { code: ending.clean ? 0 : 128 + 9, signal: null }, run.log());
      assert.ok(!alive(run.bridgePid), `the bridge (pid ${run.bridgePid}) outlived run.sh`);
      assert.strictEqual(run.lines.includes(STOP_LINE), ending.clean, run.log());
      if (ending.onDesktop) assert.deepStrictEqual(routing(), AT_REST, run.log());
      assert.deepStrictEqual(pulseaudioUnder(run.session.tmp), [], "run.sh's PulseAudio outlived it");
      assert.deepStrictEqual(fs.readdirSync(run.session.tmpForRun), [], "run.sh left its temporary directory");
    } finally {
      await finish(run);
    }
  });
}

// What run.sh makes of the user's choices. With no capture mode chosen (and
// CAPTURE_LOOPBACK read as the bridge reads it: "0" and empty are no
// choice), it routes the desktop, and its line names the output the bridge
// plays to: PLAYBACK_DEVICE when set, else the default output; with
// playsOn, Start shows the bridge playing there. A chosen capture device that
// is the monitor of the default output, with no playback device chosen: the
// bridge will play into what it captures; run.sh says so in one warning line.
// Either way it starts the bridge.
const ECHO_WARNING = /^run: warning: CAPTURE_DEVICE=".*" is the monitor of your default output, where the bridge plays: what it plays will be captured again; set PLAYBACK_DEVICE to another output$/;
const ROUTING_LINE = /^run: no capture mode chosen: Start makes a sink "bridge_sink" your default output and moves what plays onto it, the bridge captures its monitor and plays to (.*); Stop puts your default output and streams back$/;
const CHOICES = [
  { name: "the default output's monitor", vars: { CAPTURE_DEVICE: "Monitor of Built-in" }, warns: true },
  { name: "the same in other letter case", vars: { CAPTURE_DEVICE: "monitor of BUILT-IN audio" }, warns: true },
  { name: "a first match that is the default's", vars: { CAPTURE_DEVICE: "Monitor of" }, warns: true },
  { name: "the default output's monitor, CAPTURE_LOOPBACK=0",
    vars: { CAPTURE_DEVICE: "Monitor of Built-in", CAPTURE_LOOPBACK: "0" }, warns: true },
  { name: "a playback device chosen", vars: { CAPTURE_DEVICE: "Monitor of Built-in", PLAYBACK_DEVICE: "USB Headset" },
    warns: false },
  { name: "another output's monitor", vars: { CAPTURE_DEVICE: "Monitor of USB Headset" }, warns: false },
  { name: "loopback capture chosen", vars: { CAPTURE_LOOPBACK: "1" }, warns: false },
  { name: "CAPTURE_LOOPBACK=0", vars: { CAPTURE_LOOPBACK: "0" }, warns: false,
    playsTo: `"${OUTPUT.description}"`, playsOn: OUTPUT.name },
  { name: "CAPTURE_LOOPBACK empty", vars: { CAPTURE_LOOPBACK: "" }, warns: false, playsTo: `"${OUTPUT.description}"` },
  { name: "only a playback device chosen", vars: { PLAYBACK_DEVICE: "USB Headset" }, warns: false,
    playsTo: "\"USB Headset\" (your PLAYBACK_DEVICE)", playsOn: "headset" },
];

test("each choice of devices: run.sh routes when no capture mode is chosen, names the output the bridge plays to, " +
     "and warns of a capture the bridge would play into", { timeout: 300000 }, async () => {
  const headset = pactl("load-module", "module-null-sink", "sink_name=headset",
                        "sink_properties='device.description=\"USB Headset\"'");
  try {
    const rest = routing();
    for (const choice of CHOICES) {
      const run = await launchRunScript({ ...desktop.env, ...choice.vars });
      try {
        await run.waitLine(/^\[bridge\] ready: press Start/, 240000, `the bridge's ready line (${choice.name})`);
        const warnings = run.lines.filter((l) => ECHO_WARNING.test(l));
        assert.strictEqual(warnings.length, choice.warns ? 1 : 0, `${choice.name}:\n${run.log()}`);
        const playsTo = run.lines.map((l) => ROUTING_LINE.exec(l)).filter((m) => m).map((m) => m[1]);
        assert.deepStrictEqual(playsTo, choice.playsTo ? [choice.playsTo] : [], `${choice.name}:\n${run.log()}`);
        if (choice.playsOn) {
          await startAudio(run);
          assert.deepStrictEqual(routing(), routedFrom(rest), `${choice.name}:\n${run.log()}`);
          assert.deepStrictEqual(othersPlayOn(), [choice.playsOn], `${choice.name}:\n${run.log()}`);
          assert.deepStrictEqual(await control(run.port, "stop"), { status: 200, body: { ok: true, audio: false } });
          assert.deepStrictEqual(routing(), rest, `${choice.name}:\n${run.log()}`);
        }
      } finally {
        await finish(run);
      }
    }
  } finally {
    pactl("unload-module", String(headset));
  }
});
