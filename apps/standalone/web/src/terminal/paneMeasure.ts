// Measures an emulator's size from the page: its own host when that is laid out, else (its
// tab is not shown) the size it will be shown at, from the terminal area and a pane on screen.
import type { CachedTerminal } from "./cache";
import type { TermSize } from "./registry";
import { cellsIn, shownBox, type Box, type SplitDir } from "./shownSize";

// The fit's own allowance for the scroll bar beside the rows (xterm's default width).
const SCROLL_BAR_WIDTH = 14;

interface CellMeasure {
  _core?: { _renderService?: { dimensions?: { css?: { cell?: { width: number; height: number } } } } };
}

function cellOf(t: CachedTerminal): Box {
  const cell = (t.term as unknown as CellMeasure)._core?._renderService?.dimensions?.css?.cell;
  return { width: cell?.width ?? 0, height: cell?.height ?? 0 };
}

function scrollBarOf(t: CachedTerminal): number {
  return t.term.options.scrollback === 0 ? 0 : t.term.options.overviewRuler?.width || SCROLL_BAR_WIDTH;
}

const px = (v: string): number => {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
};

// Fits the emulator to its host when the host is laid out and the emulator has measured its
// cells; the size it then has, or null when nothing real was measured (the emulator keeps
// the size it had, and that size is not taken for the view's).
export function fitToHost(t: CachedTerminal, host: HTMLElement): TermSize | null {
  if (!host.isConnected || host.clientWidth === 0 || host.clientHeight === 0) return null;
  try {
    const dims = t.fit.proposeDimensions();
    if (!dims || !(dims.cols > 0) || !(dims.rows > 0)) return null;
    t.fit.fit();
  } catch {
    return null;
  }
  return t.term.rows > 0 && t.term.cols > 0 ? { rows: t.term.rows, cols: t.term.cols } : null;
}

// What a pane spends around its cells (frame, header, insets, scroll bar): a pane on screen
// shows it, as its box less the room its host leaves to the cells.
function paneFrame(shownPane: Element, t: CachedTerminal): Box | null {
  const host = shownPane.querySelector<HTMLElement>(".corvel-xterm-host");
  if (!host || host.clientWidth === 0 || host.clientHeight === 0) return null;
  const box = shownPane.getBoundingClientRect();
  const hs = getComputedStyle(host);
  const xterm = host.querySelector(".xterm");
  const xs = xterm ? getComputedStyle(xterm) : null;
  const padX = xs ? px(xs.paddingLeft) + px(xs.paddingRight) : 0;
  const padY = xs ? px(xs.paddingTop) + px(xs.paddingBottom) : 0;
  // The fit reads the host's size as whole pixels.
  const room = { width: Math.trunc(px(hs.width)) - padX - scrollBarOf(t), height: Math.trunc(px(hs.height)) - padY };
  return { width: box.width - room.width, height: box.height - room.height };
}

// The size a pane of a tab that is not shown will have once it is, or null when the page
// holds nothing to measure it by.
export function sizeWhenShown(t: CachedTerminal, host: HTMLElement, cached: (paneId: string) => CachedTerminal | undefined): TermSize | null {
  const pane = host.closest("[data-pane-id]");
  const layer = host.closest(".corvel-tab-layer");
  const area = layer?.parentElement;
  if (!pane || !layer || !area) return null;
  const splits: SplitDir[] = [];
  for (let el = pane.parentElement; el && el !== layer; el = el.parentElement)
    if (el.classList.contains("corvel-pane-group"))
      splits.unshift(el.getAttribute("data-panel-group-direction") === "vertical" ? "v" : "h");
  // Handles have a fixed thickness, which even a handle of a tab not shown reports.
  const across = area.querySelector(".corvel-resize-handle--h");
  const down = area.querySelector(".corvel-resize-handle--v");
  const handle = { width: across ? px(getComputedStyle(across).width) : 0, height: down ? px(getComputedStyle(down).height) : 0 };
  const shown = Array.from(area.querySelectorAll(".corvel-tab-layer:not([hidden]) [data-pane-id]")).find((el) => {
    const h = el.querySelector<HTMLElement>(".corvel-xterm-host");
    return !!h && h.clientWidth > 0 && h.clientHeight > 0;
  });
  if (!shown) return null;
  const frame = paneFrame(shown, t);
  if (!frame) return null;
  let cell = cellOf(t);
  if (!(cell.width > 0 && cell.height > 0)) {
    const other = cached(shown.getAttribute("data-pane-id") ?? "");
    if (other) cell = cellOf(other);
  }
  const r = area.getBoundingClientRect();
  return cellsIn(shownBox({ width: r.width, height: r.height }, splits, handle), frame, cell);
}
