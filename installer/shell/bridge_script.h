#pragma once
// The user script the shell injects at document start into the main frame
// of the embedded page. It installs window.__ORBANA__:
//   invoke(cmd, args) -> Promise of the reply (rejects with the error text)
//   listen(event, cb) -> Promise of an async unlisten function
//   platform          -> { os, defaultInstallDir, sep }
// Calls go to the "orbana" script message handler as JSON text carrying a
// per-start token that only this script knows; replies and events come back
// in one ordered stream through window.__ORBANA_IPC__. A left press on an
// element inside [data-drag-region] starts a window drag, a double-click
// there toggles maximise, and window.close() closes the window "main".

#include <string_view>

namespace orbana::installer::shell {

// Placeholders: @TOKEN@, @PLATFORM@ (a JSON object).
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__ORBANA__) return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.orbana;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const ipc = Object.freeze({
    resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    event(name, payload) {
      for (const [id, l] of listeners) {
        if (l.event !== name) continue;
        try { l.cb({ event: name, id, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "__ORBANA_IPC__", { value: ipc });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      handler.postMessage(JSON.stringify({ token, id, cmd: String(cmd), args: args === undefined ? {} : args }));
    });
  }

  async function listen(event, cb) {
    const id = await invoke("plugin:event|listen", { event });
    listeners.set(id, { event, cb });
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  Object.defineProperty(window, "__ORBANA__", {
    value: Object.freeze({ invoke, listen, platform: Object.freeze(@PLATFORM@) }),
  });

  window.close = () => { invoke("window_close", {}).catch(() => {}); };

  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const target = e.target instanceof Element ? e.target.closest("[data-drag-region]") : null;
    if (!target) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd, {}).catch(() => {});
  }, true);
})();)JS";

}  // namespace orbana::installer::shell
