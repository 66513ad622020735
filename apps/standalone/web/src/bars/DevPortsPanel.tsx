// The development servers listening on local TCP ports, each with a Kill button.
import "./bars.css";
import { CircleAlert, LoaderCircle, Power, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { portAddress, portCommand } from "./barsLogic";
import { EMPTY_PORTS, killPort, listPorts, type PortsView } from "./portsPanel";
import { confirmAction } from "../ui/nativeDialog";

export interface DevPortsPanelProps {
  open: boolean;
  onOpenChange(open: boolean): void;
}

// The toolbar's own button toggles the panel; a press there must not close it first.
const TOGGLE_SELECTOR = '[data-toolbar-key="dev-ports"]';

export function DevPortsPanel({ open, onOpenChange }: DevPortsPanelProps) {
  const [view, setView] = useState<PortsView>(EMPTY_PORTS);
  const panel = useRef<HTMLDivElement>(null);
  const alive = useRef(true);
  const update = useCallback((change: (v: PortsView) => PortsView) => {
    if (alive.current) setView(change);
  }, []);
  const refresh = useCallback(() => void listPorts(update), [update]);

  useEffect(() => {
    if (!open) return;
    alive.current = true;
    setView(EMPTY_PORTS);
    refresh();
    // Escape closes the panel wherever the focus is, also inside a terminal.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onOpenChange(false);
    };
    const onPress = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (!t || panel.current?.contains(t) || t.closest?.(TOGGLE_SELECTOR)) return;
      onOpenChange(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      alive.current = false;
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [open, refresh, onOpenChange]);

  if (!open) return null;
  const { rows, listing, killing, error } = view;
  return (
    <div className="corvel-ports" ref={panel} role="dialog" aria-label="Dev Ports">
      <div className="corvel-ports-head">
        <div>
          <h2 className="corvel-ports-title">Dev Ports</h2>
          <p className="corvel-ports-sub">Coding servers listening on this machine.</p>
        </div>
        <div className="corvel-ports-tools">
          <button type="button" className="corvel-iconbtn" aria-label="Refresh dev ports" title="Refresh" disabled={listing} onClick={refresh}>
            <RefreshCw size={14} className={listing ? "corvel-spin" : undefined} aria-hidden />
          </button>
          <button type="button" className="corvel-iconbtn" aria-label="Close dev ports" title="Close" onClick={() => onOpenChange(false)}>
            <X size={15} aria-hidden />
          </button>
        </div>
      </div>
      <div className="corvel-ports-body">
        {error && (
          <div className="corvel-error-box" role="alert">
            <CircleAlert size={14} aria-hidden />
            <span>{error}</span>
          </div>
        )}
        {listing && rows.length === 0 && (
          <div className="corvel-ports-empty">
            <LoaderCircle size={15} className="corvel-spin" aria-hidden />
            Scanning listening dev ports...
          </div>
        )}
        {!listing && rows.length === 0 && !error && <div className="corvel-ports-empty">No developer servers detected.</div>}
        {rows.map((row) => (
          <div className="corvel-port" key={`${row.pid}-${row.port}-${row.address}`} data-testid="dev-port">
            <span className="corvel-port-badge">:{row.port}</span>
            <div className="corvel-port-main">
              <div className="corvel-port-line">
                <span className="corvel-port-name">{row.processName}</span>
                <span className="corvel-port-chip">pid {row.pid}</span>
                <span className="corvel-port-addr">{portAddress(row)}</span>
              </div>
              <div className="corvel-port-cmd" title={row.command}>
                {portCommand(row.command)}
              </div>
            </div>
            <button
              type="button"
              className="corvel-port-kill"
              title={`Kill pid ${row.pid}`}
              disabled={killing === row.pid}
              onClick={() => void killPort(row, update, (q) => confirmAction(q, "Kill process", "Kill"))}
            >
              {killing === row.pid ? <LoaderCircle size={13} className="corvel-spin" aria-hidden /> : <Power size={13} aria-hidden />}
              Kill
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
