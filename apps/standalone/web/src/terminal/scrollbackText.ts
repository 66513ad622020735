// The text form of a pane's saved scrollback: what is shown again after a restart, and what
// the next save keeps of it.

export const PREVIOUS_SESSION_MARKER = "─── previous session ───";
/** Restored text is cut to this many UTF-16 code units, the last ones kept. */
export const RESTORED_TEXT_LIMIT = 262_144;
/** Dim marker on a line of its own, so the live session starts on a fresh line below it. */
export const MARKER_LINE = `\r\n\x1b[2m${PREVIOUS_SESSION_MARKER}\x1b[0m\r\n`;

const isHigh = (u: number) => u >= 0xd800 && u <= 0xdbff;
const isLow = (u: number) => u >= 0xdc00 && u <= 0xdfff;

/**
 * The restored text followed by the marker line. A cut that falls inside a surrogate pair
 * would leave half a character at the start, which the emulator shows as garbage; that
 * unit goes too.
 */
export function restoredScrollbackText(text: string): string {
  let tail = text;
  if (text.length > RESTORED_TEXT_LIMIT) {
    const at = text.length - RESTORED_TEXT_LIMIT;
    tail = text.slice(at);
    if (isLow(text.charCodeAt(at)) && isHigh(text.charCodeAt(at - 1))) tail = tail.slice(1);
  }
  return tail + MARKER_LINE;
}

/**
 * Only the current session's output: everything after the line break that follows the last
 * marker (one leading "\r" dropped), or the text unchanged when it holds no marker.
 */
export function stripPreviousSession(text: string): string {
  const at = text.lastIndexOf(PREVIOUS_SESSION_MARKER);
  if (at < 0) return text;
  const nl = text.indexOf("\n", at + PREVIOUS_SESSION_MARKER.length);
  if (nl < 0) return "";
  const rest = text.slice(nl + 1);
  return rest.startsWith("\r") ? rest.slice(1) : rest;
}
