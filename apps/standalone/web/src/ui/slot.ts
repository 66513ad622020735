// One current holder of a part of the page that an action reaches (the displayed pane tree,
// the shown editor): the holder fills the slot while it is current, and an action asks it.
export interface Slot<T> {
  get(): T | null;
  // Fills the slot; the returned removal empties it only if it still holds this value.
  fill(value: T): () => void;
}

export function createSlot<T>(): Slot<T> {
  let current: T | null = null;
  return {
    get: () => current,
    fill(value) {
      current = value;
      return () => {
        if (current === value) current = null;
      };
    },
  };
}
