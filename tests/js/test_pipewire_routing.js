// scripts/run.sh on a desktop that runs PipeWire (Debian 12's GNOME: pipewire,
// wireplumber deciding where streams go, pipewire-pulse answering pactl and
// the bridge), where the user chose nothing.
//
// The desktop is the test's own: a session bus, pipewire, wireplumber and
// pipewire-pulse in a private XDG_RUNTIME_DIR and HOME, with two outputs made
// as a device would make them (null-audio-sink nodes created through
// pw-cli): "Built-in Audio", the default, and "USB Headset". WirePlumber's
// device monitors are off, so no sound card of the machine is touched. A
// stream is already playing on Built-in Audio, following the default output
// as a program's stream does when nobody moved it.
//
// Start and Stop must do what they do on PulseAudio (the session of
// test_desktop_routing.js), and on PipeWire two more things: the default
// output the user configured (what WirePlumber keeps and restores, not only
// the one it falls back to) is Built-in Audio again after Stop, and nothing
// is left pinned: changing the default output afterwards moves the stream
// along, and a program started then plays on the new default.
//
// While audio runs, the output the bridge plays to may go away: the user's
// USB Headset, the default, is unplugged (its node destroyed, as PipeWire
// removes the node of a device that is gone). Audio then stops by itself
// with one warning naming the headset, the routing is undone as a Stop
// undoes it, the program plays on Built-in Audio, which WirePlumber falls
// back to, and the next Start routes to Built-in Audio; or, the headset
// plugged in again, WirePlumber makes it the default again, the user's
// choice, as it would without the bridge. And the opposite: with nothing
// playing and nobody listening for a minute, while PipeWire suspends what
// idles, audio keeps running.
//
// Each test has a desktop of its own, with the stream playing on Built-in
// Audio.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { once } = require("node:events");
const { isDeepStrictEqual } = require("node:util");
const { spawn, spawnSync } = require("node:child_process");
const WebSocket = require("ws");
const { sleep, tempDir } = require("./support/bridge");
const { exitOf, within } = require("./support/run_script");
const { NOISY, REFERENCE, BRIDGE_SINK, pactlJson, routingOf, streamReaches, playingStream, control, audioState,
        startedRunScript, finish, routesTo, routedUntilStop, routedSession } = require("./support/desktop_routing");

const OUTPUTS = [
  { name: "builtin", description: "Built-in Audio", isDefault: true },
  { name: "headset", description: "USB Headset" },
];
const OUTPUT = OUTPUTS[0];
const OTHER = OUTPUTS[1];
const LATE_STREAM = "late-stream";

const STOP_LINE = /^\[bridge\] audio stopped; all audio changes reversed$/;
const DOWN_LINE = new RegExp(`^\\[bridge\\] routing helper down ${BRIDGE_SINK} started \\(pid \\d+\\)$`);
const STALL_WORDS = "stopped moving sound";
const playbackStalled = (device) => `[bridge] warning: the playback device "${device}" ${STALL_WORDS} ` +
                                    "(unplugged or removed, or the sound server went away); stopping audio";
// The bridge gives a device 1.5 s of silence before it stops audio; the rest
// is room for a loaded machine (the sanitizer builds on two cores).
const STOPS_WITHIN_MS = 10000;
// How long WirePlumber and pipewire-pulse may take to settle the routing
// after a change.
const SETTLES_WITHIN_MS = 10000;
// Long enough for PipeWire to suspend what idles (WirePlumber's default is
// after 5 s) many times over.
const IDLE_MS = 60000;

// setpriv (util-linux) ends each daemon with the test: its parent-death
// signal reaches it even when node itself is killed.
const PROGRAMS = ["dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-cli", "pw-metadata", "setpriv"];
const MISSING = PROGRAMS.filter((p) => spawnSync("sh", ["-c", `command -v ${p}`]).status !== 0);
const SKIP = MISSING.length > 0 &&
  `${MISSING.join(", ")} not found (scripts/setup.sh --for test installs pipewire, pipewire-pulse, wireplumber ` +
  "and dbus-daemon)";

// The device monitors would open the machine's sound cards, cameras and
// Bluetooth devices, which a sound server of the user may be using; these
// run after WirePlumber's own settings (50-*) and before it acts on them.
const WIREPLUMBER_CONFIG = {
  "main.lua.d/51-test-desktop.lua":
    "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n",
  "bluetooth.lua.d/51-test-desktop.lua": "bluez_monitor.enabled = false\n",
};

let desktop = null;
let stream = null;

async function until(what, ms, done, log) {
  const end = Date.now() + ms;
  while (!(await done())) {
    if (Date.now() > end) throw new Error(`${what} within ${ms} ms\n${log()}`);
    await sleep(50);
  }
}

