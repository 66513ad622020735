// The process plugin: starts the installed application again and ends this one.
import { call } from "../ipc";

export const relaunch = async (): Promise<void> => void (await call("plugin:process|restart", {}));
