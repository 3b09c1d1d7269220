// Reports what the page sees of the bridge back to the test through the test
// program's "test_report" command.
(async () => {
  const mf = window.morrowfeld;
  const log = (t) => { document.getElementById("log").textContent += t + "\n"; };
  const report = (what, data) => { log(what + " " + JSON.stringify(data)); return mf.invoke("test_report", { what, data }); };
  const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, type: typeof e, text: e }));
  await report("bridge", {
    type: typeof mf, frozen: Object.isFrozen(mf), keys: Object.keys(mf).sort(),
    hasPasteBack: mf.platform.hasPasteBack, shortcut: mf.platform.historyShortcut,
  });
  const info = await mf.invoke("get_info");
  document.getElementById("info").textContent = info.device_id + " v" + info.version;
  await report("get_info", info);
  await report("unknown", await settle(mf.invoke("no_such_command")));
  await report("refused", await settle(mf.invoke("shell:notification.show", { title: "x" })));
  await report("bad_args", await settle(mf.invoke("reveal_file", {})));
  await report("install_unchecked", await settle(mf.invoke("shell:updater.install", { version: 7 })));
  await report("args_not_object", await settle(mf.invoke("get_info", "x")));
  await mf.listen("node-event", async ({ payload }) => {
    if (payload && payload.type === "test_paste") {
      await report("direct_paste", await settle(mf.invoke("clip_history_paste", { id: payload.id })));
    }
    if (payload && payload.type === "test_reveal") {
      await report("reveal", await settle(mf.invoke("reveal_file", { path: payload.path })));
    }
    if (payload && payload.type === "test_dialog") {
      await report("dialog", await settle(mf.dialog.open({ title: "Pick a file to send", multiple: false, directory: false })));
    }
  });
  await mf.listen("node-event", async ({ payload }) => {
    if (!payload || payload.type !== "test_update") return;
    const u = await settle(mf.updater.check());
    await report("update_check", u.ok ? (u.v && { version: u.v.version, body: u.v.body }) : u);
    if (!u.ok || !u.v) return;
    const seen = [];
    const done = await settle(u.v.downloadAndInstall((e) => seen.push(e.event)));
    await report("update_installed", { done, seen: [...new Set(seen)] });
    if (done.ok && payload.relaunch) await report("relaunch", await settle(mf.process.relaunch()));
  });
  for (const ev of ["node-event", "send-file-request", "drag-enter", "drag-leave", "drag-drop"]) {
    await mf.listen(ev, ({ payload }) => report("event", { event: ev, payload }));
  }
  await mf.listen("open-history", async ({ payload }) => {
    await report("event", { event: "open-history", payload });
    await report("paste", await mf.invoke("clip_history_paste", { id: 1 }));
  });
  // A page button that opens the picker, holding the focus as a page's Send does.
  const pick = document.getElementById("pick");
  pick.addEventListener("click", async () => {
    await report("dialog_open", null);
    await report("dialog", await settle(mf.dialog.open({ title: "Pick a file to send", multiple: false, directory: false })));
  });
  pick.focus();
  document.addEventListener("dragover", (e) => e.preventDefault());
  document.addEventListener("drop", (e) => e.preventDefault());
  const dark = window.matchMedia("(prefers-color-scheme: dark)");
  await report("theme", { dark: dark.matches });
  dark.addEventListener("change", (e) => report("theme", { dark: e.matches }));
  await report("pending", await mf.invoke("take_pending_send"));
  await report("ready", location.href);
})();
