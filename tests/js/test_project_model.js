// The model the project carries (models/gtcrn_simple.onnx): scripts/setup.sh
// checks its checksum like every other dependency, and scripts/run.sh
// chooses it when the user chose no model and the web directory holds no
// dpdfnet2.onnx (the bridge's own default). Both scripts run for real, each
// from a view of the checkout in a temporary directory: setup.sh with the
// project's fetched dependencies and no build; run.sh with stand-ins for the
// set-up, for pactl (a sound server that answers) and for the bridge (which
// prints the MODEL_PATH it was given).
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { SOURCE_DIR, tempDir } = require("./support/bridge");

const MODEL = path.join(SOURCE_DIR, "models", "gtcrn_simple.onnx");
const MODEL_SHA = "7205119b584cf8698a26049d0b44d3c652f94c1422efd00ea71278f58ad0ce99";

function sha256(buf) {
  return crypto.createHash("sha256").update(buf).digest("hex");
}

function script(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode: 0o755 });
}

test("setup.sh refuses a model whose checksum does not match, with one error line", () => {
  const good = fs.readFileSync(MODEL);
  const changed = Buffer.from(good);
  changed[changed.length >> 1] ^= 0x01;
  const tmp = tempDir("setup-model");
  try {
    fs.mkdirSync(path.join(tmp, "scripts"));
    fs.symlinkSync(path.join(SOURCE_DIR, "scripts", "setup.sh"), path.join(tmp, "scripts", "setup.sh"));
    fs.symlinkSync(path.join(SOURCE_DIR, ".deps"), path.join(tmp, ".deps"));
    const modelIn = path.join(tmp, "models", "gtcrn_simple.onnx");
    const rows = [
      { what: "the model as committed", model: good, status: 0, error: null },
      { what: "one bit changed", model: changed, status: 1,
        error: `setup: error: checksum mismatch for models/gtcrn_simple.onnx: expected ${MODEL_SHA}, ` +
               `got ${sha256(changed)}` },
      { what: "no model", model: null, status: 1,
        error: `setup: error: missing models/gtcrn_simple.onnx: ${modelIn}` },
    ];
    for (const r of rows) {
      fs.rmSync(path.join(tmp, "models"), { recursive: true, force: true });
      if (r.model) {
        fs.mkdirSync(path.join(tmp, "models"));
        fs.writeFileSync(modelIn, r.model);
      }
      const run = spawnSync(path.join(tmp, "scripts", "setup.sh"), [], {
        env: { ...process.env, BRIDGE_SETUP_NO_BUILD: "1" }, encoding: "utf8",
      });
      assert.strictEqual(run.status, r.status, `${r.what}:\n${run.stderr}`);
      const errors = run.stderr.split("\n").filter((l) => l.includes("error"));
      assert.deepStrictEqual(errors, r.error ? [r.error] : [], r.what);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test("run.sh points MODEL_PATH at the project's model when the user chose none", () => {
  const tmp = tempDir("run-model");
  try {
    const root = path.join(tmp, "checkout");
    const bin = path.join(tmp, "bin");
    fs.mkdirSync(path.join(root, "scripts"), { recursive: true });
    fs.symlinkSync(path.join(SOURCE_DIR, "scripts", "run.sh"), path.join(root, "scripts", "run.sh"));
    script(path.join(root, "scripts", "setup.sh"), "#!/bin/sh\nexit 0\n");
    script(path.join(root, "build", "bridge"),
           "#!/bin/sh\necho \"MODEL_PATH=${MODEL_PATH-(unset)}\"\n");
    script(path.join(bin, "pactl"), "#!/bin/sh\n[ \"$1\" = info ] && echo 'Server Name: stand-in'\nexit 0\n");
    const projectModel = path.join(root, "models", "gtcrn_simple.onnx");
    const other = path.join(tmp, "other-webui");
    fs.mkdirSync(path.join(root, "webui"));
    fs.mkdirSync(other);
    const said = `run: denoising with the model the project carries, ${projectModel} (MODEL_PATH chooses another)`;

    // dpdfnet: the web directories that hold a dpdfnet2.onnx.
    const rows = [
      { what: "nothing chosen", env: {}, dpdfnet: [], want: projectModel },
      { what: "MODEL_PATH empty", env: { MODEL_PATH: "" }, dpdfnet: [], want: projectModel },
      { what: "MODEL_PATH set", env: { MODEL_PATH: "/m/mine.onnx" }, dpdfnet: [], want: "/m/mine.onnx" },
      { what: "MODEL_PATH set, dpdfnet2.onnx present", env: { MODEL_PATH: "/m/mine.onnx" }, dpdfnet: ["webui"],
        want: "/m/mine.onnx" },
      { what: "dpdfnet2.onnx in the project's webui/", env: {}, dpdfnet: ["webui"], want: "(unset)" },
      { what: "MODEL_PATH empty, dpdfnet2.onnx in webui/", env: { MODEL_PATH: "" }, dpdfnet: ["webui"], want: "" },
      { what: "dpdfnet2.onnx in WEBUI_DIR", env: { WEBUI_DIR: other }, dpdfnet: [other], want: "(unset)" },
      { what: "dpdfnet2.onnx only beside WEBUI_DIR", env: { WEBUI_DIR: other }, dpdfnet: ["webui"],
        want: projectModel },
    ];
    for (const r of rows) {
      for (const d of [path.join(root, "webui"), other]) fs.rmSync(path.join(d, "dpdfnet2.onnx"), { force: true });
      for (const d of r.dpdfnet) fs.writeFileSync(path.join(d === "webui" ? path.join(root, "webui") : d, "dpdfnet2.onnx"), "");
      const env = { PATH: `${bin}:${process.env.PATH}`, HOME: tmp, CAPTURE_DEVICE: "Monitor of X", ...r.env };
      const run = spawnSync(path.join(root, "scripts", "run.sh"), [], { env, encoding: "utf8" });
      assert.strictEqual(run.status, 0, `${r.what}:\n${run.stderr}`);
      assert.strictEqual(run.stdout, `MODEL_PATH=${r.want}\n`, r.what);
      assert.strictEqual(run.stderr.includes(said), r.want === projectModel, `${r.what}:\n${run.stderr}`);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
