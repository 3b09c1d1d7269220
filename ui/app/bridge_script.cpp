#include "bridge_script.hpp"

namespace ui::app {

std::string bridge_script(bool has_paste_back) {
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
  Object.defineProperty(window, "__morrowfeldEmit", {
    value: (event, payload) => {
      const set = handlers.get(event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry.handler({ payload }); } catch (e) { console.error(e); }
      }
    },
  });
  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    return Promise.resolve(addHandler(String(event), handler));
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
    s.replace(s.find(token), token.size(), has_paste_back ? "true" : "false");
    return s;
}

}  // namespace ui::app
