// The window shell's dialog plugin: the system folder picker and a message box that answers
// the label of the button the user clicked.
import { call } from "../ipc";

/** The chosen folder, or null when the user cancelled. */
export async function pickFolderPath(): Promise<string | null> {
  const reply = await call("plugin:dialog|open", {
    options: { directory: true, multiple: false },
  });
  if (Array.isArray(reply)) return typeof reply[0] === "string" ? reply[0] : null;
  return typeof reply === "string" ? reply : null;
}

/**
 * Asks the user to confirm; true only when the confirming button was clicked. The plugin takes
 * the buttons as a plain list of labels, the confirming one first; closing the box answers the
 * last one, "Cancel".
 */
export async function confirmAction(message: string, title: string, confirmLabel: string): Promise<boolean> {
  const reply = await call("plugin:dialog|message", {
    message,
    title,
    kind: "warning",
    buttons: [confirmLabel, "Cancel"],
  });
  return reply === confirmLabel;
}
