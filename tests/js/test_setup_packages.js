// Which Debian packages the project's commands install, and set-up's refusal
// to remove any. The scripts run for real from a view of the checkout, and
// apt decides for real (apt-cache and `apt-get -s`) against package states
// this test writes: copies of dpkg's status file, one of them with
// pipewire-audio installed, which conflicts with pulseaudio, and empty ones,
// one with only pulseaudio installed. The stand-ins for apt-get and sudo
// record what they were asked and install nothing.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { SOURCE_DIR, tempDir, startPulse } = require("./support/bridge");
const { germanLocale } = require("./support/german");

const IS_ROOT = process.getuid() === 0;
const STATUS = "/var/lib/dpkg/status";

const BUILD = ["build-essential", "cmake", "pkg-config", "ca-certificates", "libpulse-dev"];
const GTEST = ["libgtest-dev"];
const CLANG = ["clang", "libclang-rt-14-dev"];
// Set-up asks for nodejs and npm only where the commands are missing.
const NODE = [...(onPath("node") ? [] : ["nodejs"]), ...(onPath("npm") ? [] : ["npm"])];

function onPath(cmd) {
  return spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;
}

function script(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode: 0o755 });
}

// A copy of dpkg's status file without the stanzas of `drop`, with `add`
// (stanzas) appended; an empty package state when `empty`.
function statusCopy(file, { drop = [], add = [], empty = false }) {
  const stanzas = empty ? [] : fs.readFileSync(STATUS, "utf8").split(/\n\n+/).filter((s) => s.trim() !== "");
  const kept = stanzas.filter((s) => !drop.includes(/^Package: (\S+)/m.exec(s)[1]));
  fs.writeFileSync(file, [...kept, ...add].map((s) => s.trim() + "\n").join("\n"), { mode: 0o644 });
  return file;
}

// The stanza of package name as dpkg lists it once installed, from the
// archive's own record; null when the package lists lack it and cannot be
// updated. Its dependencies are left out, so the state stays consistent
// without them.
function installedStanza(name) {
  const show = () => spawnSync("apt-cache", ["show", "--no-all-versions", name], { encoding: "utf8" });
  let rec = show();
  if (rec.status !== 0 || rec.stdout.trim() === "") {
    if (IS_ROOT) spawnSync("apt-get", ["update"], { stdio: "ignore" });
    rec = show();
  }
  if (rec.status !== 0 || rec.stdout.trim() === "") return null;
  const keep = ["Package", "Version", "Architecture", "Maintainer", "Installed-Size", "Section", "Priority",
                "Replaces", "Conflicts", "Description"];
  const fields = rec.stdout.split("\n").filter((l) => keep.includes(l.split(":")[0]));
  return [fields[0], "Status: install ok installed", ...fields.slice(1)].join("\n");
}

// pipewire-audio installed: its Conflicts are what the decision is about.
function pipewireAudioInstalled() {
  const stanza = installedStanza("pipewire-audio");
  if (stanza) assert.match(stanza, /^Conflicts: .*\bpulseaudio\b/m, "pipewire-audio no longer conflicts with pulseaudio");
  return stanza;
}

// A view of the checkout: the real scripts, models and fetched dependencies,
// and a stand-in bridge that ends at once.
function checkoutView(root) {
  for (const f of ["scripts/setup.sh", "scripts/run.sh", "scripts/test.sh", "scripts/fuzz.sh", "bench/all.sh",
                   "models", ".deps"]) {
    fs.mkdirSync(path.dirname(path.join(root, f)), { recursive: true });
    fs.symlinkSync(path.join(SOURCE_DIR, f), path.join(root, f));
  }
  script(path.join(root, "build", "bridge"), "#!/bin/sh\nexit 0\n");
  return root;
}