// Waits up to ms for read() to be expected, then asserts that it is.
async function settles(read, expected, ms, message) {
  const end = Date.now() + ms;
  while (!isDeepStrictEqual(read(), expected) && Date.now() < end) await sleep(100);
  assert.deepStrictEqual(read(), expected, message);
}

// Starts the desktop's session bus, pipewire, wireplumber and pipewire-pulse
// with only the variables of a private session, then the outputs; resolves
// to { env, stop }: env holds what a program of that desktop needs to reach
// it, and stop() ends every daemon and removes the directory.
async function startPipewire(outputs) {
  const dir = tempDir("pipewire");
  const run = path.join(dir, "run");
  const home = path.join(dir, "home");
  for (const d of [run, home]) fs.mkdirSync(d, { mode: 0o700 });
  for (const [file, text] of Object.entries(WIREPLUMBER_CONFIG)) {
    fs.mkdirSync(path.dirname(path.join(home, ".config", "wireplumber", file)), { recursive: true });
    fs.writeFileSync(path.join(home, ".config", "wireplumber", file), text);
  }
  const bus = `unix:path=${path.join(dir, "bus")}`;
  const daemonEnv = { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: run,
                      XDG_CONFIG_HOME: path.join(home, ".config"), XDG_STATE_HOME: path.join(home, ".local", "state"),
                      DBUS_SESSION_BUS_ADDRESS: bus };
  const env = { XDG_RUNTIME_DIR: run, PIPEWIRE_RUNTIME_DIR: run, PIPEWIRE_REMOTE: "pipewire-0",
                PULSE_SERVER: `unix:${path.join(run, "pulse", "native")}`, PULSE_RUNTIME_PATH: path.join(run, "pulse"),
                DBUS_SESSION_BUS_ADDRESS: bus };
  const clientEnv = { ...process.env, ...env };
  const daemons = [];
  const log = () => daemons.map((d) => `${d.name}: ${fs.readFileSync(d.log, "utf8").trim()}`).join("\n");
  const daemon = (name, ...args) => {
    const file = path.join(dir, `${name}.log`);
    const out = fs.openSync(file, "w");
    const child = spawn("setpriv", ["--pdeathsig", "KILL", name, ...args],
                        { env: daemonEnv, stdio: ["ignore", out, out] });
    fs.closeSync(out);
    daemons.unshift({ name, child, log: file, exited: exitOf(child) });
  };
  const killAll = () => {
    for (const d of daemons) {
      try { d.child.kill("SIGKILL"); } catch (e) { /* gone */ }
    }
  };
  process.on("exit", killAll);
  const stop = async () => {
    // The last started first: pipewire-pulse and wireplumber before the
    // server they are clients of, the bus last.
    for (const d of daemons) {
      d.child.kill("SIGTERM");
      await within(d.exited, 5000, d.name).catch(() => d.child.kill("SIGKILL"));
      await d.exited;
    }
    process.removeListener("exit", killAll);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const answers = (cmd, ...args) => spawnSync(cmd, args, { env: clientEnv, stdio: "ignore" }).status === 0;
  try {
    daemon("dbus-daemon", "--session", `--address=${bus}`, "--nofork", "--nopidfile");
    await until("no session bus", 5000, () => fs.existsSync(path.join(dir, "bus")), log);
    daemon("pipewire");
    await until("no pipewire", 5000, () => fs.existsSync(path.join(run, "pipewire-0")), log);
    daemon("wireplumber");
    daemon("pipewire-pulse");
    await until("pipewire-pulse did not answer", 10000, () => answers("pactl", "info"), log);
    for (const o of outputs) {
      assert.ok(answers("pw-cli", "create-node", "adapter", nodeProps(o)),
                `pw-cli could not create ${o.name}\n${log()}`);
    }
    // pipewire-pulse's stand-in output for a desktop without one
    // (auto_null) goes once there are outputs.
    const names = outputs.map((o) => o.name).sort();
    await until("the outputs did not appear alone", 10000,
                () => JSON.stringify(routingOf(env).sinks) === JSON.stringify(names), log);
    const byDefault = outputs.find((o) => o.isDefault).name;
    assert.ok(answers("pactl", "set-default-sink", byDefault), `pactl could not make ${byDefault} the default`);
    await until(`${byDefault} did not become the default`, 10000, () => {
      const now = routing(env);
      return now.configuredDefault === byDefault && now.defaultSink === byDefault;
    }, log);
    return { env, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The properties of output's node, for pw-cli create-node adapter: as a
// device plugged in makes it.
function nodeProps(output) {
  return `{ factory.name=support.null-audio-sink node.name=${output.name} node.description="${output.description}" ` +
         "media.class=Audio/Sink audio.position=[ FL FR ] object.linger=true }";
}

// The default output the user configured, as WirePlumber keeps it.
function configuredDefault(env) {
  const r = spawnSync("pw-metadata", ["-n", "default", "0", "default.configured.audio.sink"],
                      { env: { ...process.env, ...env }, encoding: "utf8" });
  const m = /key:'default\.configured\.audio\.sink' value:'(.*)' type:/.exec(r.stdout);
  return m ? JSON.parse(m[1]).name : null;
}

function routing(env = desktop.env, name = undefined) {
  return { ...routingOf(env, name), configuredDefault: configuredDefault(env) };
}

function setDefault(sink) {
  assert.strictEqual(spawnSync("pactl", ["set-default-sink", sink], { env: { ...process.env, ...desktop.env } }).status,
                     0, `pactl could not make ${sink} the default`);
}

// The output's node goes, as PipeWire removes the node of a device unplugged.
function unplug(output) {
  const sink = pactlJson(desktop.env, "list", "sinks").find((k) => k.name === output.name);
  assert.ok(sink, `no sink ${output.name}`);
  const r = spawnSync("pw-cli", ["destroy", String(sink.properties["object.id"])],
                      { env: { ...process.env, ...desktop.env }, encoding: "utf8" });
  assert.ok(r.status === 0 && !/error/i.test(r.stdout + r.stderr),
            `pw-cli could not destroy ${output.name}: ${r.stdout}${r.stderr}`);
}

// A client of the bridge's audio stream, as the web page is: open tells
// whether it is still connected, frames() counts the binary messages so far.
async function listening(run) {
  const ws = new WebSocket(`ws://127.0.0.1:${run.port}/audio`);
  let frames = 0;
  let closed = null;
  ws.on("message", (data, isBinary) => { if (isBinary) frames += 1; });
  ws.on("close", (code) => { closed = code; });
  ws.on("error", () => {});
  await within(once(ws, "open"), 10000, "the WebSocket connection");
  return { ws, frames: () => frames, open: () => closed === null && ws.readyState === WebSocket.OPEN,
           closed: () => closed };
}

// Routing with the sinks sinks (the bridge's among them while it routes)
// and the stream on streamOn, everything else following from where the
// default output is: on the bridge's sink while it routes, else on the
// output output, which the user configured.
function routingWith(sinks, streamOn, output) {
  const routed = sinks.includes(BRIDGE_SINK);
  const defaultSink = routed ? BRIDGE_SINK : output.name;
  return { defaultSink, sinks: [...sinks].sort(), streamOn, configuredDefault: defaultSink };
}

const SINKS = OUTPUTS.map((o) => o.name).sort();
const AT_REST = routingWith(SINKS, OUTPUT.name, OUTPUT);
const ROUTED = routingWith([BRIDGE_SINK, ...SINKS], BRIDGE_SINK);

test.before(() => {
  if (SKIP) return;
  for (const file of [NOISY, REFERENCE]) assert.ok(fs.existsSync(file), `missing: ${file}`);
});

test.beforeEach(async () => {
  if (SKIP) return;
  desktop = await startPipewire(OUTPUTS);
  stream = await playingStream(desktop.env, () => routing(), OUTPUT.name);
});

test.afterEach(async () => {
  if (stream) stream.kill("SIGKILL");
  if (desktop) await desktop.stop();
  stream = null;
  desktop = null;
});

test("PipeWire, nothing chosen: speech played to the default output comes out denoised once, Stop puts the " +
     "routing back, and the stream and new programs follow the default output afterwards",
     { skip: SKIP, timeout: 300000 }, async () => {
  await routedSession(desktop.env, OUTPUT, () => routing(), { atRest: AT_REST, routed: ROUTED });

  setDefault(OTHER.name);
  await streamReaches(() => routing(), OTHER.name, `${OTHER.description} made the default after Stop`);
  const late = await playingStream(desktop.env, () => routing(desktop.env, LATE_STREAM), OTHER.name, LATE_STREAM);
  late.kill("SIGKILL");
  setDefault(OUTPUT.name);
  await streamReaches(() => routing(), OUTPUT.name, `${OUTPUT.description} made the default again`);
});

// What the user does once audio stopped by itself, the headset unplugged,
// and what they meet then. run is run.sh, page a client of the audio stream.
const AFTER_UNPLUG = [
  {
    name: "the next Start routes to the output left, which sounds the denoised speech, and Stop restores that",
    then: async (run, page) => {
      assert.deepStrictEqual(await control(run.port, "start"), { status: 200, body: { ok: true, audio: true } },
                             run.log());
      const before = page.frames();
      await until("no audio reached the web page after Start", 10000, () => page.frames() > before, run.log);
      await routedUntilStop(run, desktop.env, OUTPUT, () => routing(), {
        routed: routingWith([BRIDGE_SINK, OUTPUT.name], BRIDGE_SINK),
        atRest: routingWith([OUTPUT.name], OUTPUT.name, OUTPUT),
      });
    },
  },
  {
    // As on a desktop without the bridge: WirePlumber goes back to the
    // output the user chose when it returns.
    name: "plugged in again, the headset is the default output again with the program on it",
    then: async () => {
      const r = spawnSync("pw-cli", ["create-node", "adapter", nodeProps(OTHER)],
                          { env: { ...process.env, ...desktop.env }, encoding: "utf8" });
      assert.strictEqual(r.status, 0, `pw-cli could not create ${OTHER.name}: ${r.stderr}`);
      await settles(() => routingOf(desktop.env), { defaultSink: OTHER.name, sinks: SINKS, streamOn: OTHER.name },
                    SETTLES_WITHIN_MS, `${OTHER.description} plugged in again`);
    },
  },
];

for (const after of AFTER_UNPLUG) {
  test("PipeWire, the headset the bridge plays to unplugged while routed: audio stops by itself with one warning, " +
       `the program plays on the output left, the web page stays connected; ${after.name}`,
       { skip: SKIP, timeout: 300000 }, async () => {
    // The user's USB Headset is the default output, the program plays on it.
    setDefault(OTHER.name);
    await settles(() => routing(), routingWith(SINKS, OTHER.name, OTHER), SETTLES_WITHIN_MS,
                  `${OTHER.description} made the default`);
    const run = await startedRunScript(desktop.env);
    let page = null;
    try {
      routesTo(run, OTHER);
      assert.deepStrictEqual(routing(), ROUTED);
      page = await listening(run);
      await until("no audio reached the web page", 10000, () => page.frames() > 0, run.log);

      unplug(OTHER);
      await until("audio did not stop", STOPS_WITHIN_MS, async () => {
        const state = await audioState(run.port);
        assert.strictEqual(state.status, 200, run.log());
        return !state.body.audio;
      }, run.log);
      await run.waitLine(STOP_LINE, 20000, "the stop line");
      assert.deepStrictEqual(run.lines.filter((l) => l.includes(STALL_WORDS)), [playbackStalled(OTHER.description)],
                             run.log());
      // Stopped as a Stop request stops it: the routing helper's "down",
      // then the stop line.
      const warned = run.lines.indexOf(playbackStalled(OTHER.description));
      const down = run.lines.findIndex((l) => DOWN_LINE.test(l));
      assert.ok(warned < down && down < run.lines.findIndex((l) => STOP_LINE.test(l)), run.log());
      // The bridge's sink is gone and WirePlumber fell back to Built-in
      // Audio, with the program's stream on it.
      const left = { defaultSink: OUTPUT.name, sinks: [OUTPUT.name], streamOn: OUTPUT.name };
      await settles(() => routingOf(desktop.env), left, SETTLES_WITHIN_MS, `after ${OTHER.description} was unplugged`);
      assert.ok(page.open(), `the web page was disconnected (${page.closed()})`);

      await after.then(run, page);
      assert.strictEqual(run.lines.filter((l) => l.includes(STALL_WORDS)).length, 1, run.log());
    } finally {
      if (page) page.ws.terminate();
      await finish(run);
    }
  });
}

test("PipeWire, routed audio with nothing playing and no client for a minute: audio keeps running, speech played " +
     "then comes out denoised, and Stop puts the routing back", { skip: SKIP, timeout: 300000 }, async () => {
  stream.kill("SIGKILL");
  await streamReaches(() => routing(), null, "the program ended");
  // run.sh opens the web page with an xdg-open that only notes the address:
  // no client listens.
  const run = await startedRunScript(desktop.env);
  try {
    const routed = routingWith([BRIDGE_SINK, ...SINKS], null);
    assert.deepStrictEqual(routing(), routed);
    const end = Date.now() + IDLE_MS;
    while (Date.now() < end) {
      assert.deepStrictEqual(await audioState(run.port), { status: 200, body: { audio: true } }, run.log());
      await sleep(1000);
    }
    assert.deepStrictEqual(run.lines.filter((l) => l.includes(STALL_WORDS)), [], run.log());
    await routedUntilStop(run, desktop.env, OUTPUT, () => routing(), {
      routed, atRest: routingWith(SINKS, null, OUTPUT),
    });
  } finally {
    await finish(run);
  }
});
