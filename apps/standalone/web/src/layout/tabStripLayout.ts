// How the tab strip fits any number of tabs: they share the room equally between a widest
// and a narrowest width; past the narrowest they scroll, and the strip scrolls the active tab
// into view. The "New tab" button sits outside the scrolled part and so is always shown.
export const TAB_MAX_WIDTH = 200;
export const TAB_MIN_WIDTH = 84;
export const TAB_GAP = 4;

// The width of each of `count` tabs in `room` pixels.
export function tabWidth(count: number, room: number): number {
  if (count <= 0 || !Number.isFinite(room)) return TAB_MAX_WIDTH;
  const share = Math.floor((room - TAB_GAP * (count - 1)) / count);
  return Math.max(TAB_MIN_WIDTH, Math.min(TAB_MAX_WIDTH, share));
}

// The scroll position that shows the whole of an item (`left`, `width`) in a view of
// `viewWidth` scrolled to `scrollLeft`, moving no more than needed.
export function scrollToReveal(left: number, width: number, scrollLeft: number, viewWidth: number): number {
  if (left < scrollLeft) return Math.max(0, left);
  if (left + width > scrollLeft + viewWidth) return left + width - viewWidth;
  return scrollLeft;
}