// Stand-ins in bin/: apt-get records each call as one line in
// APT_RECORD and hands simulations (-s) to the real apt-get only where
// APT_SIMULATE is set; sudo records its arguments in SUDO_RECORD, systemctl
// in SYSTEMCTL_RECORD (the machine's login services stay as they are).
function standIns(bin) {
  script(path.join(bin, "apt-get"),
         '#!/bin/sh\nprintf \'%s\\n\' "$*" >>"$APT_RECORD"\n' +
         'case " $* " in *" -s "*) [ -n "$APT_SIMULATE" ] && exec /usr/bin/apt-get "$@" ;; esac\nexit 0\n');
  script(path.join(bin, "sudo"), '#!/bin/sh\nprintf \'%s\\n\' "$*" >>"$SUDO_RECORD"\nexit 0\n');
  script(path.join(bin, "systemctl"), '#!/bin/sh\nprintf \'%s\\n\' "$*" >>"$SYSTEMCTL_RECORD"\nexit 0\n');
}

// What set-up turns off after installing sound servers: the systemctl call
// for the login services of those packages, as the stand-in records it.
const LOGIN_SERVICES = {
  pulseaudio: ["pulseaudio.socket", "pulseaudio.service"],
  pipewire: ["pipewire.socket", "pipewire.service"],
  "pipewire-pulse": ["pipewire-pulse.socket", "pipewire-pulse.service"],
  wireplumber: ["wireplumber.service"],
};
function servicesOff(...packages) {
  return [`--global disable ${packages.flatMap((p) => LOGIN_SERVICES[p]).join(" ")}`];
}

function lines(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter((l) => l !== "") : [];
}

// The package lists of the real installs (not simulations) in a record.
function installs(record) {
  return lines(record)
    .map((l) => l.split(" "))
    .filter((w) => w.includes("install") && !w.includes("-s"))
    .map((w) => w.slice(w.indexOf("install") + 1).filter((a) => !a.startsWith("-")).sort());
}

