// The process plugin: starts the installed application again and ends this one.
import { invoke } from "../ipc";

export const relaunch = async (): Promise<void> => void (await invoke("plugin:process|restart", {}));
