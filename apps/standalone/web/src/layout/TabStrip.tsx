// The current workspace's tabs as a sortable strip: click selects, a drag reorders.
import "./layout.css";
import { closestCenter, DndContext, PointerSensor, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { horizontalListSortingStrategy, SortableContext, useSortable } from "@dnd-kit/sortable";
import { Plus, X } from "lucide-react";
import { memo, useMemo } from "react";
import { useTabStore } from "./tabStore";
import type { Tab } from "./types";
import { workspaceKey } from "./types";

export interface TabStripProps {
  workspaceId: string | null;
  onNew(): void;
  onCloseTab(tab: Tab): void;
}

const SortableTab = memo(function SortableTab({ tab, active, onCloseTab }: { tab: Tab; active: boolean; onCloseTab(tab: Tab): void }) {
  const { setNodeRef, setActivatorNodeRef, attributes, listeners, transform, transition, isDragging } = useSortable({ id: tab.id });
  const style: React.CSSProperties = {
    transform: transform ? `translate3d(${Math.round(transform.x)}px, 0, 0)` : undefined,
    transition,
    opacity: isDragging ? 0.6 : undefined,
    zIndex: isDragging ? 1 : undefined,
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

  return (
    <div className="corvel-tabbar">
      <div className="corvel-tabbar-tabs" role="tablist" aria-label="Terminal tabs">
        <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
          <SortableContext items={ids} strategy={horizontalListSortingStrategy}>
            {tabs.map((t) => (
              <SortableTab key={t.id} tab={t} active={t.id === activeId} onCloseTab={onCloseTab} />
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
