// A scripted native side for the window shell's own bridge script: this file stands in for
// the message port and the event delivery that WebKit and the shell provide, and the real
// bridge script (injected after it) defines the `window.__CORVEL__` global on top. Tests
// steer it through `window.__fake`.
//
// Sessions echo what is written to them (a carriage return becomes "\r\n" and a prompt), so
// typing shows up as output; the line "exit" ends the session. Everything is logged in
// `__fake.calls` as [command, args].
(() => {
  "use strict";
  const config = Object.assign(
    {
      workspaces: [],
      appState: {},
      dialogFolders: [],
      dialogReplies: [],
      repoRoots: {},
      shellIntegrationDir: "/opt/osmira/zdotdir",
      shellIntegrationDelayMs: 0,
      prompt: "$ ",
    },
    window.__FAKE_CONFIG__ || {},
  );
  const calls = [];
  const subscribed = new Map();
  const sessions = new Map();
  const scrollback = Object.assign({}, config.scrollback || {});
  let nextWorkspace = 1;
  const workspaces = config.workspaces.map((w) => Object.assign({}, w));

  const enc = new TextEncoder();
  const bytes = (text) => Array.from(enc.encode(text));
  const uuid = () => crypto.randomUUID();

  // Events reach the page the way the shell delivers them: a batch handed to the bridge, with
  // a live event's output bytes decoded into a Uint8Array (a replay keeps its numbers).
  function dispatch(event, payload) {
    if (!subscribed.has(event)) return;
    const copy = JSON.parse(JSON.stringify(payload));
    if (copy && copy.event && copy.event.type === "pty_data") copy.event.bytes = Uint8Array.from(copy.event.bytes);
    window.__CORVEL__.__dispatch([[event, copy]]);
  }

  function sessionEvent(s, event) {
    if (s.live) dispatch(`corvel:session-${s.id}`, { session_id: s.id, event });
    else {
      s.held.push(event);
      if (s.held.length > 512) s.held.shift();
    }
  }

  function output(s, text) {
    sessionEvent(s, { type: "pty_data", bytes: bytes(text) });
  }

  function exitSession(s) {
    if (s.exited) return;
    s.exited = true;
    sessionEvent(s, { type: "exited", code: null });
  }

  const decoder = new TextDecoder();
  function write(s, data) {
    if (s.exited) throw "session not found: " + s.id;
    const text = decoder.decode(new Uint8Array(data));
    s.received += text;
    for (const ch of text) {
      if (ch === "\r") {
        const line = s.line;
        s.line = "";
        output(s, "\r\n");
        if (line === "exit") return exitSession(s);
        const m = /^echo (.*)$/.exec(line);
        if (m) output(s, m[1] + "\r\n");
        output(s, config.prompt);
      } else if (ch === "\x7f") {
        if (s.line) {
          s.line = s.line.slice(0, -1);
          output(s, "\b \b");
        }
      } else {
        s.line += ch;
        output(s, ch);
      }
    }
  }

  const delay = (ms) => new Promise((r) => setTimeout(r, ms));

  // Files by absolute path; folders are the prefixes of the paths. Each write moves the
  // file's time on, as a real file system's would.
  const files = new Map(Object.entries(config.files || {}).map(([p, c]) => [p, { content: c, mtime: 1000 }]));
  let clock = 2000;
  const removed = new Set();
  const wsRoot = (id) => {
    const w = workspaces.find((x) => x.id === id);
    if (!w) throw "Workspace not found.";
    return w.path.replace(/\/+$/, "");
  };
  const abs = (id, rel) => (rel ? `${wsRoot(id)}/${rel}` : wsRoot(id));
  const size = (text) => enc.encode(text).length;
  function listDir(folder) {
    const prefix = folder + "/";
    const seen = new Map();
    for (const p of files.keys()) {
      if (!p.startsWith(prefix)) continue;
      const rest = p.slice(prefix.length);
      const name = rest.split("/")[0];
      const isDir = rest.includes("/");
      if (!seen.has(name) || isDir) seen.set(name, isDir);
    }
    // Files carry their size and time as the native listing's do.
    const stat = (name, is_dir) => {
      const f = is_dir ? null : files.get(prefix + name);
      return f ? { size: size(f.content), modified_at: f.mtime } : { size: null, modified_at: null };
    };
    return Array.from(seen, ([name, is_dir]) => ({ name, is_dir, ...stat(name, is_dir) })).sort((x, y) =>
      x.is_dir !== y.is_dir ? (x.is_dir ? -1 : 1) : x.name.toLowerCase().localeCompare(y.name.toLowerCase()),
    );
  }
  const fileStamp = (rel, f) => ({ path: rel, size: size(f.content), modified_at: f.mtime });

  // One repository with a scripted change list; every change is announced as the watcher would.
  const git = Object.assign({ root: null, branch: "main", ahead: 0, behind: 0, changes: [], worktrees: [], head: {}, commits: [], fail: {} }, config.git || {});
  git.changes = git.changes.map((c) => Object.assign({ orig_path: null, index_status: null, worktree_status: null }, c));
  const inRepo = (path) => git.root !== null && (path === git.root || path.startsWith(git.root + "/"));
  // A watch that the scripted machine could not complete says so, as the native watcher does.
  const gitStatus = () =>
    Object.assign(
      { repo_root: git.root, branch: git.branch, dirty: git.changes.length > 0, ahead: git.ahead, behind: git.behind },
      git.watchPartial ? { watch_partial: true } : {},
    );
  const announce = () => setTimeout(() => dispatch("git:status-changed", gitStatus()), 10);
  const pick = (list) => git.changes.filter((c) => !list || list.includes(c.path));
  // Operations named in git.hold wait (as a slow remote makes git wait) until the drive lets
  // them go with __fake.releaseGit(name).
  const heldGit = new Map();
  const releaseGit = (name) => {
    for (const go of heldGit.get(name) ?? []) go();
    heldGit.delete(name);
  };
  function gitOp(name, fn) {
    return async (args) => {
      if (git.hold?.includes(name)) await new Promise((go) => heldGit.set(name, [...(heldGit.get(name) ?? []), go]));
      if (git.fail[name]) throw git.fail[name];
      const out = fn(args);
      git.changes = git.changes.filter((c) => c.index_status !== null || c.worktree_status !== null);
      announce();
      return out === undefined ? { stdout: "", stderr: "" } : out;
    };
  }
  function stage(list) {
    for (const c of pick(list)) {
      if (c.worktree_status === null) continue;
      c.index_status = c.worktree_status === "?" ? "A" : c.worktree_status;
      c.worktree_status = null;
    }
  }
  function unstage(list) {
    for (const c of pick(list)) {
      if (c.index_status === null || c.index_status === "?") continue;
      if (c.index_status === "A") c.index_status = c.worktree_status = "?";
      else {
        c.worktree_status = c.worktree_status ?? c.index_status;
        c.index_status = null;
      }
    }
  }

  // The dialog plugin's message arguments, refused in the shapes and with the texts the native
  // plugin refuses them: {message, title?, kind?, buttons?: [label, ...]} or okLabel/cancelLabel.
  function messageButtons(args) {
    if (!args || typeof args !== "object" || Array.isArray(args))
      throw "invalid arguments for dialog message: expected an object";
    const text = (key) => {
      const v = args[key];
      if (v !== undefined && v !== null && typeof v !== "string")
        throw `invalid ${key} for dialog message: expected a string`;
      return v ?? null;
    };
    if (text("message") === null) throw "dialog message needs a message";
    text("title");
    const kind = text("kind");
    if (kind !== null && !["info", "warning", "error"].includes(kind))
      throw `unknown dialog kind ${JSON.stringify(kind)}: expected info, warning or error`;
    const buttons = args.buttons;
    if (buttons !== undefined && buttons !== null) {
      if (!Array.isArray(buttons) || buttons.length === 0)
        throw "invalid buttons for dialog message: expected a list of labels";
      if (buttons.some((b) => typeof b !== "string" || b === ""))
        throw "invalid buttons for dialog message: every label must be a text";
      return buttons;
    }
    const cancel = text("cancelLabel");
    return [text("okLabel") ?? "OK", ...(cancel === null ? [] : [cancel])];
  }

  const commands = {
    "plugin:event|listen": ({ event }) => (subscribed.set(event, (subscribed.get(event) ?? 0) + 1), null),
    "plugin:event|unlisten": ({ event }) => {
      const n = (subscribed.get(event) ?? 0) - 1;
      if (n > 0) subscribed.set(event, n);
      else subscribed.delete(event);
      return null;
    },
    "plugin:event|emit": ({ event, payload }) => (dispatch(event, payload), null),
    "plugin:window|destroy": () => ((fake.destroyed = true), null),
    "plugin:window|close": () => (dispatch("corvel:window:close-requested", null), null),
    "plugin:window|is_focused": () => true,
    "plugin:window|start_dragging": () => null,
    "plugin:window|internal_toggle_maximize": () => null,
    "plugin:dialog|open": () => config.dialogFolders.shift() ?? null,
    "plugin:dialog|message": (args) => {
      const buttons = messageButtons(args);
      // Like the native scripted answers: a reply must be one of the box's buttons; with none
      // scripted the user closed the box, which answers the last one.
      const reply = config.dialogReplies.length ? config.dialogReplies.shift() : buttons.at(-1);
      if (!buttons.includes(reply)) throw `dialog answer for message is not one of its buttons: ${JSON.stringify(reply)}`;
      return reply;
    },
    shell_integration_dir: async () => {
      if (config.shellIntegrationDelayMs) await delay(config.shellIntegrationDelayMs);
      if (config.shellIntegrationFails) throw "shell integration folder not found";
      return config.shellIntegrationDir;
    },
    db_workspaces_list: () => workspaces.map((w) => Object.assign({}, w)),
    db_workspace_upsert_from_dialog: ({ path, name }) => {
      let w = workspaces.find((x) => x.path === path);
      if (!w) {
        w = { id: `ws-${nextWorkspace++}`, path, name: name || path.split("/").pop(), last_opened_at: Date.now() };
        workspaces.push(w);
      }
      return Object.assign({}, w);
    },
    db_workspace_touch: () => null,
    db_workspace_rename: ({ id, name }) => {
      const w = workspaces.find((x) => x.id === id);
      if (!w) throw "Workspace was not found.";
      w.name = name;
      return Object.assign({}, w);
    },
    db_workspace_delete: ({ id }) => {
      if (config.deleteFails) throw config.deleteFails;
      const i = workspaces.findIndex((x) => x.id === id);
      if (i >= 0) workspaces.splice(i, 1);
      return null;
    },
    db_app_state_get: ({ key }) => config.appState[key] ?? null,
    db_app_state_set: ({ key, value }) => ((config.appState[key] = value), null),
    scrollback_load: async ({ paneId }) => {
      if (config.scrollbackDelayMs) await delay(config.scrollbackDelayMs);
      fake.scrollbackAnswered += 1;
      return scrollback[paneId] ?? null;
    },
    scrollback_save: ({ paneId, payload }) => ((scrollback[paneId] = payload), null),
    scrollback_delete: ({ paneId }) => (delete scrollback[paneId], null),
    git_repo_root: ({ path }) => {
      if (path in config.repoRoots) return config.repoRoots[path];
      return null;
    },
    // As the native side: only an absolute path that exists is revealed.
    fs_reveal_in_finder: ({ path }) => {
      if (typeof path !== "string" || !path.startsWith("/")) throw "Only an absolute path can be revealed.";
      if ((config.missingPaths || []).includes(path)) throw "No such file or directory (os error 2)";
      return null;
    },
    fs_path_exists: ({ path }) => !(config.missingPaths || []).includes(path) && !removed.has(path),
    fs_list_dir: async ({ workspaceId, relativePath }) => {
      if (config.listDelayMs) await delay(config.listDelayMs);
      const folder = abs(workspaceId, relativePath);
      return listDir(folder).map((e) => ({ path: relativePath ? `${relativePath}/${e.name}` : e.name, ...e }));
    },
    fs_read_text_file: ({ workspaceId, relativePath }) => {
      const f = files.get(abs(workspaceId, relativePath));
      if (!f) throw "File not found.";
      if (typeof f.content !== "string") throw f.content.error;
      return { path: relativePath, content: f.content, ...fileStamp(relativePath, f) };
    },
    fs_write_text_file: async ({ workspaceId, relativePath, content, expectedSize, expectedModifiedAt }) => {
      if (config.writeDelayMs) await delay(config.writeDelayMs);
      const p = abs(workspaceId, relativePath);
      const f = files.get(p);
      // The native save never creates a file: a deleted one's path no longer resolves.
      if (!f) throw "Path is unavailable: No such file or directory";
      if (f && ((expectedSize !== null && expectedSize !== size(f.content)) || (expectedModifiedAt !== null && expectedModifiedAt !== f.mtime)))
        throw "File changed on disk. Reload before saving.";
      const next = { content, mtime: ++clock };
      files.set(p, next);
      return fileStamp(relativePath, next);
    },
    // A new file only where none is, in a folder that still holds something.
    fs_create_text_file: ({ workspaceId, relativePath, content }) => {
      if (typeof relativePath !== "string" || typeof content !== "string") throw "invalid args for command fs_create_text_file";
      if (relativePath.startsWith("/")) throw "Absolute paths are not allowed.";
      if (relativePath.split("/").includes("..")) throw "Parent paths are not allowed.";
      const p = abs(workspaceId, relativePath);
      if (files.has(p)) throw "File changed on disk. Reload before saving.";
      const next = { content, mtime: ++clock };
      files.set(p, next);
      removed.delete(p);
      return fileStamp(relativePath, next);
    },
    fs_fuzzy_index: ({ root, max }) => {
      const base = root.replace(/\/+$/, "");
      const out = [];
      const walk = (folder, rel) => {
        for (const e of listDir(folder)) {
          if (out.length >= max) return;
          const r = rel ? `${rel}/${e.name}` : e.name;
          out.push({ path: r, name: e.name, is_dir: e.is_dir, size: 0, modified_at: null });
          if (e.is_dir) walk(`${folder}/${e.name}`, r);
        }
      };
      walk(base, "");
      return out;
    },
    git_status: ({ path }) => {
      if (!inRepo(path)) return { repo_root: null, branch: null, dirty: false, ahead: 0, behind: 0 };
      const { watch_partial: _, ...status } = gitStatus();
      return status;
    },
    git_watch: () => (announce(), null),
    git_unwatch: () => null,
    git_changes: () => {
      if (git.fail.changes) throw git.fail.changes;
      return git.changes.map((c) => Object.assign({}, c));
    },
    git_worktrees: () => git.worktrees,
    git_show_head: ({ file }) => {
      if (git.fail.show_head) throw git.fail.show_head;
      // The native side refuses a committed file past the editor's 5 MiB read limit.
      if (file in git.head && new TextEncoder().encode(git.head[file]).length > 5 * 1024 * 1024)
        throw "File is too large to edit in Osmira.";
      return file in git.head ? git.head[file] : null;
    },
    git_stage: gitOp("stage", ({ files: list }) => stage(list)),
    git_stage_all: gitOp("stage", () => stage(null)),
    git_unstage: gitOp("unstage", ({ files: list }) => unstage(list)),
    git_unstage_all: gitOp("unstage", () => unstage(null)),
    git_discard: gitOp("discard", ({ files: list }) => {
      for (const c of pick(list)) c.worktree_status = null;
    }),
    git_commit_staged: gitOp("commit", ({ message }) => {
      const staged = git.changes.filter((c) => c.index_status !== null && c.index_status !== "?");
      if (staged.length === 0) throw "nothing to commit";
      git.commits.push({ message, files: staged.map((c) => c.path) });
      for (const c of staged) c.index_status = null;
    }),
    git_branches: () => (git.branches ?? [git.branch]).map((name) => ({ name, current: name === git.branch, upstream: null })),
    git_checkout: gitOp("checkout", ({ branch }) => {
      git.branch = branch;
      return null;
    }),
    git_pull_ff: gitOp("pull", () => undefined),
    git_push: gitOp("push", () => undefined),
    git_worktree_remove: gitOp("worktree", ({ path }) => {
      git.worktrees = git.worktrees.filter((w) => w.path !== path);
    }),
    "plugin:corvel|terminal_spawn": ({ opts }) => {
      const id = uuid();
      const s = { id, opts, live: false, held: [], exited: false, line: "", received: "", resizes: [] };
      sessions.set(id, s);
      output(s, config.prompt);
      return id;
    },
    "plugin:corvel|terminal_subscribe_events": ({ id }) => {
      const s = sessions.get(id);
      if (!s || s.live) return [];
      const held = s.held;
      s.held = [];
      if (!held.some((e) => e.type === "exited")) s.live = true;
      return held;
    },
    "plugin:corvel|terminal_write": ({ id, bytes: data }) => {
      const s = sessions.get(id);
      if (!s) throw "session not found: " + id;
      write(s, data);
      return null;
    },
    "plugin:corvel|terminal_resize": ({ id, rows, cols }) => {
      if (rows < 1 || cols < 1) throw "terminal dimensions must be at least 1x1";
      const s = sessions.get(id);
      if (!s) throw "session not found: " + id;
      s.resizes.push([rows, cols]);
      return null;
    },
    "plugin:corvel|terminal_kill": ({ id }) => {
      const s = sessions.get(id);
      if (!s) throw "session not found: " + id;
      s.killed = true;
      s.exited = true;
      sessions.delete(id);
      fake.killed.push(id);
      return null;
    },
    // The page acknowledges the output it has drawn; the total per session is kept.
    "plugin:corvel|terminal_ack_output": ({ id, bytes }) => {
      fake.acked[id] = (fake.acked[id] || 0) + bytes;
      return null;
    },
  };

  // The frame's natives: listening ports, attachments, updates, notifications, the app's version.
  const ports = (config.ports || []).map((r) => Object.assign({}, r));
  const frame = { attachments: [], notifications: [], portKills: [], restarted: false, privacy: [] };
  const appStateGet = commands.db_app_state_get;
  Object.assign(commands, {
    db_app_state_get: async (a) => {
      if (config.appStateDelayMs) await delay(config.appStateDelayMs);
      return appStateGet(a);
    },
    "plugin:window|is_focused": () => config.focused !== false,
    "plugin:app|version": () => config.appVersion ?? "2.0.1",
    dev_ports_list: async () => {
      if (config.portsDelayMs) await delay(config.portsDelayMs);
      if (config.portsListError) throw config.portsListError;
      return ports.map((r) => Object.assign({}, r));
    },
    dev_port_kill: ({ pid, port, address, command }) => {
      frame.portKills.push({ pid, port, address, command });
      if (config.portKillError) throw config.portKillError;
      const i = ports.findIndex((r) => r.pid === pid && r.port === port && r.address === address && r.command === command);
      if (i < 0) throw "process is not a detected developer port";
      ports.splice(i, 1);
      return null;
    },
    fs_read_bytes: ({ path }) => {
      const b = (config.fileBytes || {})[path];
      if (!b) throw `${path}: No such file or directory`;
      return b;
    },
    fs_save_attachment: ({ workspaceId, bytes, ext }) => {
      const w = workspaces.find((x) => x.id === workspaceId);
      if (!w) throw "Workspace not found.";
      const clean = String(ext).replace(/^\.+/, "").toLowerCase().replace(/[^a-z0-9]/g, "") || "bin";
      const path = `${w.path}/.corvel/attachments/${uuid()}.${clean}`;
      frame.attachments.push({ path, bytes, ext });
      // As the native save: the workspace's .gitignore gets the line ".corvel/" when it lacks it.
      const ignore = `${w.path.replace(/\/+$/, "")}/.gitignore`;
      const text = files.get(ignore)?.content ?? "";
      if (!text.split(/\r?\n/).some((l) => l.trim() === ".corvel/" || l.trim() === ".corvel")) {
        files.set(ignore, { content: `${text}${text === "" || text.endsWith("\n") ? "" : "\n"}.corvel/\n`, mtime: ++clock });
        removed.delete(ignore);
      }
      if (config.fileBytes) config.fileBytes[path] = bytes;
      return path;
    },
    "plugin:updater|check": () => config.update ?? null,
    "plugin:updater|download_and_install": async () => {
      if (config.updateInstallDelayMs) await delay(config.updateInstallDelayMs);
      if (config.updateInstallError) throw config.updateInstallError;
      return null;
    },
    "plugin:process|restart": () => ((frame.restarted = true), null),
    "plugin:notification|is_permission_granted": () => config.notificationGranted !== false,
    "plugin:notification|request_permission": () => config.notificationPermission ?? "granted",
    "plugin:notification|notify": ({ options }) => (frame.notifications.push(options), null),
    macos_open_privacy_settings: ({ kind }) => (frame.privacy.push(kind), null),
    // As the native side: only an http or https address with a host, no blanks or controls.
    app_open_link: ({ url }) => {
      // eslint-disable-next-line no-control-regex -- a control character in the link is what this refuses
      if (typeof url !== "string" || url.length > 8192 || !/^https?:\/\/[^/]/i.test(url) || /[\x00-\x20\x7f]/.test(url))
        throw /^https?:/i.test(String(url)) ? "The link holds a blank or a control character." : "Only http and https links are opened.";
      frame.links = [...(frame.links ?? []), url];
      return null;
    },
  });

  // The page's command table is the list of what may be called: a name outside it is refused as
  // the native side refuses a command it does not know, even when a test scripted a reply for
  // it, and the fake serves nothing the table lacks. (A row without a scripted command here is
  // answered only by a test's scripted reply.)
  const table = new Set(window.__PAGE_COMMANDS__ || []);
  if (table.size === 0) throw new Error("the fake bridge needs the page's command table");
  const extra = Object.keys(commands).filter((name) => !table.has(name));
  if (extra.length) throw new Error(`the fake bridge serves commands the page's table lacks: ${extra}`);

  const TOKEN = "fake-bridge-token";
  // The message port: one JSON text in ({t, cmd, args}), one JSON text out ({ok, value} or
  // {ok: false, error}), as the shell answers.
  const postMessage = async (text) => {
    const { t, cmd, args } = JSON.parse(text);
    if (t !== TOKEN) return JSON.stringify({ ok: false, error: `Command ${cmd} not allowed` });
    calls.push([String(cmd), args ?? {}]);
    if (typeof window.__corvelRecordCall === "function") void window.__corvelRecordCall(String(cmd), args ?? {});
    if (!table.has(cmd)) return JSON.stringify({ ok: false, error: `command ${cmd} not found` });
    // Scripted replies of a test: a value, or {error} for a rejection with that text.
    if (config.replies && Object.prototype.hasOwnProperty.call(config.replies, cmd)) {
      const r = config.replies[cmd];
      return r && typeof r === "object" && "error" in r && Object.keys(r).length === 1
        ? JSON.stringify({ ok: false, error: r.error })
        : JSON.stringify({ ok: true, value: r === undefined ? null : r });
    }
    const f = commands[cmd];
    if (!f) return JSON.stringify({ ok: false, error: `command ${cmd} not found` });
    try {
      const value = await f(args ?? {});
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (e) {
      return JSON.stringify({ ok: false, error: String(e) });
    }
  };
  window.__corvelBridgeToken = TOKEN;
  window.webkit = { messageHandlers: { corvel: { postMessage } } };

  const fake = {
    calls,
    config,
    killed: [],
    acked: {},
    scrollbackAnswered: 0,
    destroyed: false,
    sessions: () => Array.from(sessions.values()).map((s) => ({ id: s.id, cwd: s.opts.cwd, opts: s.opts, received: s.received, exited: s.exited, resizes: s.resizes })),
    emit: dispatch,
    output: (id, text) => output(sessions.get(id), text),
    exit: (id) => exitSession(sessions.get(id)),
    scrollback,
    listenerCount: (event) => subscribed.get(event) ?? 0,
    frame,
    files: () => Object.fromEntries(Array.from(files, ([p, f]) => [p, f.content])),
    // Another program changes a file: new text and a new time.
    touch: (path, content) => files.set(path, { content, mtime: ++clock }),
    // Another program deletes a file.
    remove: (path) => (files.delete(path), removed.add(path)),
    git,
    releaseGit,
  };
  window.__fake = fake;
})();