test("each command asks apt for what it needs and no more", { skip: !IS_ROOT && "needs root" }, async (t) => {
  const tmp = tempDir("setup-packages");
  const pulse = await startPulse();
  try {
    const root = checkoutView(path.join(tmp, "checkout"));
    const bin = path.join(tmp, "bin");
    standIns(bin);
    const record = path.join(tmp, "apt-record");
    const services = path.join(tmp, "systemctl-record");
    fs.mkdirSync(path.join(tmp, "locale"));
    const german = germanLocale(path.join(tmp, "locale"),
                                { argv: ["apt-cache", "policy", "apt"], german: /^ +Installiert: /m, catalogue: "apt.mo" });
    // Nothing installed: every package a command needs is asked for.
    const empty = statusCopy(path.join(tmp, "status-empty"), { empty: true });
    // A PulseAudio desktop: nothing installed but its sound server.
    const pulseaudio = installedStanza("pulseaudio");
    const desktop = pulseaudio && statusCopy(path.join(tmp, "status-pulseaudio"), { empty: true, add: [pulseaudio] });
    const run = ["pulseaudio-utils"];
    const forTest = [...BUILD, ...GTEST, "pulseaudio-utils", "sox", "curl", "chromium", "locales", "pipewire",
                     "pipewire-pulse", "wireplumber", "dbus-daemon", ...NODE];
    const rows = [
      { what: "run.sh, a sound server answering", cmd: "scripts/run.sh", env: pulse.env,
        want: [[...BUILD, ...run, ...NODE]] },
      { what: "run.sh, no sound server", cmd: "scripts/run.sh", env: { PULSE_SERVER: `unix:${tmp}/no-server` },
        want: [[...BUILD, ...run, ...NODE], ["pulseaudio"]], off: servicesOff("pulseaudio") },
      { what: "test.sh, with its fuzz stage", cmd: "scripts/test.sh",
        env: { BRIDGE_TEST_BUILDS: "plain fuzz", BRIDGE_FUZZ_SECONDS: "1" },
        want: [["pulseaudio", ...forTest], [...BUILD, ...GTEST, ...CLANG, ...NODE]],
        off: servicesOff("pulseaudio", "pipewire", "pipewire-pulse", "wireplumber") },
      // Only the sound servers set-up has just installed go off: the
      // desktop's own PulseAudio keeps its login services.
      { what: "test.sh on a PulseAudio desktop", cmd: "scripts/test.sh",
        skip: !desktop && "the package lists lack pulseaudio and cannot be updated",
        env: { BRIDGE_TEST_BUILDS: "plain", BRIDGE_APT_OPTIONS: `-o Dir::State::status=${desktop}` },
        want: [forTest], off: servicesOff("pipewire", "pipewire-pulse", "wireplumber") },
      { what: "bench/all.sh", cmd: "bench/all.sh", env: { BENCH_ONLY: "none" },
        want: [[...BUILD, ...GTEST, "pulseaudio", "pulseaudio-utils", "wrk", "nginx-light", "curl", "python3",
                ...NODE]], off: servicesOff("pulseaudio") },
      // apt speaks the user's language; the machine as it is has all run.sh needs.
      { what: "run.sh in German, everything installed", cmd: "scripts/run.sh", skip: german.skip,
        env: { ...pulse.env, ...german.env, BRIDGE_APT_OPTIONS: "" }, want: [], asked: [] },
    ];
    for (const r of rows) {
      await t.test(r.what, { skip: r.skip }, () => {
        fs.rmSync(record, { force: true });
        fs.rmSync(services, { force: true });
        const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, TMPDIR: tmp, HOME: tmp,
                      APT_RECORD: record, SYSTEMCTL_RECORD: services,
                      BRIDGE_APT_OPTIONS: `-o Dir::State::status=${empty}`,
                      BRIDGE_SETUP_NO_BUILD: "1", CAPTURE_DEVICE: "Monitor of SystemOutput" };
        delete env.PULSE_SERVER;
        Object.assign(env, r.env);
        const ran = spawnSync(path.join(root, r.cmd), [], { env, encoding: "utf8", timeout: 120000 });
        assert.deepStrictEqual(installs(record), r.want.map((p) => [...p].sort()),
                               `${r.what}:\n${lines(record).join("\n")}\n${ran.stderr}`);
        if (r.asked) assert.deepStrictEqual(lines(record), r.asked, `${r.what}: apt is not asked at all`);
        // Sound servers installed for the project's own use do not start at login.
        assert.deepStrictEqual(lines(services), r.off || [], `${r.what}: login services turned off`);
        assert.doesNotMatch(ran.stderr, /^setup: error/m, r.what);
      });
    }
  } finally {
    pulse.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test("set-up never removes a package: a conflict stops it with one line, before any install",
     { skip: !IS_ROOT && "needs root" }, (t) => {
  const pipewire = pipewireAudioInstalled();
  if (!pipewire) return t.skip("the package lists lack pipewire-audio and cannot be updated");
  const tmp = tempDir("setup-conflict");
  try {
    const root = checkoutView(path.join(tmp, "checkout"));
    const bin = path.join(tmp, "bin");
    standIns(bin);
    const record = path.join(tmp, "apt-record");
    const services = path.join(tmp, "systemctl-record");
    const desktop = statusCopy(path.join(tmp, "status-pipewire"), { drop: ["pulseaudio"], add: [pipewire] });
    const bare = statusCopy(path.join(tmp, "status-bare"), { drop: ["pulseaudio"] });
    // The whole of standard error: one line, whose last words name apt's log.
    const stop = /^setup: error: installing pulseaudio would remove pipewire-audio \(pipewire-audio conflicts with pulseaudio\), so nothing was installed: .*pipewire-pulse.* \(apt's plan: (\S+)\)\n$/;
    const rows = [
      { what: "pipewire-audio installed, run.sh's private server", args: ["--install", "pulseaudio"],
        status: desktop, exit: 1, says: stop, log: /^Remv pipewire-audio /m, want: [] },
      { what: "pipewire-audio installed, test.sh", args: ["--for", "test"], status: desktop, exit: 1,
        says: stop, log: /^Remv pipewire-audio /m, want: [] },
      { what: "a package apt does not know", args: ["--install", "no-such-package-of-the-bridge"], status: bare,
        exit: 1, says: /^setup:   E: Unable to locate package no-such-package-of-the-bridge\nsetup: error: apt cannot install no-such-package-of-the-bridge \(apt's whole output: (\S+)\)\n$/,
        log: /Unable to locate package/, want: [] },
      { what: "no pipewire-audio, pulseaudio missing", args: ["--install", "pulseaudio"], status: bare, exit: 0,
        want: [["pulseaudio"]], off: servicesOff("pulseaudio"),
        says: /^setup: installed pulseaudio for this project's own use: their login services stay off, so your desktop keeps its own sound server \(systemctl --global enable pulseaudio.socket pulseaudio.service turns them on\)$/m },
      { what: "the machine as it is, pulseaudio installed", args: ["--install", "pulseaudio"], status: null,
        exit: 0, want: [], asked: [] },
    ];
    for (const r of rows) {
      fs.rmSync(record, { force: true });
      fs.rmSync(services, { force: true });
      const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, TMPDIR: tmp, APT_RECORD: record,
                    SYSTEMCTL_RECORD: services, APT_SIMULATE: "1", BRIDGE_SETUP_NO_BUILD: "1",
                    BRIDGE_APT_OPTIONS: r.status ? `-o Dir::State::status=${r.status}` : "" };
      const ran = spawnSync(path.join(root, "scripts", "setup.sh"), r.args, { env, encoding: "utf8" });
      assert.strictEqual(ran.status, r.exit, `${r.what}:\n${ran.stderr}`);
      if (r.says) {
        const m = r.says.exec(ran.stderr);
        assert.ok(m, `${r.what}:\n${ran.stderr}`);
        if (r.log) assert.match(fs.readFileSync(m[1], "utf8"), r.log, `${r.what}: apt's own output is kept`);
      }
      assert.deepStrictEqual(installs(record), r.want, `${r.what}: installs`);
      assert.deepStrictEqual(lines(services), r.off || [], `${r.what}: login services turned off`);
      if (r.asked) assert.deepStrictEqual(lines(record), r.asked, `${r.what}: apt is not asked at all`);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// What set-up needs on PATH to install packages, without sudo.
const TOOLS = ["bash", "env", "dirname", "apt-cache", "apt-get", "dpkg", "awk", "grep", "id", "mktemp", "sed",
               "rm", "tail", "cat"];

test("not root: apt runs through sudo with a non-interactive front end, or set-up lists the packages",
     { skip: !IS_ROOT && "needs root to run set-up as another user" }, () => {
  const tmp = tempDir("setup-noroot");
  try {
    fs.chmodSync(tmp, 0o777);
    const setup = path.join(tmp, "setup.sh");
    fs.copyFileSync(path.join(SOURCE_DIR, "scripts", "setup.sh"), setup);
    fs.chmodSync(setup, 0o755);
    // A machine without sudo: PATH holds only these tools.
    const tools = path.join(tmp, "tools");
    fs.mkdirSync(tools);
    for (const t of TOOLS) {
      const where = spawnSync("sh", ["-c", `command -v ${t}`], { encoding: "utf8" }).stdout.trim();
      assert.ok(where, `${t} is missing`);
      fs.symlinkSync(where, path.join(tools, t));
    }
    const withSudo = path.join(tmp, "with-sudo");
    standIns(withSudo);
    fs.rmSync(path.join(withSudo, "apt-get"));
    const status = statusCopy(path.join(tmp, "status"), { drop: ["pulseaudio"] });
    const sudoRecord = path.join(tmp, "sudo-record");
    const opts = `-o Dir::State::status=${status}`;
    const rows = [
      { what: "no sudo", path: tools, exit: 1,
        stderr: "setup: error: installing Debian packages needs root, and there is no sudo: as root, run " +
                "apt-get install --no-install-recommends pulseaudio\n", sudo: [] },
      { what: "sudo", path: `${withSudo}:${tools}`, exit: 0,
        sudo: [`env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get ${opts} update`,
               `env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get ${opts} install -y --no-install-recommends --no-remove pulseaudio`,
               "env DEBIAN_FRONTEND=noninteractive LC_ALL=C systemctl --global disable pulseaudio.socket pulseaudio.service"] },
    ];
    for (const r of rows) {
      fs.rmSync(sudoRecord, { force: true });
      const ran = spawnSync("/usr/bin/setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", setup,
                                                 "--install", "pulseaudio"], {
        env: { PATH: r.path, TMPDIR: tmp, HOME: tmp, SUDO_RECORD: sudoRecord, BRIDGE_APT_OPTIONS: opts },
        encoding: "utf8",
      });
      assert.strictEqual(ran.status, r.exit, `${r.what}:\n${ran.stderr}`);
      if (r.stderr !== undefined) assert.strictEqual(ran.stderr, r.stderr, r.what);
      assert.deepStrictEqual(lines(sudoRecord), r.sudo, `${r.what}:\n${ran.stderr}`);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// A stand-in for `npm pack --silent NAME@VERSION`: it records the request in
// NPM_RECORD and writes the tarball of that name from the folder NPM_SERVES
// into the working directory, as npm names it.
function npmStandIn(bin) {
  script(path.join(bin, "npm"),
         '#!/bin/sh\n[ "$1 $2" = "pack --silent" ] || exit 2\nprintf \'%s\\n\' "$3" >>"$NPM_RECORD"\n' +
         'f=$(printf %s "${3%@*}" | tr / -)-${3##*@}.tgz\nrm -f "$f"\ncp "$NPM_SERVES/$f" "$f" && echo "$f"\n');
}

function sha256(file) {
  return crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

// Replaces a file of the view (a link into the checkout) with a copy of the
// real one, cut to half its size or with changed bytes in its middle.
function spoil(file, how) {
  const bytes = fs.readFileSync(fs.realpathSync(file));
  fs.rmSync(file);
  if (how === "truncated") {
    fs.writeFileSync(file, bytes.subarray(0, bytes.length >> 1));
  } else {
    bytes.fill(0x55, bytes.length >> 1, (bytes.length >> 1) + 64);
    fs.writeFileSync(file, bytes);
  }
}

test("set-up checks every tarball and what it unpacked from them on every run, fetching or unpacking again what fails",
     () => {
  const tmp = tempDir("setup-deps");
  try {
    const root = path.join(tmp, "checkout");
    fs.mkdirSync(path.join(root, "scripts"), { recursive: true });
    fs.symlinkSync(path.join(SOURCE_DIR, "scripts", "setup.sh"), path.join(root, "scripts", "setup.sh"));
    fs.symlinkSync(path.join(SOURCE_DIR, "models"), path.join(root, "models"));
    // The fetched tarballs and libraries as links to the checkout's own,
    // checked when it was set up; npm's messages and node_modules of its own.
    const real = path.join(SOURCE_DIR, ".deps");
    const deps = path.join(root, ".deps");
    const DEPS = ["npm", "miniaudio", "sherpa-onnx"];
    const fetched = (d) => fs.readdirSync(path.join(real, d)).filter((f) => f !== "pack.err");
    for (const d of DEPS) {
      fs.mkdirSync(path.join(deps, d), { recursive: true });
      for (const f of fetched(d)) {
        fs.symlinkSync(path.join(real, d, f), path.join(deps, d, f));
      }
    }
    const bin = path.join(tmp, "bin");
    npmStandIn(bin);
    const npmRecord = path.join(tmp, "npm-record");
    // The pinned versions, as set-up names them: name@version sha256 profiles.
    const pins = Object.fromEntries([...fs.readFileSync(path.join(SOURCE_DIR, "scripts", "setup.sh"), "utf8")
      .matchAll(/^ +"(\S+)@(\S+) [0-9a-f]{64} /gm)].map((m) => [m[1], m[2]]));
    const tarballOf = (name) => `${name}-${pins[name]}.tgz`;
    // A registry that gives a changed ws tarball.
    const badRegistry = path.join(tmp, "bad-registry");
    fs.mkdirSync(badRegistry);
    const WS = tarballOf("ws");
    fs.symlinkSync(path.join(real, "npm", WS), path.join(badRegistry, WS));
    spoil(path.join(badRegistry, WS), "changed");

    const modules = path.join(deps, "node_modules");
    const MODULES = ["ws", "playwright-core"];
    // Each module as its tarball holds it.
    for (const name of MODULES) {
      fs.mkdirSync(path.join(tmp, "expect", name), { recursive: true });
      assert.strictEqual(spawnSync("tar", ["-xzf", path.join(real, "npm", tarballOf(name)), "-C",
                                           path.join(tmp, "expect", name), "--strip-components=1"]).status, 0);
    }
    const rows = [
      { what: "none unpacked yet", prepare: () => fs.rmSync(modules, { recursive: true, force: true }) },
      { what: "copies of other versions", prepare: () => {
        for (const name of MODULES) {
          fs.rmSync(path.join(modules, name), { recursive: true, force: true });
          fs.mkdirSync(path.join(modules, name), { recursive: true });
          fs.writeFileSync(path.join(modules, name, "package.json"), `{\n  "name": "${name}",\n  "version": "0.0.1"\n}\n`);
        }
      } },
      { what: "the pinned copies already there", prepare: () => {} },
      { what: "the pinned versions with a file changed, one missing and one added", prepare: () => {
        fs.appendFileSync(path.join(modules, "ws", "lib", "websocket.js"), "\n");
        fs.rmSync(path.join(modules, "playwright-core", "package.json"));
        fs.writeFileSync(path.join(modules, "ws", "lib", "extra.js"), "module.exports = 1;\n");
      } },
      { what: "miniaudio.h changed, a library truncated", prepare: () => {
        spoil(path.join(deps, "miniaudio", "miniaudio.h"), "changed");
        spoil(path.join(deps, "sherpa-onnx", "libonnxruntime.so"), "truncated");
      } },
      { what: "a truncated tarball", prepare: () => spoil(path.join(deps, "npm", WS), "truncated"),
        fetched: [`ws@${pins.ws}`] },
      { what: "a changed tarball of the same size", fetched: [`llama.rn@${pins["llama.rn"]}`],
        prepare: () => spoil(path.join(deps, "npm", tarballOf("llama.rn")), "changed") },
      { what: "a registry that keeps giving a changed tarball", serves: badRegistry, exit: 1,
        fetched: [`ws@${pins.ws}`], prepare: () => {
          spoil(path.join(deps, "npm", WS), "changed");
          fs.rmSync(path.join(modules, "ws"), { recursive: true });
        },
        says: `setup: error: checksum mismatch for ${WS} as npm gave it for ws@${pins.ws}: ` +
              `expected ${sha256(path.join(real, "npm", WS))}, got ${sha256(path.join(badRegistry, WS))}` },
    ];
    for (const r of rows) {
      r.prepare();
      fs.rmSync(npmRecord, { force: true });
      const ran = spawnSync(path.join(root, "scripts", "setup.sh"), ["--for", "test"], {
        env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, NPM_RECORD: npmRecord,
               NPM_SERVES: r.serves || path.join(real, "npm"), BRIDGE_SETUP_NO_BUILD: "1" },
        encoding: "utf8",
      });
      assert.strictEqual(ran.status, r.exit || 0, `${r.what}:\n${ran.stderr}`);
      assert.deepStrictEqual(lines(npmRecord), r.fetched || [], `${r.what}: fetched`);
      if (r.says) {
        // The last line says it all; nothing was unpacked from the tarball.
        assert.deepStrictEqual(ran.stderr.split("\n").filter((l) => l.startsWith("setup: error:")), [r.says], r.what);
        assert.ok(ran.stderr.endsWith(`${r.says}\n`), `${r.what}:\n${ran.stderr}`);
        assert.ok(!fs.existsSync(path.join(modules, "ws")), `${r.what}: ws unpacked`);
        continue;
      }
      // Everything in .deps is again what the checked tarballs hold.
      for (const d of DEPS) {
        for (const f of fetched(d)) {
          assert.strictEqual(sha256(path.join(deps, d, f)), sha256(path.join(real, d, f)), `${r.what}: ${d}/${f}`);
        }
      }
      for (const name of MODULES) {
        const diff = spawnSync("diff", ["-r", path.join(tmp, "expect", name), path.join(modules, name)],
                               { encoding: "utf8" });
        assert.strictEqual(diff.status, 0, `${r.what}: ${name}\n${diff.stdout}`);
      }
      // Debian 12's nodejs is 18: the browser driver must accept it.
      const engines = JSON.parse(fs.readFileSync(path.join(modules, "playwright-core", "package.json"))).engines;
      assert.strictEqual(engines.node, ">=18", r.what);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
