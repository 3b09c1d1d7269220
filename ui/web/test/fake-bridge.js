// A stand-in for the desktop program behind window.morrowfeld, injected into the page
// before app.js runs. It answers each command the way the program does (its argument
// checks, result shapes and rejection texts), emits program events on request and keeps a
// record of every call in window.__fake.calls. Tests steer it through window.__fake:
// handlers[name] replaces one command's answer, hold(name) parks the next call of a
// command until release(name, outcome), emit(event, payload) plays a program event.
// Set before the page loads: cfg.fail (command -> rejection text), cfg.hold (commands
// parked from the start), cfg.failListen (events whose listen is refused).
//
// Loaded as text by the harness and evaluated in the page; it must not use timers, so
// that it keeps working under a faked clock.
function installFakeBridge(cfg) {
  "use strict";
  cfg = cfg || {};

  const COMMANDS = [
    "get_info", "get_peers", "host_pairing", "cancel_pairing", "join_pairing", "add_peer_manual",
    "connect_peer", "disconnect_peer", "clear_trust", "update_preflight", "clip_history",
    "clip_history_copy", "clip_history_clear", "clip_history_paste", "hide_main", "send_file",
    "accept_file", "decline_file", "cancel_transfer", "set_receive_mode", "get_receive_mode",
    "reveal_file", "take_pending_send",
  ];
  // The JSON keys each command reads, with their JSON kinds.
  const ARGS = {
    join_pairing: [["deviceId", "string"], ["pin", "string"]],
    add_peer_manual: [["host", "string"], ["pin", "string"]],
    connect_peer: [["deviceId", "string"]],
    disconnect_peer: [["deviceId", "string"]],
    clear_trust: [["deviceId", "string"]],
    clip_history_copy: [["id", "u64"]],
    clip_history_paste: [["id", "u64"]],
    // And `path` (a string) unless `paths` (strings) is given: checked by the command.
    send_file: [["deviceId", "string"]],
    accept_file: [["transferId", "string"]],
    decline_file: [["transferId", "string"]],
    cancel_transfer: [["transferId", "string"]],
    set_receive_mode: [["deviceId", "string"], ["mode", "string"]],
    get_receive_mode: [["deviceId", "string"]],
    reveal_file: [["path", "string"]],
  };

  const listeners = new Map();
  const held = new Map((cfg.hold || []).map((name) => [name, null]));
  const state = {
    history: (cfg.history || []).map((h) => ({ ...h })),
    modes: { ...(cfg.modes || {}) },
    pendingSend: cfg.pendingSend === undefined ? null : cfg.pendingSend,
    connected: new Set(cfg.connected || []),
    nextTransfer: 1,
    hostCodes: (cfg.hostCodes || ["482913"]).slice(),
  };

  const fake = {
    calls: [],
    handlers: {},
    state,
    emit(event, payload) {
      for (const handler of listeners.get(event) || []) handler({ event, payload });
    },
    node(ev) {
      fake.emit("node-event", ev);
    },
    hold(name) {
      held.set(name, null);
    },
    release(name, outcome) {
      const pending = held.get(name);
      held.delete(name);
      if (!pending) return false;
      if (outcome && "error" in outcome) pending.reject(outcome.error);
      else pending.resolve(outcome ? outcome.value : null);
      return true;
    },
    isHeld(name) {
      return Boolean(held.get(name));
    },
    callsOf(name) {
      return fake.calls.filter((c) => c.name === name);
    },
    listening(event) {
      return (listeners.get(event) || new Set()).size;
    },
  };

  function kindOk(value, kind) {
    if (kind === "string") return typeof value === "string";
    return typeof value === "number" && Number.isInteger(value) && value >= 0;
  }

  // The program's wording of a JSON type or range mismatch.
  function describe(value, kind) {
    const shown = typeof value === "string" ? `string ${JSON.stringify(value)}`
      : typeof value === "boolean" ? `boolean \`${value}\``
      : typeof value === "number" && Number.isInteger(value) ? `integer \`${value}\``
      : typeof value === "number" ? `floating point \`${value}\``
      : value === null ? "null" : typeof value === "object" && Array.isArray(value) ? "sequence" : "map";
    const want = kind === "u64" ? "u64" : "a string";
    const range = kind === "u64" && typeof value === "number" && Number.isInteger(value);
    return `${range ? "invalid value" : "invalid type"}: ${shown}, expected ${want}`;
  }

  function checkArgs(name, args) {
    for (const [key, kind] of ARGS[name] || []) {
      if (!(key in args)) {
        return `invalid args \`${key}\` for command \`${name}\`: command ${name} missing required key ${key}`;
      }
      if (!kindOk(args[key], kind)) return `invalid args \`${key}\` for command \`${name}\`: ${describe(args[key], kind)}`;
    }
    return null;
  }

  const info = cfg.info || { device_id: "studio-mac", public_key: "3fa9c2d17e0b5a44", local_ip: "192.168.1.40", version: "0.2.0" };

  function transferId() {
    const n = state.nextTransfer++;
    return n.toString(16).padStart(32, "0");
  }

  const reject = (text) => Promise.reject(text);

  // The program's own behaviour for each command, over the configured world.
  const program = {
    get_info: () => ({ ...info }),
    get_peers: () => (cfg.peers || []).map((p) => p.slice()),
    host_pairing: () => (state.hostCodes.length > 1 ? state.hostCodes.shift() : state.hostCodes[0]),
    cancel_pairing: () => null,
    join_pairing: ({ deviceId, pin }) => {
      const nearby = cfg.nearby || {};
      if (!(deviceId in nearby)) return reject(`device '${deviceId}' not found on the network`);
      if (nearby[deviceId] !== pin) return reject("wrong code, or the device didn't respond");
      state.connected.add(deviceId);
      fake.node({ type: "paired", device_id: deviceId, code: "731904", status: "newly_trusted" });
      return null;
    },
    add_peer_manual: ({ host, pin }) => {
      if (host.trim() === "") return reject("enter the other device's IP address");
      const hosts = cfg.hosts || {};
      const entry = hosts[host];
      if (!entry) return reject(`can't reach ${host}:47653: Connection refused (os error 111)`);
      if (entry.pin !== pin) return reject("wrong code, or the device didn't respond");
      state.connected.add(entry.id);
      fake.node({ type: "paired", device_id: entry.id, code: "118230", status: "newly_trusted" });
      return entry.id;
    },
    connect_peer: ({ deviceId }) => ((cfg.connectResults || {})[deviceId] ?? true),
    disconnect_peer: ({ deviceId }) => {
      state.connected.delete(deviceId);
      return true;
    },
    clear_trust: () => true,
    update_preflight: () => (cfg.preflightError ? reject(cfg.preflightError) : null),
    clip_history: () => state.history.map((h) => ({ ...h })),
    clip_history_copy: ({ id }) => state.history.some((h) => h.id === id),
    clip_history_clear: () => {
      state.history = [];
      return null;
    },
    clip_history_paste: ({ id }) => {
      const found = state.history.some((h) => h.id === id);
      if (!found) return { copied: false, pasted: false, needs_permission: false };
      const needs = Boolean(cfg.needsPermission);
      return { copied: true, pasted: !needs, needs_permission: needs };
    },
    hide_main: () => null,
    // One file answers with its id; a folder (cfg.folders: path -> the names of its
    // files) or a list of paths with every file's id and name.
    send_file: (args) => {
      const several = "paths" in args;
      if (several && !(Array.isArray(args.paths) && args.paths.every((p) => typeof p === "string"))) {
        return reject("invalid args `paths` for command `send_file`: invalid type, expected a sequence of strings");
      }
      if (!several && typeof args.path !== "string") {
        return reject("invalid args `path` for command `send_file`: command send_file missing required key path");
      }
      if (!state.connected.has(args.deviceId)) return reject("device is not connected");
      const paths = several ? args.paths : [args.path];
      for (const path of paths) {
        if ((cfg.missingFiles || []).includes(path)) return reject(`can't read ${path}: No such file or directory (os error 2)`);
      }
      const folders = cfg.folders || {};
      if (!several && !(args.path in folders)) return transferId();
      const names = paths.flatMap((path) => folders[path] || [path.slice(path.lastIndexOf("/") + 1)]);
      if (names.length === 0) return reject("no files to send");
      return names.map((name) => ({ transferId: transferId(), name }));
    },
    accept_file: () => true,
    decline_file: () => true,
    cancel_transfer: () => true,
    set_receive_mode: ({ deviceId, mode }) => {
      if (mode !== "auto" && mode !== "prompt") return false;
      state.modes[deviceId] = mode;
      return true;
    },
    get_receive_mode: ({ deviceId }) => state.modes[deviceId] || "auto",
    reveal_file: ({ path }) =>
      (cfg.existingFiles || []).includes(path) ? null : reject("No such file or directory (os error 2)"),
    take_pending_send: () => {
      const p = state.pendingSend;
      state.pendingSend = null;
      return p;
    },
  };

  function invoke(name, args = {}) {
    fake.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (held.has(name) && held.get(name) === null) {
      return new Promise((resolve, rejectFn) => held.set(name, { resolve, reject: rejectFn }));
    }
    if (!COMMANDS.includes(name)) return reject(`Command ${name} not found`);
    const bad = checkArgs(name, args || {});
    if (bad) return reject(bad);
    if (cfg.fail && name in cfg.fail) return reject(cfg.fail[name]);
    const body = fake.handlers[name] || program[name];
    try {
      // Results travel as JSON, as they do from the program.
      return Promise.resolve(body(args)).then((v) => (v === undefined ? null : JSON.parse(JSON.stringify(v))));
    } catch (e) {
      return reject(typeof e === "string" ? e : String(e));
    }
  }

  function listen(event, handler) {
    fake.calls.push({ name: "listen", args: { event } });
    if ((cfg.failListen || []).includes(event)) return reject(`event.listen not allowed: ${event}`);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => listeners.get(event).delete(handler));
  }

  const bridge = {
    invoke,
    listen,
    platform: Object.freeze(cfg.platform || { hasPasteBack: true, historyShortcut: "Super+Shift+V" }),
  };

  if (!cfg.noDialog) {
    bridge.dialog = Object.freeze({
      open(opts) {
        fake.calls.push({ name: "dialog.open", args: opts });
        if (fake.handlers["dialog.open"]) return Promise.resolve(fake.handlers["dialog.open"](opts));
        if (cfg.dialogError) return reject(cfg.dialogError);
        return Promise.resolve(cfg.dialogPath === undefined ? null : cfg.dialogPath);
      },
    });
  }

  if (!cfg.noUpdater) {
    bridge.updater = Object.freeze({
      check() {
        fake.calls.push({ name: "updater.check", args: {} });
        if (held.has("updater.check") && held.get("updater.check") === null) {
          return new Promise((resolve, rejectFn) => held.set("updater.check", { resolve, reject: rejectFn }))
            .then((u) => (u ? makeUpdate(u) : null));
        }
        if (cfg.checkError) return reject(cfg.checkError);
        return Promise.resolve(cfg.update ? makeUpdate(cfg.update) : null);
      },
    });
  }

  function makeUpdate(u) {
    return {
      version: u.version,
      body: u.body,
      downloadAndInstall(onEvent) {
        fake.calls.push({ name: "update.downloadAndInstall", args: { version: u.version } });
        if (cfg.installError) return reject(cfg.installError);
        if (typeof onEvent === "function") {
          onEvent({ event: "Started", data: { contentLength: 100 } });
          onEvent({ event: "Progress", data: { chunkLength: 100 } });
          onEvent({ event: "Finished", data: {} });
        }
        return Promise.resolve();
      },
    };
  }

  bridge.process = Object.freeze({
    relaunch() {
      fake.calls.push({ name: "process.relaunch", args: {} });
      return Promise.resolve();
    },
  });

  if (!cfg.noBridge) {
    Object.defineProperty(window, "morrowfeld", { value: Object.freeze(bridge), writable: false, configurable: false });
  }
  window.__fake = fake;
}
