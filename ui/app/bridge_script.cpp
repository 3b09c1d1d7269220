/*
 * Builds the JavaScript installed before the page's script, which defines window.morrowfeld on top
 * of the web view's morrowfeld message handler. Calls go out through postMessage as a name plus an
 * arguments object, and rejections carry the error text rather than an Error. Events come in
 * through window.__morrowfeldEmit, which delivers them to listeners or holds them until the first
 * listener of that name arrives. The result is a fixed template whose one HAS_PASTE_BACK
 * placeholder becomes a boolean literal.
 */
#include "bridge_script.hpp"

namespace ui::app {

std::string bridge_script(bool has_paste_back) {
    // At most 512 events are held, the oldest dropped first; while a name is replaying, new events
    // of that name are held too, so they reach listeners after the older ones. Every listen
    // resolves to a function that removes that listener, and downloadAndInstall removes its
    // progress listener whether the install resolves or rejects. Both window properties are set
    // with defineProperty's defaults, so they cannot be reassigned.
    std::string s = R"JS((function () {
  "use strict";
  const channel = window.webkit.messageHandlers.morrowfeld;
  // The web view rejects with an Error; the page expects the error text itself.
  const post = (name, args) =>
    channel.postMessage({ name: String(name), args: args === undefined || args === null ? {} : args })
      .catch((e) => Promise.reject(e instanceof Error ? e.message : String(e)));
  const handlers = new Map();
  const addHandler = (event, handler) => {
    let set = handlers.get(event);
    if (!set) { set = new Set(); handlers.set(event, set); }
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const deliver = (event, payload) => {
    for (const entry of Array.from(handlers.get(event) || [])) {
      try { entry.handler({ payload }); } catch (e) { console.error(e); }
    }
  };
  // Events of a name nobody has listened to yet (the engine starts before the page's
  // script) wait for the first listener, so start-up reports reach the page. The
  // shell's own "__" events belong to one call each and are never held.
  const HELD_MAX = 512;
  const held = [];
  const replaying = new Set();
  Object.defineProperty(window, "__morrowfeldEmit", {
    value: (event, payload) => {
      if (event.startsWith("__") || (handlers.has(event) && !replaying.has(event))) {
        deliver(event, payload);
        return;
      }
      if (held.length === HELD_MAX) held.shift();
      held.push({ event, payload });
    },
  });
  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const name = String(event);
    const first = !handlers.has(name);
    const remove = addHandler(name, handler);
    if (first && held.some((h) => h.event === name)) {
      // After the page's current task, so the listeners it registers together all see
      // the held events; newer ones of that name queue behind them until then.
      replaying.add(name);
      setTimeout(() => {
        replaying.delete(name);
        const mine = held.filter((h) => h.event === name);
        held.splice(0, held.length, ...held.filter((h) => h.event !== name));
        for (const h of mine) deliver(name, h.payload);
      }, 0);
    }
    return Promise.resolve(remove);
  };
  const update = (u) => u === null ? null : Object.freeze({
    version: u.version,
    body: u.body,
    downloadAndInstall: (onEvent) => {
      const remove = addHandler("__updater-progress", ({ payload }) => {
        if (typeof onEvent === "function") onEvent(payload);
      });
      return post("shell:updater.install", { version: u.version }).then(
        (v) => { remove(); return v; }, (e) => { remove(); return Promise.reject(e); });
    },
  });
  const api = {
    invoke: (name, args = {}) => post(name, args),
    listen,
    dialog: Object.freeze({ open: (options = {}) => post("shell:dialog.open", options) }),
    updater: Object.freeze({ check: () => post("shell:updater.check", {}).then(update) }),
    process: Object.freeze({ relaunch: () => post("shell:process.relaunch", {}) }),
    platform: Object.freeze({ hasPasteBack: HAS_PASTE_BACK, historyShortcut: "Super+Shift+V" }),
  };
  Object.defineProperty(window, "morrowfeld", { value: Object.freeze(api), enumerable: true });
})();
)JS";
    const std::string token = "HAS_PASTE_BACK";
    // The template holds the placeholder once, so this single replacement yields e.g.
    // "hasPasteBack: true".
    s.replace(s.find(token), token.size(), has_paste_back ? "true" : "false");
    return s;
}

}  // namespace ui::app
