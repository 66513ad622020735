// Language ids by file extension. The editor and the diff view keep separate tables because
// they were tuned apart (a header is C++ in the editor, C in the diff; TOML has its own
// grammar in the editor and reads as INI in the diff).

const EDITOR: Record<string, string> = {
  c: "c",
  cc: "cpp",
  cpp: "cpp",
  h: "cpp",
  hpp: "cpp",
  cs: "csharp",
  css: "css",
  go: "go",
  html: "html",
  java: "java",
  js: "javascript",
  jsx: "javascript",
  json: "json",
  md: "markdown",
  py: "python",
  rs: "rust",
  sh: "shell",
  sql: "sql",
  ts: "typescript",
  tsx: "typescript",
  toml: "toml",
  yaml: "yaml",
  yml: "yaml",
};

const DIFF: Record<string, string> = {
  ts: "typescript",
  tsx: "typescript",
  mts: "typescript",
  cts: "typescript",
  js: "javascript",
  jsx: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  json: "json",
  css: "css",
  scss: "scss",
  less: "less",
  html: "html",
  rs: "rust",
  py: "python",
  rb: "ruby",
  go: "go",
  java: "java",
  kt: "kotlin",
  swift: "swift",
  c: "c",
  h: "c",
  cpp: "cpp",
  hpp: "cpp",
  cs: "csharp",
  md: "markdown",
  yml: "yaml",
  yaml: "yaml",
  toml: "ini",
  sh: "shell",
  zsh: "shell",
  bash: "shell",
  sql: "sql",
  xml: "xml",
  php: "php",
};

// The text after the last "." of the file's own name; none for "Makefile" or a dot folder's file.
function extension(path: string): string | null {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? null : name.slice(dot + 1).toLowerCase();
}

const lookup = (table: Record<string, string>, path: string): string => {
  const ext = extension(path);
  return ext !== null && Object.hasOwn(table, ext) ? table[ext] : "plaintext";
};

export const editorLanguage = (path: string): string => lookup(EDITOR, path);
export const diffLanguage = (path: string): string => lookup(DIFF, path);
