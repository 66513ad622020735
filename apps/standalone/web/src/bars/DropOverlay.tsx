// Marks the pane under a native file drag.
import "./bars.css";
import { useLayoutEffect, useState } from "react";

export function DropOverlay({ target }: { target: HTMLElement | null }) {
  const [rect, setRect] = useState<DOMRect | null>(null);
  useLayoutEffect(() => {
    if (!target) {
      setRect(null);
      return;
    }
    const measure = () => setRect(target.getBoundingClientRect());
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(target);
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    return () => {
      ro.disconnect();
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
    };
  }, [target]);
  if (!target || !rect) return null;
  return (
    <div className="corvel-drop" data-testid="drop-overlay" style={{ left: rect.left + 4, top: rect.top + 4, width: Math.max(0, rect.width - 8), height: Math.max(0, rect.height - 8) }}>
      <span className="corvel-drop-hint">Drop image to attach · Drop file to insert path</span>
    </div>
  );
}
