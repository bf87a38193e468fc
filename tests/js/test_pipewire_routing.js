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
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawn, spawnSync } = require("node:child_process");
const { sleep, tempDir } = require("./support/bridge");
const { exitOf, within } = require("./support/run_script");
const { NOISY, REFERENCE, BRIDGE_SINK, routingOf, streamReaches, playingStream,
        routedSession } = require("./support/desktop_routing");

const OUTPUTS = [
  { name: "builtin", description: "Built-in Audio", isDefault: true },
  { name: "headset", description: "USB Headset" },
];
const OUTPUT = OUTPUTS[0];
const OTHER = OUTPUTS[1];
const LATE_STREAM = "late-stream";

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
  while (!done()) {
    if (Date.now() > end) throw new Error(`${what} within ${ms} ms\n${log()}`);
    await sleep(50);
  }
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
      const props = `{ factory.name=support.null-audio-sink node.name=${o.name} node.description="${o.description}" ` +
                    "media.class=Audio/Sink audio.position=[ FL FR ] object.linger=true }";
      assert.ok(answers("pw-cli", "create-node", "adapter", props), `pw-cli could not create ${o.name}\n${log()}`);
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

const SINKS = OUTPUTS.map((o) => o.name).sort();
const AT_REST = { defaultSink: OUTPUT.name, sinks: SINKS, streamOn: OUTPUT.name, configuredDefault: OUTPUT.name };
const ROUTED = { defaultSink: BRIDGE_SINK, sinks: [BRIDGE_SINK, ...SINKS].sort(), streamOn: BRIDGE_SINK,
                 configuredDefault: BRIDGE_SINK };

test.before(async () => {
  if (SKIP) return;
  for (const file of [NOISY, REFERENCE]) assert.ok(fs.existsSync(file), `missing: ${file}`);
  desktop = await startPipewire(OUTPUTS);
  stream = await playingStream(desktop.env, () => routing(), OUTPUT.name);
});

test.after(async () => {
  if (stream) stream.kill("SIGKILL");
  if (desktop) await desktop.stop();
});

test("PipeWire, nothing chosen: speech played to the default output comes out denoised once, Stop puts the " +
     "routing back, and the stream and new programs follow the default output afterwards",
     { skip: SKIP, timeout: 300000 }, async () => {
  await routedSession(desktop.env, OUTPUT, () => routing(), { atRest: AT_REST, routed: ROUTED });

  const setDefault = (sink) => assert.strictEqual(
    spawnSync("pactl", ["set-default-sink", sink], { env: { ...process.env, ...desktop.env } }).status, 0);
  setDefault(OTHER.name);
  await streamReaches(() => routing(), OTHER.name, `${OTHER.description} made the default after Stop`);
  const late = await playingStream(desktop.env, () => routing(desktop.env, LATE_STREAM), OTHER.name, LATE_STREAM);
  late.kill("SIGKILL");
  setDefault(OUTPUT.name);
  await streamReaches(() => routing(), OUTPUT.name, `${OUTPUT.description} made the default again`);
});
