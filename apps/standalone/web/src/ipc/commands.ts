// Every native command the page calls, one row each: the name, the argument object the native
// side reads, the reply it sends and a check of that reply made before anyone reads it. `call`
// is typed from this table, so a misspelt name, a missing argument or a reply read as the
// wrong thing does not compile; a reply the check refuses rejects like a refused call.
//
// The rows are written one a line, `"name": row<Args, Reply>(check),`, and the native
// contract test and the browser tests' scripted bridge read the names from this file.
import { invoke } from "./bridge";

/**
 * What a failed call rejects with: the native side's error text as it came over the wire (the
 * shell answers every refusal with a text), or the page's own text when the reply was unusable.
 */
export type CommandError = string;

/** The text to show for a failed operation: the native error text, else the fallback. */
export function errorText(e: unknown, fallback?: string): string {
  if (typeof e === "string" && e !== "") return e;
  if (e instanceof Error && e.message !== "") return e.message;
  if (fallback !== undefined) return fallback;
  return e instanceof Error ? e.message : String(e);
}

type Check<R> = (reply: unknown) => reply is R;

interface Row<A, R> {
  readonly check: Check<R>;
  /** Phantom: the argument object's type. */
  readonly args?: A;
}

const row = <A, R>(check: Check<R>): Row<A, R> => ({ check });

// Reply checks. A record is checked for the fields without which no reader of it can work
// (its identity, its content); the rest stays with its readers, and more fields are welcome.
const anything = (_: unknown): _ is unknown => true;
const nothing = (_: unknown): _ is void => true;
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isString = (v: unknown): v is string => typeof v === "string";
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const orNull =
  <T>(c: Check<T>) =>
  (v: unknown): v is T | null =>
    v === null || c(v);
const listOf =
  <T>(c: Check<T>) =>
  (v: unknown): v is T[] =>
    Array.isArray(v) && v.every(c);
const record =
  <T>(fields: { [K in keyof T]: Check<T[K]> }) =>
  (v: unknown): v is T =>
    isRecord(v) && Object.entries(fields).every(([k, c]) => (c as Check<unknown>)(v[k]));

export interface WorkspaceRecord {
  id: string;
  path: string;
  name: string;
  last_opened_at: number;
}
const isWorkspace = record<Pick<WorkspaceRecord, "id" | "path">>({ id: isString, path: isString }) as Check<WorkspaceRecord>;

export interface FileStamp {
  path: string;
  size: number;
  modified_at: number | null;
}
const isFileStamp = record<Pick<FileStamp, "size">>({ size: isNumber }) as Check<FileStamp>;

export interface TextFile extends FileStamp {
  content: string;
}
const isTextFile = record<Pick<TextFile, "content">>({ content: isString }) as Check<TextFile>;

export interface DirEntry {
  path: string;
  name: string;
  is_dir: boolean;
  size?: number | null;
  modified_at?: number | null;
}
const isDirEntry = (v: unknown): v is DirEntry => isRecord(v) && isString(v.name) && isBool(v.is_dir);

export interface GitStatus {
  repo_root: string | null;
  branch: string | null;
  dirty: boolean;
  ahead: number;
  behind: number;
  watch_partial?: boolean;
}
const isGitStatus = record<GitStatus>({
  repo_root: orNull(isString),
  branch: orNull(isString),
  dirty: isBool,
  ahead: isNumber,
  behind: isNumber,
});

export interface GitWorktree {
  path: string;
  branch: string | null;
  head: string | null;
  dirty: boolean;
  primary: boolean;
  detached: boolean;
  bare: boolean;
}
const isGitWorktree = (v: unknown): v is GitWorktree => isRecord(v) && isString(v.path);

export interface PreparedWorktree {
  cwd: string;
  branch: string | null;
  created: boolean;
  reused: boolean;
  worktree_path: string;
  repo_root: string;
}
const isPreparedWorktree = record<Pick<PreparedWorktree, "cwd" | "branch" | "created" | "reused">>({
  cwd: isString,
  branch: orNull(isString),
  created: isBool,
  reused: isBool,
}) as Check<PreparedWorktree>;

