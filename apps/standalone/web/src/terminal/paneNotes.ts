// Lines the page writes into a pane itself, in their place among the session's output. A
// note travels the output's road so that it keeps its place, but it is not the session's
// output: it is never acknowledged to the session (the output window counts the session's
// bytes only), and, written to the emulator, it never reaches the shell.

import type { OutputBytes } from "./types";

const notes = new WeakSet<Uint8Array>();
const encoder = new TextEncoder();

// A dim line of its own, as the restored scrollback's marker is written.
export function paneNote(text: string): Uint8Array {
  const line = encoder.encode(`\r\n\x1b[2m${text}\x1b[0m\r\n`);
  notes.add(line);
  return line;
}

export const isPaneNote = (chunk: OutputBytes): boolean => chunk instanceof Uint8Array && notes.has(chunk);

// The session's bytes in a chunk: none in a note.
export const sessionBytes = (chunk: OutputBytes): number => (isPaneNote(chunk) ? 0 : chunk.length);

// Counts are written with their thousands grouped, the same on every machine.
export const formatCount = (n: number): string => Math.round(n).toLocaleString("en-US");

export const skippedOutputText = (bytes: number): string => `${formatCount(bytes)} bytes of output were skipped`;
