// The command palette: a search box over the page's actions, folders and workspaces.
import { useEffect, useMemo, useState } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { useFocusReturn } from "../ui/focusReturn";
import { Command } from "cmdk";
import { Folder, History, LayoutGrid, Palette, SquareTerminal, type LucideIcon } from "lucide-react";
import { createCollector, groupItems, orderGroups, paletteScore, searchText, type ItemKind, type PaletteContext, type PaletteItem } from "./paletteItems";
import "./palette.css";

const ICONS: Record<ItemKind, LucideIcon> = {
  action: SquareTerminal,
  workspace: LayoutGrid,
  dir: Folder,
  run: History,
  theme: Palette,
};

interface Props {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  ctx: PaletteContext;
}

export function CommandPalette({ open, onOpenChange, ctx }: Props) {
  const [items, setItems] = useState<PaletteItem[]>([]);
  const [loading, setLoading] = useState(false);
  const focusReturn = useFocusReturn();
  const collector = useMemo(
    () =>
      createCollector((list, busy) => {
        setItems(list);
        setLoading(busy);
      }),
    [],
  );

  useEffect(() => {
    if (!open) {
      collector.close();
      return;
    }
    void collector.open(ctx);
  }, [open, ctx, collector]);

  const choose = (item: PaletteItem) => {
    onOpenChange(false);
    Promise.resolve()
      .then(() => item.onSelect())
      .catch((e) => console.error("[corvel] palette action failed:", e));
  };

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="corvel-dialog-overlay corvel-palette-overlay" />
        <Dialog.Content className="corvel-palette" aria-describedby="corvel-palette-desc" {...focusReturn}>
          <Dialog.Title className="corvel-sr-only">Command Palette</Dialog.Title>
          <Dialog.Description id="corvel-palette-desc" className="corvel-sr-only">
            Search actions, directories, runs and workspaces.
          </Dialog.Description>
          <PaletteMenu items={items} loading={loading} choose={choose} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// Mounted afresh at each opening (with the dialog's content), so the search starts empty.
function PaletteMenu({ items, loading, choose }: { items: PaletteItem[]; loading: boolean; choose: (item: PaletteItem) => void }) {
  const [search, setSearch] = useState("");
  const groups = useMemo(() => orderGroups(groupItems(items), search), [items, search]);
  return (
    <Command label="Command Palette" loop filter={paletteScore}>
      <Command.Input
        value={search}
        onValueChange={setSearch}
        className="corvel-palette-input"
        placeholder={loading ? "Loading…" : "Type a command or search…"}
      />
      <Command.List className="corvel-palette-list">
        <Command.Empty className="corvel-palette-empty">No results.</Command.Empty>
        {groups.map((g) => (
          <Command.Group key={g.kind} heading={g.heading} className="corvel-palette-group">
            {g.items.map((item) => {
              const Icon = ICONS[item.kind];
              return (
                <Command.Item key={item.id} value={searchText(item)} keywords={[item.label]} onSelect={() => choose(item)} className="corvel-palette-item">
                  <span className="corvel-palette-icon" aria-hidden>
                    <Icon size={15} />
                  </span>
                  <span className="corvel-palette-text">
                    <span className="corvel-palette-label">{item.label}</span>
                    {item.description && <span className="corvel-palette-desc">{item.description}</span>}
                  </span>
                </Command.Item>
              );
            })}
          </Command.Group>
        ))}
      </Command.List>
    </Command>
  );
}