export interface DevPortRow {
  pid: number;
  port: number;
  address: string;
  processName: string;
  command: string;
}
const isDevPort = record<Pick<DevPortRow, "pid" | "port" | "address" | "command">>({
  pid: isNumber,
  port: isNumber,
  address: isString,
  command: isString,
}) as Check<DevPortRow>;

export interface UpdateCheckReply {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}
const isUpdateCheck = (v: unknown): v is UpdateCheckReply | null =>
  v === null || (isRecord(v) && isString(v.version) && isNumber(v.rid));

/** A session event as the terminal plugin sends it; its own module reads the type. */
export type SessionEventRecord = { type: string } & Record<string, unknown>;
const isSessionEvent = (v: unknown): v is SessionEventRecord => isRecord(v) && isString(v.type);

const isBytes = listOf(isNumber);

type Path = { path: string };
type Files = { path: string; files: string[] };
type Window = { label: string };
type WorkspaceFile = { workspaceId: string; relativePath: string };

export const COMMANDS = {
  // The window shell's own plugins.
  "plugin:event|listen": row<{ event: string; handler: number }, unknown>(anything),
  "plugin:event|unlisten": row<{ event: string; eventId: number }, void>(nothing),
  "plugin:event|emit": row<{ event: string; payload: unknown }, void>(nothing),
  "plugin:window|close": row<Window, void>(nothing),
  "plugin:window|destroy": row<Window, void>(nothing),
  "plugin:window|is_focused": row<Window, boolean>(isBool),
  "plugin:window|start_dragging": row<Window, void>(nothing),
  "plugin:window|internal_toggle_maximize": row<Window, void>(nothing),
  "plugin:app|version": row<Record<string, never>, string>(isString),
  "plugin:dialog|open": row<{ options: { directory: boolean; multiple: boolean } }, unknown>(anything),
  "plugin:dialog|message": row<{ message: string; title: string; kind: "info" | "warning" | "error"; buttons: string[] }, string>(isString),
  "plugin:notification|is_permission_granted": row<Record<string, never>, boolean>(isBool),
  "plugin:notification|request_permission": row<Record<string, never>, string>(isString),
  "plugin:notification|notify": row<{ options: { title: string; body: string; sound: string } }, void>(nothing),
  "plugin:updater|check": row<Record<string, never>, UpdateCheckReply | null>(isUpdateCheck),
  "plugin:updater|download_and_install": row<{ rid: number }, void>(nothing),
  "plugin:process|restart": row<Record<string, never>, void>(nothing),
  // The terminal plugin.
  "plugin:corvel|terminal_spawn": row<{ opts: Record<string, unknown> & { rows: number; cols: number } }, string>(isString),
  "plugin:corvel|terminal_subscribe_events": row<{ id: string }, SessionEventRecord[] | null>(orNull(listOf(isSessionEvent))),
  "plugin:corvel|terminal_write": row<{ id: string; bytes: number[] }, void>(nothing),
  "plugin:corvel|terminal_resize": row<{ id: string; rows: number; cols: number }, void>(nothing),
  "plugin:corvel|terminal_ack_output": row<{ id: string; bytes: number }, void>(nothing),
  "plugin:corvel|terminal_kill": row<{ id: string }, void>(nothing),
  // The application's own commands.
  shell_integration_dir: row<Record<string, never>, string | null>(orNull(isString)),
  app_open_link: row<{ url: string }, void>(nothing),
  app_open_licenses: row<Record<string, never>, void>(nothing),
  macos_open_privacy_settings: row<{ kind: string }, void>(nothing),
  db_app_state_get: row<{ key: string }, string | null>(orNull(isString)),
  db_app_state_set: row<{ key: string; value: string; updatedAt: number }, void>(nothing),
  db_workspaces_list: row<Record<string, never>, WorkspaceRecord[]>(listOf(isWorkspace)),
  db_workspace_upsert_from_dialog: row<{ path: string; name: string }, WorkspaceRecord>(isWorkspace),
  db_workspace_touch: row<{ id: string }, void>(nothing),
  db_workspace_rename: row<{ id: string; name: string }, WorkspaceRecord>(isWorkspace),
  db_workspace_delete: row<{ id: string }, void>(nothing),
  scrollback_load: row<{ paneId: string }, string | null>(orNull(isString)),
  scrollback_save: row<{ paneId: string; payload: string }, void>(nothing),
  scrollback_delete: row<{ paneId: string }, void>(nothing),
  fs_path_exists: row<Path, boolean>(isBool),
  fs_reveal_in_finder: row<Path, void>(nothing),
  fs_list_dir: row<WorkspaceFile, DirEntry[]>(listOf(isDirEntry)),
  fs_read_text_file: row<WorkspaceFile, TextFile>(isTextFile),
  fs_write_text_file: row<WorkspaceFile & { content: string; expectedSize: number | null; expectedModifiedAt: number | null }, FileStamp>(isFileStamp),
  fs_create_text_file: row<WorkspaceFile & { content: string }, FileStamp>(isFileStamp),
  fs_fuzzy_index: row<{ root: string; max: number }, unknown>(anything),
  fs_read_bytes: row<Path, number[]>(isBytes),
  fs_save_attachment: row<{ workspaceId: string; bytes: number[]; ext: string }, string>(isString),
  fs_save_clipboard_image: row<{ workspaceId: string }, string | null>(orNull(isString)),
  dev_ports_list: row<Record<string, never>, DevPortRow[]>(listOf(isDevPort)),
  dev_port_kill: row<{ pid: number; port: number; address: string; command: string }, void>(nothing),
  git_repo_root: row<Path, string | null>(orNull(isString)),
  git_status: row<Path, GitStatus>(isGitStatus),
  git_watch: row<Path, void>(nothing),
  git_unwatch: row<Path, void>(nothing),
  git_branches: row<Path, unknown>(anything),
  git_worktrees: row<Path, GitWorktree[]>(listOf(isGitWorktree)),
  git_changes: row<Path, unknown>(anything),
  git_show_head: row<{ path: string; file: string }, string | null>(orNull(isString)),
  git_checkout: row<{ path: string; branch: string }, void>(nothing),
  git_stage: row<Files, void>(nothing),
  git_stage_all: row<Path, void>(nothing),
  git_unstage: row<Files, void>(nothing),
  git_unstage_all: row<Path, void>(nothing),
  git_discard: row<Files, void>(nothing),
  git_commit_staged: row<{ path: string; message: string }, void>(nothing),
  git_pull_ff: row<Path, void>(nothing),
  git_push: row<Path, void>(nothing),
  git_worktree_remove: row<Path, void>(nothing),
  git_worktree_prepare: row<{ path: string; workspacePath: string | null; existingBranch: string | null; newBranch: string | null }, PreparedWorktree>(isPreparedWorktree),
  git_clone_repo: row<{ repoUrl: string; destinationParent: string; directoryName: string | null }, { path: string; repo_url: string }>(
    record({ path: isString, repo_url: isString }),
  ),
  git_create_private_repo: row<{ destinationParent: string; directoryName: string }, { path: string }>(record({ path: isString })),
} as const;

export type CommandName = keyof typeof COMMANDS;
type RowOf<N extends CommandName> = (typeof COMMANDS)[N];
export type CommandArgs<N extends CommandName> = RowOf<N> extends Row<infer A, unknown> ? A : never;
export type CommandReply<N extends CommandName> = RowOf<N> extends Row<unknown, infer R> ? R : never;

/** The commands that take no arguments may be called without them. */
type ArgsParam<N extends CommandName> = Record<string, never> extends CommandArgs<N> ? [args?: CommandArgs<N>] : [args: CommandArgs<N>];

/** Calls a native command from the table; rejects with its CommandError. */
export async function call<N extends CommandName>(name: N, ...[args]: ArgsParam<N>): Promise<CommandReply<N>> {
  const reply = await invoke(name, (args ?? {}) as Record<string, unknown>);
  const check = COMMANDS[name].check as Check<CommandReply<N>>;
  if (!check(reply)) throw `${name} sent a reply the page cannot read.` satisfies CommandError;
  return reply;
}

export const isCommandName = (name: string): name is CommandName => Object.prototype.hasOwnProperty.call(COMMANDS, name);
