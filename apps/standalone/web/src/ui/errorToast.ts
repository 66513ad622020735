// An error the user must read: it stays until dismissed, keeps the lines of the text it shows
// (git's output is several lines), and offers to copy the whole text.
import { toast } from "sonner";

export const COPY_LABEL = "Copy";

/** Copies through the clipboard interface, else through a selected hidden text area. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused: the selection road below may still work.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export function showErrorToast(text: string): void {
  toast.error(text, {
    duration: Infinity,
    closeButton: true,
    className: "corvel-toast-lines",
    action: {
      label: COPY_LABEL,
      onClick: (e) => {
        // The toast stays: copying is no dismissal.
        e.preventDefault();
        void copyText(text).then((ok) => {
          if (!ok) toast.error("The clipboard is not available");
        });
      },
    },
  });
}
