import { describe, expect, it } from "vitest";
import { statusOf } from "./PaneHeader";
import type { AgentRun } from "./types";

const run: AgentRun = { id: "r", kind: "Claude", cwd: "/w", ended_at_ms: null, exit_code: null };

describe("the pane's status dot", () => {
  it.each<[string, number | null | undefined, AgentRun | null, "failed" | "exited" | null, string, string]>([
    ["a running shell", undefined, null, null, "idle", "Shell idle"],
    ["a command that failed", 2, null, null, "error", "Last command exited 2"],
    ["an agent run", undefined, run, null, "agent", "Claude running"],
    // Never the green idle dot for a shell that is not there.
    ["a shell that could not start", undefined, null, "failed", "error", "Shell could not start"],
    ["a shell that exited with a code", 3, null, "exited", "error", "Shell exited with code 3"],
    ["a shell that ended cleanly", 0, null, "exited", "ended", "Shell ended"],
    ["a shell ended by a signal", null, null, "exited", "ended", "Shell ended"],
  ])("%s", (_name, code, agent, ended, state, label) => {
    expect(statusOf(code, agent, ended)).toEqual({ state, label });
  });
});
