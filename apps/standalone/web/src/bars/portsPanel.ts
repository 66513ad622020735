// The ports panel's listing and kill, apart from its view.
import { call, errorText } from "../ipc";
import { killQuestion, type DevPort } from "./barsLogic";

export interface PortsView {
  rows: DevPort[];
  listing: boolean;
  killing: number | null;
  error: string | null;
}

export const EMPTY_PORTS: PortsView = { rows: [], listing: false, killing: null, error: null };

type Update = (change: (v: PortsView) => PortsView) => void;

/** Lists the ports: a failure shows its text and empties the list. */
export async function listPorts(update: Update): Promise<void> {
  update((v) => ({ ...v, listing: true, error: null }));
  try {
    const rows = await call("dev_ports_list", {});
    update((v) => ({ ...v, rows: Array.isArray(rows) ? rows : [] }));
  } catch (e) {
    update((v) => ({ ...v, rows: [], error: errorText(e) }));
  } finally {
    update((v) => ({ ...v, listing: false }));
  }
}

/** Kills a row after the user confirmed, then lists again; a failure shows its text. */
export async function killPort(row: DevPort, update: Update, confirm: (q: string) => Promise<boolean>): Promise<void> {
  if (!(await confirm(killQuestion(row)))) return;
  update((v) => ({ ...v, killing: row.pid, error: null }));
  try {
    await call("dev_port_kill", { pid: row.pid, port: row.port, address: row.address, command: row.command });
    await listPorts(update);
  } catch (e) {
    update((v) => ({ ...v, error: errorText(e) }));
  } finally {
    update((v) => ({ ...v, killing: null }));
  }
}
