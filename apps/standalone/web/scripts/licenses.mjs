// Writes the licence notices the about dialog opens: the given notes first (the native
// libraries), then every package the page ships (its dependencies and theirs, never the build
// tools) with its version, licence and the licence text it carries.
//
//   node scripts/licenses.mjs <output> [notes file ...]
import { existsSync, readFileSync, readdirSync, writeFileSync, renameSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const [out, ...notes] = process.argv.slice(2);
if (!out) {
  console.error("usage: licenses.mjs <output> [notes file ...]");
  process.exit(2);
}

const readJson = (p) => JSON.parse(readFileSync(p, "utf8"));

// Node's lookup: the package beside the one that needs it first, then further up.
function packageDir(name, from) {
  for (let dir = from; ; dir = dirname(dir)) {
    const candidate = join(dir, "node_modules", name);
    if (existsSync(join(candidate, "package.json"))) return candidate;
    if (dir === web || dirname(dir) === dir) return null;
  }
}

const shipped = new Map();
const pending = Object.keys(readJson(join(web, "package.json")).dependencies ?? {}).map((name) => [name, web]);
while (pending.length > 0) {
  const [name, from] = pending.pop();
  const dir = packageDir(name, from);
  if (!dir) throw new Error(`${name} is not installed (run scripts/setup)`);
  if (shipped.has(dir)) continue;
  const pkg = readJson(join(dir, "package.json"));
  shipped.set(dir, pkg);
  for (const dep of Object.keys(pkg.dependencies ?? {})) pending.push([dep, dir]);
}

const licenceFile = (dir) => readdirSync(dir).find((f) => /^(licen[cs]e|copying|notice)(\.(md|txt))?$/i.test(f));
const licence = (pkg) => (typeof pkg.license === "string" ? pkg.license : pkg.license?.type) ?? "see the package";

const rule = "=".repeat(78);
const parts = ["Osmira: open-source licences", "", "Osmira is built on the open-source components listed below, with their licences.", ""];
for (const file of notes) parts.push(readFileSync(file, "utf8").trimEnd(), "");
parts.push(rule, "The page's components", rule, "");
const rows = [...shipped].sort(([, a], [, b]) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
for (const [dir, pkg] of rows) {
  parts.push(`${pkg.name} ${pkg.version}: ${licence(pkg)}`);
  const text = licenceFile(dir);
  parts.push("", text ? readFileSync(join(dir, text), "utf8").trimEnd() : "(the package ships no licence text)", "", "-".repeat(78), "");
}
const tmp = `${out}.tmp`;
writeFileSync(tmp, parts.join("\n"));
renameSync(tmp, out);
