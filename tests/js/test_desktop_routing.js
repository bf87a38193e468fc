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
// The same desktop speaks German too: there pactl translates its listings
// ("Ziel #0", "Beschreibung: ..."), and the routing helper and run.sh, which
// read them, must run pactl in the C locale.
//
// run.sh is run the way test_desktop_session.js runs it (from the checkout or
// a view of it), on free ports, with an xdg-open stand-in.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { SOURCE_DIR, tempDir, startPulse } = require("./support/bridge");
const { germanLocale } = require("./support/german");
const { pulseaudioUnder, within } = require("./support/run_script");
const { NOISY, REFERENCE, BRIDGE_SINK, STREAM_NAME, pactlJson, routingOf, playingStream, alive, control,
        launchRunScript, startAudio, startedRunScript: startedWith, finish,
        routedSession } = require("./support/desktop_routing");

const OUTPUT = { name: "builtin", description: "Built-in Audio", isDefault: true };
const STOP_LINE = "[bridge] audio stopped; all audio changes reversed";

let desktop = null;
let stream = null;
// The desktop's German: { env } or { skip }, built in localeDir.
let localeDir = null;
let german = null;

const pactl = (...args) => pactlJson(desktop.env, ...args);
const routing = () => routingOf(desktop.env);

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

// run.sh on the desktop, or on a machine where no sound server answers,
// with the variables vars. Resolves once audio runs, with the bridge's
// process id.
const startedRunScript = (onDesktop, vars = {}) => startedWith(onDesktop ? { ...desktop.env, ...vars } : vars);

test.before(async () => {
  for (const file of [NOISY, REFERENCE]) assert.ok(fs.existsSync(file), `missing: ${file}`);
  desktop = await startPulse([OUTPUT]);
  stream = await playingStream(desktop.env, routing, OUTPUT.name);
  localeDir = tempDir("german");
  german = germanLocale(localeDir, { argv: ["pactl", "list", "sinks"], env: desktop.env, german: /^\tBeschreibung: /m,
                                     catalogue: "pulseaudio.mo" });
});

test.after(() => {
  if (stream) stream.kill("SIGKILL");
  if (desktop) desktop.stop();
  if (localeDir) fs.rmSync(localeDir, { recursive: true, force: true });
});

test("nothing chosen on a desktop: speech played to the default output comes out denoised once, " +
     "and Stop puts the routing back", { timeout: 300000 }, async () => {
  await routedSession(desktop.env, OUTPUT, routing, { atRest: AT_REST, routed: ROUTED });
});

// The routing helper run by hand as the bridge runs it, on the German
// desktop: "up" finds the default output and its description, routes and
// writes the map; "down" finds the bridge's sink and puts everything back.
test("route_helper up and down on a German desktop", async (t) => {
  if (german.skip) return t.skip(german.skip);
  const map = path.join(localeDir, "channel-map");
  const helper = (verb, language) => spawnSync(path.join(SOURCE_DIR, "scripts", "route_helper"), [verb, BRIDGE_SINK], {
    env: { ...process.env, ...desktop.env, ...language, BRIDGE_CHANNEL_MAP: map, PLAYBACK_DEVICE: "" },
    encoding: "utf8",
  });
  try {
    const up = helper("up", german.env);
    assert.deepStrictEqual({ status: up.status, said: up.stderr },
                           { status: 0, said: `route_helper: programs now play into "Denoising bridge input ` +
                                              `(${BRIDGE_SINK})"; the bridge plays to "${OUTPUT.description}"\n` });
    assert.strictEqual(fs.readFileSync(map, "utf8"), `CAPTURE_DEVICE=Monitor of Denoising bridge input ` +
                                                     `(${BRIDGE_SINK})\nPLAYBACK_DEVICE=${OUTPUT.description}\n`);
    assert.deepStrictEqual(routing(), ROUTED);
    const down = helper("down", german.env);
    assert.deepStrictEqual({ status: down.status, said: down.stderr },
                           { status: 0, said: `route_helper: removed ${BRIDGE_SINK}; its streams went back to ` +
                                              `${OUTPUT.name}\n` });
    assert.deepStrictEqual(routing(), AT_REST);
  } finally {
    // A routing a failure left behind, undone for the tests that follow.
    helper("down", { LC_ALL: "C" });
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
// Either way it starts the bridge, and names the sound server it uses. The
// german rows run in the desktop's German.
const ECHO_WARNING = /^run: warning: CAPTURE_DEVICE=".*" is the monitor of your default output, where the bridge plays: what it plays will be captured again; set PLAYBACK_DEVICE to another output$/;
const ROUTING_LINE = /^run: no capture mode chosen: Start makes a sink "bridge_sink" your default output and moves what plays onto it, the bridge captures its monitor and plays to (.*); Stop puts your default output and streams back$/;
const SERVER_LINE = "run: using the running sound server (pulseaudio)";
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
  { name: "nothing chosen, in German", german: true, vars: {}, warns: false, playsTo: `"${OUTPUT.description}"`,
    playsOn: OUTPUT.name },
  { name: "the default output's monitor, in German", german: true, vars: { CAPTURE_DEVICE: "Monitor of Built-in" },
    warns: true },
];

test("each choice of devices: run.sh routes when no capture mode is chosen, names the output the bridge plays to, " +
     "and warns of a capture the bridge would play into", { timeout: 300000 }, async (t) => {
  const headset = pactl("load-module", "module-null-sink", "sink_name=headset",
                        "sink_properties='device.description=\"USB Headset\"'");
  try {
    const rest = routing();
    for (const choice of CHOICES) {
      await t.test(choice.name, { skip: choice.german && german.skip }, async () => {
        const run = await launchRunScript({ ...desktop.env, ...(choice.german && german.env), ...choice.vars });
        try {
          await run.waitLine(/^\[bridge\] ready: press Start/, 240000, `the bridge's ready line (${choice.name})`);
          assert.ok(run.lines.includes(SERVER_LINE), `${choice.name}:\n${run.log()}`);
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
      });
    }
  } finally {
    pactl("unload-module", String(headset));
  }
});
