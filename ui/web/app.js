// The whole behaviour of the main window. The page reaches the program only through
// window.morrowfeld (installed by the desktop program before this script runs): named
// commands through invoke, program events through listen, and the dialog, updater and
// process services. Nothing survives a reload; every run rebuilds from commands and events.
//
// Text that comes from other devices (ids, file names, clip previews, error texts) only
// ever enters the document as DOM text (textContent, text nodes, attributes set through
// setAttribute), never as markup.
"use strict";

(() => {
  const bridge = window.morrowfeld;
  const platform = (bridge && bridge.platform) || {};

  const IS_MAC = /mac/i.test(navigator.platform || "") || /mac/i.test(navigator.userAgent || "");
  // The keyboard picker and paste-back follow what the program can do, not the platform's name.
  const HAS_PASTE_BACK = typeof platform.hasPasteBack === "boolean" ? platform.hasPasteBack : IS_MAC;
  const HISTORY_SHORTCUT = platform.historyShortcut || (IS_MAC ? "⌘⇧V" : "Ctrl+Shift+V");

  const STATUS_ORDER = { entering: 0, connecting: 1, available: 2, known: 3, conflict: 4, offline: 5, paused: 6 };
  const CONNECTING_FALLBACK_MS = 12000;
  const CONNECTING_QUIET_MS = 60000;
  const PAIR_CODE_SECONDS = 60;
  const LOG_LIMIT = 200;
  const TOAST_MS = 2000;
  const SENT_LINGER_MS = 6000;
  const CANCELED_LINGER_MS = 5000;
  // Failed transfers stay until dismissed; past this many the oldest failed row goes.
  const FAILED_ROWS_KEPT = 20;
  // Speed is sampled from file_progress events at most this often and smoothed as an
  // exponential moving average: a sample counts for 1 - e^(-elapsed / SPEED_TAU_MS)
  // against the speed so far, so the shown speed and time left follow a change
  // within a few seconds without jumping at every chunk.
  const SPEED_SAMPLE_MS = 250;
  const SPEED_TAU_MS = 2000;
  // Offered names are cut to this many characters where they are shown.
  const NAME_SHOWN_MAX = 120;
  const COPIED_MARK_MS = 1100;
  const FIRST_UPDATE_CHECK_MS = 4000;
  const UPDATE_INTERVAL_MS = 21600000;

  // ---- state ----
  const peers = new Map();            // device id -> { status }
  let started = false;
  const connectingTimers = new Map(); // device id -> timer handle
  const connectingQuiet = new Map();  // device id -> epoch ms until which `connecting` is ignored
  // Devices whose session dropped by itself and that the engine is dialling again:
  // device id -> { since: epoch ms last heard from, unreachable: true once long gone }.
  const reconnecting = new Map();
  const recvModes = new Map();        // device id -> "auto" | "prompt"
  const transfers = new Map();        // transfer id -> record
  let pendingOffers = [];
  let sendPickerPaths = null;
  let filePickerOpen = false;
  let pairTimer = null;
  let historyItems = [];
  let selIndex = -1;
  let pasteMode = false;
  let updateChecking = false;
  let historyLoadSeq = 0;
  let toastTimer = null;

  // ---- small helpers ----
  const $ = (id) => document.getElementById(id);
  const show = (el, on = true) => el.classList.toggle("hidden", !on);

  function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null) continue;
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) node.append(child);
    return node;
  }

  // Rejections from the bridge are strings; anything else is turned into its message.
  function errText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function invoke(name, args = {}) {
    return bridge.invoke(name, args);
  }

  function fileName(path) {
    const s = String(path || "");
    const cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    const name = s.slice(cut + 1);
    return name === "" ? "file" : name;
  }

  function fmtBytes(n) {
    if (n < 1024) return `${n} B`;
    const units = ["KB", "MB", "GB"];
    let value = n / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
  }

  // Ids are host names, but a stranger's hello can carry one of any length: past this
  // many characters only the start is shown, then an ellipsis. Rows, commands and
  // timers keep the whole id.
  const ID_SHOWN_MAX = 64;
  function shown(id) {
    const text = String(id);
    if (text.length <= ID_SHOWN_MAX) return text;
    const chars = Array.from(text);
    return chars.length <= ID_SHOWN_MAX ? text : chars.slice(0, ID_SHOWN_MAX - 1).join("") + "…";
  }

  const plural = (n, word) => `${n} ${word}${n > 1 ? "s" : ""}`;

  // A name from another device, cut where it would swamp the line it is shown in.
  function shortName(name) {
    const chars = Array.from(String(name));
    return chars.length <= NAME_SHOWN_MAX ? String(name) : chars.slice(0, NAME_SHOWN_MAX - 1).join("") + "…";
  }

  // What a device built with older limits means by its reasons, in plain words.
  const REASON_HINTS = {
    "file exceeds receiver size limit": "that device takes files up to 2 GiB",
  };
  function plainReason(reason) {
    const text = String(reason || "");
    const hint = REASON_HINTS[text];
    return hint ? `${text} (${hint})` : text;
  }

  // ---- activity log and toast ----
  function log(text, cls) {
    const box = $("log");
    box.append(el("div", { class: cls ? `row ${cls}` : "row", text }));
    while (box.childElementCount > LOG_LIMIT) box.firstElementChild.remove();
    box.scrollTop = box.scrollHeight;
  }

  // `tone` is "good" (something worked), "warn" (nothing went wrong, but nothing
  // happened) or "bad" (a failure): the toast takes its colours.
  function toast(text, tone = "good") {
    const t = $("toast");
    t.textContent = text;
    t.classList.remove("good", "warn", "bad");
    t.classList.add("show", tone);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => t.classList.remove("show"), TOAST_MS);
  }

  // ---- start-up ----
  function initFault(name, e) {
    console.error("init phase '" + name + "' failed:", e);
    const message = name + ": " + (e && e.message ? e.message : e);
    const note = $("init-error-note");
    if (note.textContent === "") {
      note.textContent = "Syncing keeps running underneath, but this window is missing features — " + message;
    } else {
      note.textContent += " · " + message;
    }
    show($("init-error"));
  }

  async function phase(name, body) {
    try {
      await body();
    } catch (e) {
      initFault(name, e);
    }
  }

  async function init() {
    await phase("events", async () => {
      if (!bridge || typeof bridge.listen !== "function") throw new Error("the program's bridge is missing");
      await bridge.listen("node-event", (e) => handle(e && e.payload));
      await bridge.listen("open-history", () => onOpenHistory());
      await bridge.listen("drag-enter", () => document.body.classList.add("dragging"));
      await bridge.listen("drag-leave", () => document.body.classList.remove("dragging"));
      await bridge.listen("drag-drop", (e) => onDrop(e && e.payload));
      await bridge.listen("send-file-request", (e) => openSendPicker(e && e.payload));
    });

    await phase("device info", async () => {
      const info = await invoke("get_info");
      $("device-id").textContent = shown(info.device_id);
      $("public-key").textContent = info.public_key;
      if (info.version) $("app-version").textContent = "v" + info.version;
      if (info.local_ip) {
        $("local-ip").textContent = info.local_ip;
        show($("ip-line"));
        $("pair-ip").textContent = info.local_ip;
      }
      // Which clipboard layer the program syncs (Wayland data control or X11).
      if (info.clipboard) {
        $("clipboard-layer").textContent = info.clipboard;
        show($("clipboard-chip"));
      }
    });

    await phase("peers", async () => {
      let list;
      try {
        list = await invoke("get_peers");
      } catch {
        return; // the events bring the devices later
      }
      started = true;
      refreshPill();
      for (const [id, status] of list || []) {
        if (!peers.has(id)) peers.set(id, { status });
      }
      renderPeers();
    });

    await phase("pending send", async () => {
      let path = null;
      try {
        path = await invoke("take_pending_send");
      } catch {
        return;
      }
      if (path) openSendPicker(path);
    });

    await phase("history", async () => {
      $("history-hotkey").textContent = HISTORY_SHORTCUT;
      if (!IS_MAC) setLinuxPasteHint();
      $("history-lead-action").textContent = HAS_PASTE_BACK
        ? "Click, use ↑/↓ + Enter, or press 1–9 to paste."
        : "Click any item to copy it again.";
      await reloadHistory();
    });

    await phase("updates", async () => {
      setTimeout(checkForUpdates, FIRST_UPDATE_CHECK_MS);
      setInterval(checkForUpdates, UPDATE_INTERVAL_MS);
    });
  }

  // ---- engine events ----
  function handle(ev) {
    if (!ev || typeof ev !== "object") return;
    switch (ev.type) {
      case "listening":
        started = true;
        $("port").textContent = String(ev.port);
        show($("port-chip"));
        renderPeers();
        log(`listening — syncing as '${shown(ev.device_id)}'`, "good");
        break;
      case "discovered":
        if (!peers.has(ev.device_id)) setStatus(ev.device_id, "available");
        log(`· found '${shown(ev.device_id)}' nearby`);
        break;
      case "connecting": {
        const id = ev.device_id;
        // A device being dialled again after a drop keeps its reconnecting line
        // instead of flickering through "connecting…" at every attempt.
        if (reconnecting.has(id)) break;
        const cur = peers.get(id);
        const quietUntil = connectingQuiet.get(id) || 0;
        if ((!cur || cur.status === "available" || cur.status === "offline") && Date.now() >= quietUntil) {
          setStatus(id, "connecting");
          armConnectingFallback(id);
        }
        break;
      }
      case "paired": {
        const id = ev.device_id;
        // Pairing reports the device, and so does the session that follows it at once:
        // a device already shown as connected gets no second line.
        const already = peers.has(id) && peers.get(id).status === "known";
        const wasReconnecting = reconnecting.delete(id);
        clearTimeout(connectingTimers.get(id));
        connectingTimers.delete(id);
        connectingQuiet.delete(id);
        setStatus(id, "known");
        stopCountdown();
        show($("pair-box"), false);
        if (ev.status === "updated") log(`reconnected to '${shown(id)}' — its security key was updated ✓`, "good");
        else if (wasReconnecting) log(`reconnected to '${shown(id)}' ✓`, "good");
        else if (!already) log(`connected to '${shown(id)}' (code ${ev.code})`, "good");
        break;
      }
      case "group_updated":
        log(`+ ${(ev.added || []).map(shown).join(", ")} joined the group`, "good");
        break;
      case "pair_failed":
        log(`pairing failed: ${ev.reason}`, "bad");
        break;
      case "trust_conflict": {
        const cur = peers.get(ev.device_id);
        if (cur && cur.status === "entering") break; // the user is typing a code for it
        setStatus(ev.device_id, "conflict");
        log(`refused '${shown(ev.device_id)}': key mismatch (re-pair needed)`, "bad");
        break;
      }
      case "disconnected": {
        const cur = peers.get(ev.device_id);
        if (cur && cur.status === "known") setStatus(ev.device_id, "offline");
        log(`disconnected from '${shown(ev.device_id)}'`);
        break;
      }
      case "reconnecting": {
        // A short drop that heals by itself: said plainly, not as an error.
        const id = ev.device_id;
        reconnecting.set(id, { since: ev.since, unreachable: false });
        const cur = peers.get(id);
        if (cur && (cur.status === "known" || cur.status === "connecting")) setStatus(id, "offline");
        else renderPeers();
        log(`connection to '${shown(id)}' dropped — reconnecting…`);
        break;
      }
      case "unreachable": {
        const id = ev.device_id;
        reconnecting.set(id, { since: ev.since, unreachable: true });
        renderPeers();
        log(`'${shown(id)}' unreachable since ${clockTime(ev.since)} — still trying`, "bad");
        break;
      }
      case "clip_broadcast": {
        const receivers = [...peers].filter(([, p]) => p.status === "known").map(([id]) => id);
        receivers.forEach(flashPeer);
        // A device that cannot take the clip is named in an error of its own.
        log(`→ sent ${ev.kind}`, "io");
        if (receivers.length > 0) toast(`→ sent ${ev.kind} to ${plural(receivers.length, "device")}`);
        break;
      }
      case "clip_applied":
        flashPeer(ev.from);
        log(`← received ${ev.kind} from '${shown(ev.from)}'`, "io");
        toast(`← got ${ev.kind} from ${shown(ev.from)}`);
        break;
      case "history_updated":
        reloadHistory();
        break;
      case "file_offered": {
        // An offer made again under its id replaces the one waiting.
        const offer = { id: ev.transfer_id, from: ev.from, name: ev.name, size: ev.size };
        const at = pendingOffers.findIndex((o) => o.id === offer.id);
        if (at >= 0) pendingOffers[at] = offer;
        else pendingOffers.push(offer);
        renderOffer();
        log(`“${shortName(ev.name)}” from ${shown(ev.from)} is waiting — accept or decline`, "warn");
        break;
      }
      case "file_progress":
        updateTransfer(ev.transfer_id, {
          direction: ev.direction,
          transferred: ev.transferred,
          total: ev.total,
          state: ev.direction === "send" ? "sending" : "receiving",
          ...nextSpeed(transfers.get(ev.transfer_id), ev.transferred),
        });
        break;
      case "file_sent":
        updateTransfer(ev.transfer_id, { name: ev.name, peer: ev.to, direction: "send", state: "sent" });
        lingerThenRemove(ev.transfer_id, SENT_LINGER_MS);
        log(`sent “${ev.name}” to ${shown(ev.to)} ✓`, "good");
        toast(`↑ sent “${ev.name}” to ${shown(ev.to)}`);
        break;
      case "file_received":
        updateTransfer(ev.transfer_id, { name: ev.name, peer: ev.from, direction: "recv", state: "done", path: ev.path });
        log(`received “${ev.name}” from ${shown(ev.from)} → ${ev.path}`, "good");
        toast(`↓ received “${ev.name}”`);
        break;
      case "file_canceled":
        pendingOffers = pendingOffers.filter((o) => o.id !== ev.transfer_id);
        renderOffer();
        if (ev.failed === true) {
          showFailure(ev);
          break;
        }
        updateTransfer(ev.transfer_id, { state: "canceled", reason: ev.reason });
        lingerThenRemove(ev.transfer_id, CANCELED_LINGER_MS);
        log(`file transfer canceled: ${ev.reason}`, "warn");
        toast("file transfer canceled", "warn");
        break;
      case "error":
        log(`error: ${ev.message}`, "bad");
        break;
      default:
        break;
    }
  }

  // ---- device list, pill, re-pair banner ----
  // "14:05": when a device was last heard from, in the user's own clock.
  function clockTime(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  }

  function setStatus(id, status) {
    const cur = peers.get(id);
    if (cur) cur.status = status;
    else peers.set(id, { status });
    renderPeers();
  }

  function armConnectingFallback(id) {
    clearTimeout(connectingTimers.get(id));
    connectingTimers.set(id, setTimeout(() => {
      connectingTimers.delete(id);
      const cur = peers.get(id);
      if (cur && cur.status === "connecting") {
        connectingQuiet.set(id, Date.now() + CONNECTING_QUIET_MS);
        setStatus(id, "offline");
      }
    }, CONNECTING_FALLBACK_MS));
  }

  function refreshPill() {
    const pill = $("status-pill");
    const text = $("status-text");
    const statuses = [...peers.values()].map((p) => p.status);
    const known = statuses.filter((s) => s === "known").length;
    pill.classList.remove("warn", "busy");
    let live = false;
    if (!started) {
      text.textContent = "Starting…";
    } else if (statuses.includes("conflict")) {
      text.textContent = "Attention needed";
      pill.classList.add("warn");
    } else if (known > 0) {
      text.textContent = `Connected · ${plural(known, "device")}`;
      live = true;
    } else if (statuses.includes("connecting") || statuses.includes("entering")) {
      text.textContent = "Connecting…";
      pill.classList.add("busy");
    } else {
      text.textContent = "Searching your Wi-Fi…";
      pill.classList.add("busy");
    }
    for (const node of [pill, $("status-dot"), $("status-sun")]) node.classList.toggle("live", live);
  }

  function refreshSyncError() {
    const ids = [...peers].filter(([, p]) => p.status === "conflict").map(([id]) => id);
    if (ids.length === 0) {
      show($("sync-error-box"), false);
      return;
    }
    $("sync-error-note").textContent = ids.map((id) => `“${shown(id)}”`).join(", ") +
      " was reinstalled, so its security key changed. Tap “Show re-pair code”, then enter that code on " +
      (ids.length > 1 ? "those devices" : "that device") + " to reconnect.";
    show($("sync-error-box"));
  }

  function ghost(text, action, extra = {}) {
    return el("button", { class: "ghost small", "data-action": action, text, ...extra });
  }

  function peerRow(id, status) {
    const row = el("div", { class: `peer ${status}` });
    row.dataset.deviceId = id;
    const who = el("div", { class: "who" }, [el("span", { class: "name", text: shown(id), title: shown(id) })]);
    row.append(el("span", { class: "sun" }), who);
    const actions = el("div", { class: "actions" });
    switch (status) {
      case "entering":
        actions.append(
          el("input", {
            id: "pin-" + id, class: "pin", type: "text", maxlength: "6", inputmode: "numeric",
            placeholder: "code", autocomplete: "off", spellcheck: "false",
          }),
          el("button", { class: "small", "data-action": "pair-submit", text: "Pair" }),
          ghost("✕", "pair-cancel", { "aria-label": "Cancel" }),
        );
        break;
      case "available":
        actions.append(ghost("Pair", "pair"));
        break;
      case "known": {
        lookupReceiveMode(id);
        const mode = recvModes.get(id) === "prompt" ? "Ask" : "Auto";
        actions.append(
          ghost("Send", "send", { title: `Send a file to ${shown(id)}` }),
          // The tooltip names no mode: the web view keeps a shown tooltip until the
          // pointer moves, so one naming the mode would still say the old one right
          // after a switch. The label carries the mode.
          ghost(mode, "mode", {
            title: `Incoming files from ${shown(id)}: Auto saves them at once, Ask asks you first. Click to switch.`,
          }),
          ghost("✕", "disconnect", { title: "Disconnect", "aria-label": "Disconnect" }),
        );
        break;
      }
      case "connecting":
        who.append(el("span", { class: "badge" }, [el("span", { class: "spinner" }), "connecting…"]));
        break;
      case "offline": {
        const lost = reconnecting.get(id);
        let badge = "waiting for device · reconnects automatically";
        if (lost && lost.unreachable) badge = `unreachable since ${clockTime(lost.since)} · still trying`;
        else if (lost) badge = "reconnecting…";
        who.append(el("span", { class: lost && lost.unreachable ? "badge warning" : "badge", text: badge }));
        actions.append(ghost("Connect", "connect"));
        break;
      }
      case "paused":
        who.append(el("span", { class: "badge", text: "paused — not syncing" }));
        actions.append(el("button", { class: "small", "data-action": "connect", text: "Connect" }));
        break;
      case "conflict":
        who.append(el("span", { class: "badge warning", text: "⚠ key changed" }));
        actions.append(ghost("Re-pair", "repair"));
        break;
      default:
        who.append(el("span", { class: "badge", text: String(status) }));
        break;
    }
    if (actions.childElementCount > 0) row.append(actions);
    return row;
  }

  function renderPeers() {
    // A re-render must never close or empty a code the user is typing.
    const focused = document.activeElement;
    let kept = null;
    if (focused && focused.id && focused.id.startsWith("pin-")) {
      kept = { id: focused.id, value: focused.value, start: focused.selectionStart, end: focused.selectionEnd };
    }

    refreshSyncError();
    refreshPill();
    $("peer-count").textContent = peers.size > 0 ? String(peers.size) : "";
    show($("group-lead"), peers.size === 0);
    if (sendPickerPaths !== null) fillSendPicker();

    const list = $("peers");
    list.replaceChildren();
    if (peers.size === 0) {
      if (!started) {
        list.append(el("div", { class: "empty" }, [el("span", { class: "sun" }), el("div", { text: "Starting up…" })]));
      } else {
        list.append(el("div", { class: "empty" }, [
          el("span", { class: "sun live" }),
          el("div", { text: "Searching for devices on your Wi-Fi…" }),
          el("div", { class: "second", text: "On another device on the same Wi-Fi, tap “Add a device” — it’ll appear here." }),
        ]));
      }
      return;
    }

    const rank = (s) => (s in STATUS_ORDER ? STATUS_ORDER[s] : 9);
    const ordered = [...peers].sort((a, b) => rank(a[1].status) - rank(b[1].status)); // stable
    for (const [id, p] of ordered) list.append(peerRow(id, p.status));

    if (kept) {
      const field = document.getElementById(kept.id);
      if (field) {
        field.value = kept.value;
        field.focus();
        try {
          field.setSelectionRange(kept.start, kept.end);
        } catch {
          // the field kind may not support a selection
        }
      }
    }
  }

  function rowOf(id) {
    // Compared by stored value: ids are host names and may hold any character.
    return [...$("peers").children].find((r) => r.dataset.deviceId === id) || null;
  }

  function flashPeer(id) {
    const row = rowOf(id);
    if (!row) return;
    row.classList.remove("flash");
    void row.offsetWidth; // restarts a running flash
    row.classList.add("flash");
  }

  // ---- device row actions ----
  $("peers").addEventListener("click", (e) => {
    const button = e.target.closest("button[data-action]");
    if (!button) return;
    const row = button.closest(".peer");
    if (!row) return;
    const id = row.dataset.deviceId;
    switch (button.dataset.action) {
      case "connect": return onConnect(id, button);
      case "disconnect": return onDisconnect(id, button);
      case "pair": return startEntering(id);
      case "repair":
        log(`re-pairing '${shown(id)}' — enter the code shown on it`, "warn");
        return startEntering(id);
      case "pair-cancel": return setStatus(id, "available");
      case "pair-submit": return submitPin(id, button);
      case "send": return pickAndSend(id);
      case "mode": return toggleReceiveMode(id);
      default: return undefined;
    }
  });

  $("peers").addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || !e.target.matches("input.pin")) return;
    const row = e.target.closest(".peer");
    const button = row && row.querySelector('button[data-action="pair-submit"]');
    if (button && !button.disabled) button.click();
  });

  async function onConnect(id, button) {
    button.disabled = true;
    let result;
    try {
      result = await invoke("connect_peer", { deviceId: id });
    } catch (e) {
      button.disabled = false;
      log(`couldn't connect '${shown(id)}': ${errText(e)}`, "bad");
      return;
    }
    connectingQuiet.delete(id);
    if (result === true) {
      setStatus(id, "connecting");
      armConnectingFallback(id);
    } else {
      setStatus(id, "offline");
      toast(`no known address for ${shown(id)} yet`, "warn");
      log(`'${shown(id)}' un-paused, but no address is known — it will connect when discovered, or use “Add it by IP”`, "warn");
    }
  }

  async function onDisconnect(id, button) {
    button.disabled = true;
    try {
      await invoke("disconnect_peer", { deviceId: id });
    } catch (e) {
      button.disabled = false;
      log(`couldn't disconnect '${shown(id)}': ${errText(e)}`, "bad");
      return;
    }
    setStatus(id, "paused");
    toast(`⏸ paused syncing with ${shown(id)}`);
    log(`paused syncing with '${shown(id)}' — press Connect to resume`, "warn");
  }

  // ---- pairing: showing a code ----
  function stopCountdown() {
    clearInterval(pairTimer);
    pairTimer = null;
    const c = $("pair-countdown");
    c.textContent = "";
    c.classList.remove("low");
  }

  function startCountdown(seconds) {
    stopCountdown();
    let left = seconds;
    const tick = () => {
      const c = $("pair-countdown");
      if (left > 0) {
        c.textContent = `Expires in ${left}s.`;
        c.classList.toggle("low", left <= 10);
        left -= 1;
        return;
      }
      stopCountdown();
      show($("pair-hint"), false);
      show($("pair-expired"));
    };
    tick();
    pairTimer = setInterval(tick, 1000);
  }

  async function startHostPairing() {
    show($("manual-box"), false);
    let code;
    try {
      code = await invoke("host_pairing");
    } catch (e) {
      log("could not start pairing: " + errText(e), "bad");
      return;
    }
    $("pair-code").textContent = code;
    show($("pair-expired"), false);
    show($("pair-hint"));
    show($("pair-box"));
    startCountdown(PAIR_CODE_SECONDS);
    log(`showing code ${code} — enter it on the device you’re adding`, "warn");
  }

  $("host-btn").addEventListener("click", startHostPairing);
  $("sync-error-btn").addEventListener("click", startHostPairing);
  $("pair-cancel").addEventListener("click", () => {
    invoke("cancel_pairing").catch(() => {});
    stopCountdown();
    show($("pair-box"), false);
  });

  // ---- pairing: typing a code for a discovered device ----
  function startEntering(id) {
    setStatus(id, "entering");
    const field = document.getElementById("pin-" + id);
    if (field) field.focus();
  }

  async function submitPin(id, button) {
    const field = document.getElementById("pin-" + id);
    const pin = field ? field.value.trim() : "";
    if (pin.length < 4) {
      log("enter the code shown on " + shown(id), "warn");
      return;
    }
    button.disabled = true;
    try {
      await invoke("join_pairing", { deviceId: id, pin });
      log(`paired with ${shown(id)} ✓`, "good");
    } catch (e) {
      log(`pairing with ${shown(id)} failed: ${errText(e)}`, "bad");
      setStatus(id, "available");
    }
  }

  // ---- pairing: by IP address ----
  $("manual-btn").addEventListener("click", () => {
    show($("pair-box"), false);
    const box = $("manual-box");
    const opening = box.classList.contains("hidden");
    show(box, opening);
    if (opening) $("manual-ip").focus();
  });
  $("manual-cancel").addEventListener("click", () => show($("manual-box"), false));
  $("manual-pin").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      $("manual-add").click();
    }
  });

  $("manual-add").addEventListener("click", async () => {
    const ipField = $("manual-ip");
    const pinField = $("manual-pin");
    const addBtn = $("manual-add");
    if (addBtn.disabled) return;
    const host = ipField.value.trim();
    const pin = pinField.value.trim();
    if (host === "") {
      log("enter the other device's IP address", "warn");
      ipField.focus();
      return;
    }
    if (pin.length < 4) {
      log("enter the 6-digit code shown on the other device", "warn");
      pinField.focus();
      return;
    }
    addBtn.disabled = true;
    log(`connecting to ${host}…`, "io");
    try {
      const id = await invoke("add_peer_manual", { host, pin });
      log(`paired with ${shown(id)} ✓`, "good");
      show($("manual-box"), false);
      ipField.value = "";
      pinField.value = "";
    } catch (e) {
      log(`could not pair with ${host}: ${errText(e)}`, "bad");
    }
    addBtn.disabled = false;
  });

  // ---- receive modes ----
  function lookupReceiveMode(id) {
    if (recvModes.has(id)) return;
    recvModes.set(id, "auto"); // the row renders at once; the answer corrects it
    invoke("get_receive_mode", { deviceId: id }).then((mode) => {
      if (mode && mode !== recvModes.get(id)) {
        recvModes.set(id, mode);
        renderPeers();
      }
    }).catch(() => {});
  }

  async function toggleReceiveMode(id) {
    const next = (recvModes.get(id) || "auto") === "auto" ? "prompt" : "auto";
    try {
      await invoke("set_receive_mode", { deviceId: id, mode: next });
    } catch (e) {
      log(`couldn't change receive mode for '${shown(id)}': ${errText(e)}`, "bad");
      return;
    }
    recvModes.set(id, next);
    renderPeers();
    toast(next === "prompt" ? `will ask before receiving from ${shown(id)}` : `auto-saving files from ${shown(id)}`);
  }

  // ---- sending files ----
  // One file goes as `path`, whose answer is its transfer id; several paths, or a
  // folder, answer with every file they send: [{ transferId, name }].
  async function sendTo(id, paths) {
    const one = paths.length === 1;
    const what = one ? `“${fileName(paths[0])}”` : plural(paths.length, "item");
    let answer;
    try {
      answer = await invoke("send_file", one ? { deviceId: id, path: paths[0] } : { deviceId: id, paths });
    } catch (e) {
      log(`couldn't send ${what} to ${shown(id)}: ${errText(e)}`, "bad");
      toast(`send failed: ${errText(e)}`, "bad");
      return;
    }
    const started = Array.isArray(answer)
      ? answer.map((a) => ({ transferId: a.transferId, name: a.name }))
      : [{ transferId: answer, name: fileName(paths[0]) }];
    for (const { transferId, name } of started) {
      // Progress may already have arrived for this id; keep what it brought.
      const fields = transfers.has(transferId)
        ? { name, direction: "send", peer: id }
        : { name, direction: "send", peer: id, transferred: 0, total: 0, state: "sending" };
      updateTransfer(transferId, fields);
    }
    if (Array.isArray(answer)) log(`sending ${plural(started.length, "file")} to ${shown(id)}…`, "io");
    else log(`sending ${what} to ${shown(id)}…`, "io");
  }

  async function pickAndSend(id) {
    const dialog = bridge.dialog;
    if (!dialog || typeof dialog.open !== "function") {
      log("file picker isn't available in this build", "bad");
      return;
    }
    // One picker at a time: a key press or click that reaches the page while the
    // picker is up must not open a second one.
    if (filePickerOpen) return;
    filePickerOpen = true;
    let picked;
    try {
      picked = await dialog.open({ title: `Send files to ${shown(id)}`, multiple: true, directory: false });
    } catch (e) {
      log(`couldn't open the file picker: ${errText(e)}`, "bad");
      return;
    } finally {
      filePickerOpen = false;
    }
    const paths = (Array.isArray(picked) ? picked : [picked]).filter((p) => typeof p === "string" && p !== "");
    if (paths.length > 0) await sendTo(id, paths);
  }

  function knownIds() {
    return [...peers].filter(([, p]) => p.status === "known").map(([id]) => id);
  }

  function fillSendPicker() {
    const box = $("send-picker-devices");
    box.replaceChildren();
    const ids = knownIds();
    if (ids.length === 0) {
      box.append(el("p", { class: "empty-text", text: "No device is connected yet — it will appear here the moment one connects." }));
      return;
    }
    for (const id of ids) {
      const button = el("button", { class: "ghost" }, [el("span", { class: "sun" }), el("span", { class: "name", text: shown(id) })]);
      button.addEventListener("click", () => {
        const paths = sendPickerPaths;
        closeSendPicker();
        if (paths) sendTo(id, paths);
      });
      box.append(button);
    }
  }

  // `what` is one path, or several.
  function openSendPicker(what) {
    const paths = (Array.isArray(what) ? what : [what]).filter((p) => typeof p === "string" && p !== "");
    if (paths.length === 0) return;
    sendPickerPaths = paths;
    $("send-picker-file").textContent = paths.length === 1
      ? `Send “${fileName(paths[0])}” to which device?`
      : `Send ${plural(paths.length, "item")} to which device?`;
    fillSendPicker();
    show($("send-picker"));
  }

  function closeSendPicker() {
    sendPickerPaths = null;
    show($("send-picker"), false);
  }

  $("send-picker-cancel").addEventListener("click", closeSendPicker);
  $("send-picker").addEventListener("click", (e) => {
    if (e.target === e.currentTarget) closeSendPicker();
  });

  async function onDrop(payload) {
    document.body.classList.remove("dragging");
    const paths = ((payload && payload.paths) || []).filter((p) => typeof p === "string" && p !== "");
    if (paths.length === 0) return;
    const ids = knownIds();
    if (ids.length === 0) {
      toast("connect a device first", "warn");
      log("dropped a file, but no device is connected", "warn");
    } else if (ids.length === 1) {
      await sendTo(ids[0], paths);
    } else {
      openSendPicker(paths);
    }
  }

  // The program delivers dropped paths itself; the page only keeps the web view from
  // navigating to a dropped file.
  document.addEventListener("dragover", (e) => e.preventDefault());
  document.addEventListener("drop", (e) => e.preventDefault());

  // ---- transfers ----
  function updateTransfer(id, fields) {
    const cur = transfers.get(id) || { name: "", direction: "", peer: "", transferred: 0, total: 0, state: "", path: "", reason: "" };
    transfers.set(id, Object.assign(cur, fields));
    renderTransfers();
  }

  // A transfer that failed, on either side: its row (made here when this window never
  // saw the transfer) keeps the reason until it is dismissed.
  function showFailure(ev) {
    const cur = transfers.get(ev.transfer_id);
    const fields = { state: "failed", reason: plainReason(ev.reason) };
    if (typeof ev.name === "string" && ev.name !== "" && !(cur && cur.name)) fields.name = ev.name;
    if (ev.direction === "send" || ev.direction === "recv") fields.direction = ev.direction;
    updateTransfer(ev.transfer_id, fields);
    const failed = [...transfers].filter(([, t]) => t.state === "failed");
    for (const [id] of failed.slice(0, Math.max(0, failed.length - FAILED_ROWS_KEPT))) transfers.delete(id);
    renderTransfers();
    const t = transfers.get(ev.transfer_id);
    const name = shortName(t.name || "file");
    const what = t.direction === "send" ? "not sent" : "not received";
    log(`“${name}” ${what}: ${fields.reason}`, "bad");
    toast(`✕ “${name}” ${what}: ${fields.reason}`, "bad");
  }

  // The speed fields of a transfer record after a progress report of `transferred`
  // bytes: a new sample once SPEED_SAMPLE_MS have passed since the last one, folded
  // into the smoothed `speed` (bytes per second; null until the first sample).
  function nextSpeed(cur, transferred) {
    const now = Date.now();
    // The first report, or one that went back (the transfer started over): a new start.
    if (!cur || cur.speedAt === undefined || transferred < cur.speedBytes) {
      return { speedAt: now, speedBytes: transferred, speed: null };
    }
    const elapsed = now - cur.speedAt;
    if (elapsed < SPEED_SAMPLE_MS) return {};
    const sample = ((transferred - cur.speedBytes) * 1000) / elapsed;
    const weight = 1 - Math.exp(-elapsed / SPEED_TAU_MS);
    const speed = cur.speed === null || cur.speed === undefined ? sample : cur.speed + weight * (sample - cur.speed);
    return { speedAt: now, speedBytes: transferred, speed };
  }

  function fmtTimeLeft(seconds) {
    const s = Math.ceil(seconds);
    if (s < 60) return `${s} s left`;
    const two = (n) => String(n).padStart(2, "0");
    if (s < 3600) return `${Math.floor(s / 60)}:${two(s % 60)} left`;
    return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)} left`;
  }

  function speedText(t) {
    if (typeof t.speed !== "number" || !Number.isFinite(t.speed)) return "";
    let text = ` · ${fmtBytes(Math.round(t.speed))}/s`;
    const left = t.total - t.transferred;
    if (t.speed > 0 && left > 0) text += ` · ${fmtTimeLeft(left / t.speed)}`;
    return text;
  }

  function lingerThenRemove(id, ms) {
    setTimeout(() => {
      const t = transfers.get(id);
      if (t && (t.state === "sent" || t.state === "canceled")) {
        transfers.delete(id);
        renderTransfers();
      }
    }, ms);
  }

  function percentOf(t) {
    if (t.total > 0) return Math.min(100, Math.round((100 * t.transferred) / t.total));
    return t.state === "done" ? 100 : 0;
  }

  function statusText(t, p) {
    if (t.state === "done") return "saved";
    if (t.state === "sent") return "sent ✓";
    if (t.state === "canceled") return t.reason || "canceled";
    if (t.state === "failed") return t.reason || "failed";
    return `${p}%${speedText(t)}`;
  }

  function transferButton(id, t) {
    if (t.state === "done" && t.path) {
      const b = el("button", { class: "ghost small", text: "Reveal" });
      b.addEventListener("click", () => {
        invoke("reveal_file", { path: t.path }).catch((e) => log(`couldn't reveal the file: ${errText(e)}`, "bad"));
      });
      return b;
    }
    if (t.state === "sending" || t.state === "receiving") {
      const b = el("button", { class: "ghost small", text: "Cancel" });
      b.addEventListener("click", () => {
        invoke("cancel_transfer", { transferId: id }).catch(() => {});
      });
      return b;
    }
    const b = el("button", { class: "ghost small", text: "✕", "aria-label": "Dismiss", title: "Dismiss" });
    b.addEventListener("click", () => {
      transfers.delete(id);
      renderTransfers();
    });
    return b;
  }

  function renderTransfers() {
    const list = $("transfers");
    list.replaceChildren();
    show($("transfers-section"), transfers.size > 0);
    for (const [id, t] of [...transfers].reverse()) {
      const p = percentOf(t);
      const row = el("div", { class: `xfer ${t.state}` });
      row.dataset.transferId = id;
      const name = shortName(t.name || "file");
      row.append(
        el("div", { class: "top" }, [
          el("span", { class: "arrow", text: t.direction === "send" ? "↑" : "↓" }),
          el("span", { class: "name", text: name, title: name }),
          el("span", { class: "status", text: statusText(t, p) }),
          transferButton(id, t),
        ]),
        el("div", { class: "bar" }, [el("div", { class: "fill", style: `width: ${p}%` })]),
      );
      list.append(row);
    }
  }

  // ---- incoming offers ----
  function renderOffer() {
    const first = pendingOffers[0];
    show($("file-offer-box"), Boolean(first));
    if (!first) return;
    const more = pendingOffers.length - 1;
    $("file-offer-note").textContent = `${shown(first.from)} wants to send “${shortName(first.name)}” (${fmtBytes(first.size)}).` +
      (more > 0 ? ` ${more} more waiting.` : "");
  }

  $("file-offer-accept").addEventListener("click", async () => {
    const offer = pendingOffers.shift();
    renderOffer();
    if (!offer) return;
    try {
      await invoke("accept_file", { transferId: offer.id });
      log(`accepting “${offer.name}” from ${shown(offer.from)}…`, "io");
    } catch (e) {
      log(`couldn't accept “${offer.name}”: ${errText(e)}`, "bad");
    }
  });

  $("file-offer-decline").addEventListener("click", async () => {
    const offer = pendingOffers.shift();
    renderOffer();
    if (!offer) return;
    try {
      await invoke("decline_file", { transferId: offer.id });
      log(`declined “${offer.name}” from ${shown(offer.from)}`, "warn");
    } catch {
      // a failed decline leaves nothing to show
    }
  });

  // ---- clip history ----
  async function reloadHistory() {
    const seq = ++historyLoadSeq;
    let rows;
    try {
      rows = await invoke("clip_history");
    } catch {
      return; // a later history_updated reloads
    }
    if (seq !== historyLoadSeq) return; // a newer reload owns the list
    renderHistory(Array.isArray(rows) ? rows : []);
  }

  function previewOf(item) {
    if (item.kind === "image") {
      return `Image · ${Math.max(1, Math.round((item.bytes || 0) / 1024))} KB`;
    }
    const text = String(item.preview || "").replace(/\s+/g, " ").trim();
    return text === "" ? "(blank)" : text;
  }

  const historyHint = () => (HAS_PASTE_BACK ? "paste" : "copy");

  function renderHistory(rows) {
    historyItems = rows;
    $("history-count").textContent = rows.length > 0 ? String(rows.length) : "";
    const list = $("history");
    list.replaceChildren();
    if (rows.length === 0) {
      selIndex = -1;
      list.append(el("div", { class: "empty", text: "Nothing yet — things you copy here (and on paired devices) show up in this list." }));
      return;
    }
    rows.forEach((item, i) => {
      const isImage = item.kind === "image";
      const row = el("div", { class: isImage ? "hrow image" : "hrow" }, [
        el("span", { class: "num", text: i < 9 ? String(i + 1) : "" }),
        el("span", { class: "icon", text: isImage ? "🖼" : "¶" }),
        el("span", { class: "text", text: previewOf(item) }),
        el("span", { class: "hint", text: historyHint() }),
      ]);
      row.dataset.itemId = String(item.id);
      row.addEventListener("click", () => {
        if (HAS_PASTE_BACK) pasteItem(item.id);
        else copyItem(row, item.id);
      });
      list.append(row);
    });
    if (selIndex > rows.length - 1) selIndex = rows.length - 1;
    applySelection();
  }

  function applySelection() {
    const rows = $("history").querySelectorAll(".hrow");
    rows.forEach((r, i) => r.classList.toggle("sel", i === selIndex));
    if (selIndex >= 0 && rows[selIndex]) rows[selIndex].scrollIntoView({ block: "nearest" });
  }

  // What a paste that could not be typed needs off macOS: the X server's XTest
  // extension or the compositor's virtual keyboard, and the user's own Ctrl+V.
  function setLinuxPasteHint() {
    $("ax-hint").replaceChildren(
      "Copied — press ", el("b", { text: "Ctrl+V" }), " to paste. Pasting automatically needs the X server’s ",
      el("b", { text: "XTest extension" }), " or, on Wayland, the compositor’s ", el("b", { text: "virtual keyboard" }),
      ", which this desktop doesn’t offer.",
    );
  }

  async function pasteItem(id) {
    let result;
    try {
      result = await invoke("clip_history_paste", { id });
    } catch {
      return;
    }
    if (!result || !result.copied) return; // the item no longer exists
    if (result.needs_permission) show($("ax-hint"));
    else if (result.pasted) pasteMode = false;
  }

  async function copyItem(row, id) {
    let ok = false;
    try {
      ok = await invoke("clip_history_copy", { id });
    } catch {
      return;
    }
    if (ok !== true) return;
    const hint = row.querySelector(".hint");
    row.classList.add("copied");
    hint.textContent = "copied ✓";
    setTimeout(() => {
      row.classList.remove("copied");
      hint.textContent = "copy";
    }, COPIED_MARK_MS);
  }

  $("history-clear").addEventListener("click", async () => {
    try {
      await invoke("clip_history_clear");
    } catch {
      // the reload shows what is left
    }
    await reloadHistory();
  });

  async function onOpenHistory() {
    $("history-section").scrollIntoView({ behavior: "smooth", block: "start" });
    await reloadHistory();
    if (!HAS_PASTE_BACK) return;
    show($("ax-hint"), false);
    pasteMode = true;
    selIndex = historyItems.length > 0 ? 0 : -1;
    applySelection();
  }

  document.addEventListener("keydown", (e) => {
    if (sendPickerPaths !== null) {
      if (e.key === "Escape") {
        e.preventDefault();
        closeSendPicker();
      }
      return;
    }
    if (!pasteMode) return;
    const t = e.target;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA")) return;
    const n = historyItems.length;
    switch (e.key) {
      case "Escape":
        e.preventDefault();
        pasteMode = false;
        invoke("hide_main").catch(() => {});
        return;
      case "ArrowDown":
        e.preventDefault();
        if (n === 0) return;
        selIndex = selIndex < 0 ? 0 : Math.min(selIndex + 1, n - 1);
        applySelection();
        return;
      case "ArrowUp":
        e.preventDefault();
        if (n === 0) return;
        selIndex = Math.max(selIndex - 1, 0);
        applySelection();
        return;
      case "Enter":
        e.preventDefault();
        if (n === 0) return;
        pasteItem(historyItems[selIndex >= 0 ? selIndex : 0].id);
        return;
      default:
        if (/^[1-9]$/.test(e.key)) {
          const i = Number(e.key) - 1;
          if (i < n) {
            e.preventDefault();
            pasteItem(historyItems[i].id);
          }
        }
    }
  });

  window.addEventListener("blur", () => {
    pasteMode = false;
  });

  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") return;
    reloadHistory();
    checkForUpdates();
  });

  // ---- updates ----
  async function checkForUpdates() {
    const updater = bridge && bridge.updater;
    if (!updater || typeof updater.check !== "function" || updateChecking) return;
    updateChecking = true;
    try {
      let update;
      try {
        update = await updater.check();
      } catch {
        return; // offline, or no manifest yet
      }
      if (!update) return;
      $("update-title").textContent = `Update ${update.version} available`;
      $("update-note").textContent = String(update.body || "").slice(0, 120);
      show($("update-box"));
      log(`update ${update.version} available`, "good");
      const button = $("update-btn");
      button.disabled = false;
      button.onclick = () => installUpdate(update, button);
    } finally {
      updateChecking = false;
    }
  }

  async function installUpdate(update, button) {
    button.disabled = true; // one download at a time
    try {
      await invoke("update_preflight");
    } catch (e) {
      $("update-note").textContent = errText(e);
      log("can't update in place — " + errText(e), "bad");
      button.disabled = false;
      return;
    }
    log("downloading update…", "io");
    try {
      await update.downloadAndInstall(() => {});
      await bridge.process.relaunch();
    } catch (e) {
      log("update failed: " + errText(e), "bad");
      button.disabled = false;
    }
  }

  init().catch((e) => initFault("startup", e));
})();
