// The current workspace's tabs as a sortable strip: click selects, a drag reorders.
import "./layout.css";
import { closestCenter, DndContext, PointerSensor, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { horizontalListSortingStrategy, SortableContext, useSortable } from "@dnd-kit/sortable";
import { Plus, X } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { scrollToReveal, tabWidth } from "./tabStripLayout";
import { useTabStore } from "./tabStore";
import type { Tab } from "./types";
import { workspaceKey } from "./types";

export interface TabStripProps {
  workspaceId: string | null;
  onNew(): void;
  onCloseTab(tab: Tab): void;
}

const SortableTab = memo(function SortableTab({
  tab,
  active,
  width,
  onCloseTab,
}: {
  tab: Tab;
  active: boolean;
  width: number;
  onCloseTab(tab: Tab): void;
}) {
  const { setNodeRef, setActivatorNodeRef, attributes, listeners, transform, transition, isDragging } = useSortable({ id: tab.id });
  const style: React.CSSProperties = {
    transform: transform ? `translate3d(${Math.round(transform.x)}px, 0, 0)` : undefined,
    transition,
    opacity: isDragging ? 0.6 : undefined,
    zIndex: isDragging ? 1 : undefined,
    width,
  };
  return (
    <div ref={setNodeRef} style={style} className={`corvel-tab${active ? " corvel-tab--active" : ""}`} data-tab-id={tab.id} role="presentation">
      <button
        ref={setActivatorNodeRef}
        {...attributes}
        {...listeners}
        type="button"
        role="tab"
        aria-selected={active}
        className="corvel-tab-label"
        title={tab.title}
        onClick={() => useTabStore.getState().setActive(tab.id)}
      >
        {tab.title}
      </button>
      <button
        type="button"
        className="corvel-tab-close"
        aria-label="Close tab"
        title="Close tab"
        onPointerDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          onCloseTab(tab);
        }}
      >
        <X size={12} strokeWidth={2.25} />
      </button>
    </div>
  );
});

export function TabStrip({ workspaceId, onNew, onCloseTab }: TabStripProps) {
  const key = workspaceKey(workspaceId);
  const allTabs = useTabStore((s) => s.tabs);
  const entry = useTabStore((s) => s.activeIdsByWorkspace[key] ?? null);
  const tabs = useMemo(() => allTabs.filter((t) => t.workspaceId === workspaceId), [allTabs, workspaceId]);
  const ids = useMemo(() => tabs.map((t) => t.id), [tabs]);
  const activeId = tabs.some((t) => t.id === entry) ? entry : (tabs[0]?.id ?? null);
  // A press that moves less than 6 px is a click that selects the tab.
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }));

  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (over && active.id !== over.id) useTabStore.getState().reorderById(String(active.id), String(over.id));
  };

  // The room the tabs share: the bar less its padding and the "New tab" button.
  const barRef = useRef<HTMLDivElement>(null);
  const tabsRef = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState(Infinity);
  useLayoutEffect(() => {
    const bar = barRef.current;
    if (!bar) return;
    const measure = () => {
      const newButton = bar.querySelector<HTMLElement>(".corvel-tab-new");
      const style = getComputedStyle(bar);
      const padding = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      const gap = parseFloat(style.columnGap) || 0;
      setRoom(Math.max(0, bar.clientWidth - padding - (newButton?.offsetWidth ?? 0) - gap));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(bar);
    return () => observer.disconnect();
  }, []);
  const width = tabWidth(tabs.length, room);

  // The active tab is always in view, whichever way it became active.
  useEffect(() => {
    const view = tabsRef.current;
    const el = view?.querySelector<HTMLElement>(`[data-tab-id="${CSS.escape(activeId ?? "")}"]`);
    if (!view || !el) return;
    view.scrollLeft = scrollToReveal(el.offsetLeft - view.offsetLeft, el.offsetWidth, view.scrollLeft, view.clientWidth);
  }, [activeId, width, tabs.length]);

  return (
    <div className="corvel-tabbar" ref={barRef}>
      <div
        className="corvel-tabbar-tabs"
        role="tablist"
        aria-label="Terminal tabs"
        ref={tabsRef}
        onWheel={(e) => {
          // A mouse wheel turns: the strip has no scroll bar to drag.
          if (Math.abs(e.deltaY) > Math.abs(e.deltaX)) e.currentTarget.scrollLeft += e.deltaY;
        }}
      >
        <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
          <SortableContext items={ids} strategy={horizontalListSortingStrategy}>
            {tabs.map((t) => (
              <SortableTab key={t.id} tab={t} active={t.id === activeId} width={width} onCloseTab={onCloseTab} />
            ))}
          </SortableContext>
        </DndContext>
      </div>
      <button type="button" className="corvel-tab-new" aria-label="New tab" title="New tab" onClick={onNew}>
        <Plus size={14} strokeWidth={2.25} />
      </button>
    </div>
  );
}
