// A dialog opened by a key or from a list has no trigger for Radix to give the focus back to;
// these handlers remember what had it and return it there on close.
import { useMemo } from "react";

export function useFocusReturn() {
  return useMemo(() => {
    let previous: HTMLElement | null = null;
    return {
      onOpenAutoFocus: () => {
        previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      },
      onCloseAutoFocus: (e: Event) => {
        if (previous && previous.isConnected) {
          e.preventDefault();
          previous.focus();
        }
        previous = null;
      },
    };
  }, []);
}
