// Local storage that may be missing, full or denied: reads give null, writes are dropped.

export function readStored(key: string): string | null {
  try {
    if (typeof window === "undefined") return null;
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    if (typeof window !== "undefined") window.localStorage.setItem(key, value);
  } catch {
    // storage full or denied: the page keeps working with what it has in memory
  }
}
