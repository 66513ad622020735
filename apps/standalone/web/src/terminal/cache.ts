// Emulators live here, keyed by pane id, for as long as the pane does: a view that mounts
// again (split, zoom, tab switch) reattaches the same emulator with its scrollback and
// markers instead of starting blank.
import { FitAddon } from "@xterm/addon-fit";
import { SerializeAddon } from "@xterm/addon-serialize";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal as XTerm, type IMarker, type ITerminalOptions } from "@xterm/xterm";
import type { TerminalTheme } from "../settings/themes";
import { call } from "../ipc";
import { restoredScrollbackText } from "./scrollbackText";
import { gridWidths, GRID_UNICODE_VERSION } from "./cellWidths";

export interface CachedTerminal {
  term: XTerm;
  fit: FitAddon;
  links: WebLinksAddon;
  serialize: SerializeAddon;
  lastSnapshotKey: string | null;
  opened: boolean;
}

export const SCROLLBACK_LINES = 10_000;
export const MAX_MARKERS = 512;

const cache = new Map<string, CachedTerminal>();

// A link in a pane, activated: the desktop's opener shows it (the window opens no page of its
// own, so the add-on's window.open() did nothing). The native side takes http and https only.
function openLink(event: MouseEvent, uri: string): void {
  event.preventDefault();
  call("app_open_link", { url: uri }).catch((e) => console.error("[corvel] opening the link failed", e));
}

// Output waiting while the emulator is being restored, per pane, so a view that unmounts in
// the middle of a restore loses nothing; `restored` says the restore ran for this pane.
export interface OutputQueue {
  restoring: boolean;
  chunks: Uint8Array[];
  restored: boolean;
}
const queues = new Map<string, OutputQueue>();
export function queueOf(paneId: string): OutputQueue {
  let q = queues.get(paneId);
  if (!q) queues.set(paneId, (q = { restoring: false, chunks: [], restored: false }));
  return q;
}
const markers = new Map<string, Array<{ blockId: string; marker: IMarker }>>();

export function terminalOptions(theme: TerminalTheme): ITerminalOptions {
  const a = theme.ansi;
  return {
    // For the Unicode handling interface only (the grid's character widths).
    allowProposedApi: true,
    convertEol: false,
    cursorBlink: true,
    cursorStyle: "block",
    cursorInactiveStyle: "outline",
    disableStdin: false,
    drawBoldTextInBrightColors: true,
    fontFamily: theme.font.family,
    fontSize: theme.font.size,
    fontWeight: theme.font.weight as ITerminalOptions["fontWeight"],
    fontWeightBold: Math.max(600, theme.font.weight) as ITerminalOptions["fontWeightBold"],
    letterSpacing: theme.font.letterSpacing,
    lineHeight: theme.font.lineHeight,
    macOptionIsMeta: true,
    minimumContrastRatio: 1,
    screenReaderMode: true,
    scrollback: SCROLLBACK_LINES,
    smoothScrollDuration: 0,
    theme: {
      background: theme.background,
      foreground: theme.foreground,
      cursor: theme.cursor,
      cursorAccent: theme.cursorAccent,
      selectionBackground: theme.selectionBackground,
      selectionForeground: theme.selectionForeground,
      black: a[0],
      red: a[1],
      green: a[2],
      yellow: a[3],
      blue: a[4],
      magenta: a[5],
      cyan: a[6],
      white: a[7],
      brightBlack: a[8],
      brightRed: a[9],
      brightGreen: a[10],
      brightYellow: a[11],
      brightBlue: a[12],
      brightMagenta: a[13],
      brightCyan: a[14],
      brightWhite: a[15],
    },
  };
}

export const cachedTerminal = (paneId: string): CachedTerminal | undefined => cache.get(paneId);

export function createTerminal(paneId: string, theme: TerminalTheme): CachedTerminal {
  const term = new XTerm(terminalOptions(theme));
  const fit = new FitAddon();
  const links = new WebLinksAddon(openLink);
  const serialize = new SerializeAddon();
  term.loadAddon(fit);
  term.loadAddon(links);
  term.loadAddon(serialize);
  try {
    term.unicode.register(gridWidths);
    term.unicode.activeVersion = GRID_UNICODE_VERSION;
  } catch {
    // the emulator keeps its own widths
  }
  const entry: CachedTerminal = { term, fit, links, serialize, lastSnapshotKey: null, opened: false };
  cache.set(paneId, entry);
  return entry;
}

const quietly = (f: () => void) => {
  try {
    f();
  } catch {
    // a half-torn-down emulator has nothing more to give
  }
};

export function disposeTerminal(paneId: string): void {
  const entry = cache.get(paneId);
  cache.delete(paneId);
  markers.delete(paneId);
  queues.delete(paneId);
  if (!entry) return;
  quietly(() => entry.fit.dispose());
  quietly(() => entry.links.dispose());
  quietly(() => entry.serialize.dispose());
  quietly(() => entry.term.dispose());
}

// Settles once the emulator has parsed everything handed to it so far (a write is parsed
// later, in slices), or after `limitMs`: a save then holds the output that had arrived.
export function whenParsed(paneId: string, limitMs = 300): Promise<void> {
  const entry = cache.get(paneId);
  if (!entry) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    try {
      entry.term.write("", () => {
        clearTimeout(timer);
        resolve();
      });
    } catch {
      clearTimeout(timer);
      resolve();
    }
  });
}

export function serializeTerminal(paneId: string): string | null {
  const entry = cache.get(paneId);
  if (!entry) return null;
  try {
    return entry.serialize.serialize();
  } catch {
    return null;
  }
}

// Restored text always ends with the previous-session marker on a dim line of its own.
export function writeRestoredScrollback(paneId: string, text: string): void {
  const entry = cache.get(paneId);
  if (!entry) return;
  quietly(() => entry.term.write(restoredScrollbackText(text)));
}

export function markersOf(paneId: string): Array<{ blockId: string; marker: IMarker }> {
  let list = markers.get(paneId);
  if (!list) markers.set(paneId, (list = []));
  return list;
}

export function addMarker(paneId: string, blockId: string, marker: IMarker): void {
  const list = markersOf(paneId).filter((m) => !m.marker.isDisposed);
  list.push({ blockId, marker });
  markers.set(paneId, list.length > MAX_MARKERS ? list.slice(list.length - MAX_MARKERS) : list);
}

// The line to scroll to for a jump between command markers, from the viewport's top line.
export function markerJumpTarget(lines: number[], viewportTop: number, dir: "up" | "down", bottom: number): number {
  if (dir === "up") {
    let best = -1;
    for (const l of lines) if (l < viewportTop && l > best) best = l;
    return best >= 0 ? best : 0;
  }
  let best = Infinity;
  for (const l of lines) if (l > viewportTop && l < best) best = l;
  return Number.isFinite(best) ? best : bottom;
}
