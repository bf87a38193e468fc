// Shared by the tests that run the project's scripts in a German desktop's
// language: apt and pactl translate what they print, and the scripts that
// read it must run them in the C locale whatever the user's.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");

// de_DE.UTF-8 built by localedef into dir, and the variables that choose it:
// { env }. The program argv, run in that language with the variables env,
// must print German (its output matches german); else, as where the locale
// cannot be built, { skip: why }, naming the missing message catalogue.
function germanLocale(dir, { argv, env = {}, german, catalogue }) {
  const built = spawnSync("localedef", ["-i", "de_DE", "-f", "UTF-8", path.join(dir, "de_DE.UTF-8")],
                          { encoding: "utf8" });
  if (built.error || !fs.existsSync(path.join(dir, "de_DE.UTF-8", "LC_CTYPE"))) {
    return { skip: `localedef cannot build de_DE.UTF-8 (the locales package is missing?): ` +
                   `${built.error ? built.error.message : built.stderr.trim().split("\n").pop()}` };
  }
  const locale = { LOCPATH: dir, LANG: "de_DE.UTF-8", LANGUAGE: "de_DE:de", LC_ALL: "de_DE.UTF-8" };
  const probe = spawnSync(argv[0], argv.slice(1), { env: { ...process.env, ...env, ...locale }, encoding: "utf8" });
  if (!german.test(probe.stdout)) return { skip: `${argv[0]} prints no German here (no ${catalogue} for de)` };
  return { env: locale };
}

module.exports = { germanLocale };
