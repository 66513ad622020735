// Identifiers of tabs, panes and splits. They also name scrollback files, so they keep to
// letters, digits, "-" and "_".

function randomBase36(n: number): string {
  let s = "";
  for (let i = 0; i < n; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

function newId(prefix: string): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `${prefix}_${Date.now().toString(36)}_${randomBase36(6)}`;
}

export const newTabId = (): string => newId("tab");
export const newPaneId = (): string => newId("pane");
