// The names of the page's command table (src/ipc/commands.ts), read from its rows: one row a
// line, `"name": row<...>(...)` or `name: row<...>(...)`, inside `export const COMMANDS = {`.
// The scripted bridge serves exactly these, and the native contract test reads the same rows.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const COMMANDS_FILE = fileURLToPath(new URL("../src/ipc/commands.ts", import.meta.url));

export function commandNames(text = readFileSync(COMMANDS_FILE, "utf8")) {
  const start = text.indexOf("export const COMMANDS = {");
  const end = text.indexOf("} as const;", start);
  if (start < 0 || end < 0) throw new Error("the command table was not found in src/ipc/commands.ts");
  const names = [];
  for (const line of text.slice(start, end).split("\n")) {
    const m = /^\s+(?:"([^"]+)"|([a-z_]+)):\s*row</.exec(line);
    if (m) names.push(m[1] ?? m[2]);
  }
  if (names.length === 0) throw new Error("the command table has no rows");
  return names;
}
