// The page side of the desktop shell: window.__KESTO_DESKTOP__, injected before the page's own
// scripts. Requests go to the shell as JSON text over the "kesto" message handler; the shell
// answers {"ok": value}, {"error": {code, message[, detail]}} or {"refusal": "text"}. A command
// error rejects with the error record, a refusal of the shell with its plain text.
(() => {
  'use strict';
  if (window.__KESTO_DESKTOP__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.kesto) {
    return;
  }
  const handler = window.webkit.messageHandlers.kesto;
  const listeners = new Map();

  async function request(kind, name, args) {
    const text = await handler.postMessage(JSON.stringify({kind, name, args: args ?? {}}));
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'ok')) {
      return reply.ok;
    }
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) {
      throw reply.error;
    }
    throw reply.refusal;
  }

  function emit(name, payload) {
    const callbacks = listeners.get(name);
    if (!callbacks) {
      return;
    }
    for (const callback of [...callbacks]) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  const shell = (name, args) => request('shell', name, args);
  const api = {
    // Runs one of the back end's commands; resolves with its answer.
    invoke: (command, args) => request('command', command, args),
    // Calls `callback(payload)` for each event `name`; returns the function that stops it.
    listen(name, callback) {
      if (!listeners.has(name)) {
        listeners.set(name, new Set());
      }
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
    window: {
      minimize: () => shell('window_minimize'),
      toggleMaximize: () => shell('window_toggle_maximize'),
      // Goes through the application's close rules (hide into the tray, confirm, or close).
      close: () => shell('window_close'),
      // To be called from a mousedown on the title bar, while the button is held.
      startMove: () => shell('window_start_move'),
      // edge: north, south, east, west, north-east, north-west, south-east, south-west.
      startResize: (edge) => shell('window_start_resize', {edge}),
      isMaximized: () => shell('window_is_maximized'),
    },
    dialog: {
      // Resolves with the chosen folder, or null when the user cancels.
      pickFolder: ({title, defaultPath} = {}) => shell('pick_folder', {title, defaultPath}),
      // filters: [{name: 'Texte', extensions: ['txt']}]. Writes `contents` as UTF-8 to the
      // chosen file; resolves with its path, or null when the user cancels.
      saveTextFile: ({title, defaultName, filters, contents} = {}) =>
        shell('save_text_file', {title, defaultName, filters, contents}),
    },
    // Shows a file or folder in the system's file manager.
    revealPath: (path) => shell('reveal_path', {path}),
    // Opens an http(s) or mailto address with the system.
    openExternal: (url) => shell('open_external', {url}),
  };
  Object.defineProperty(window, '__KESTO_DESKTOP__', {value: Object.freeze(api)});
  Object.defineProperty(window, '__KESTO_DESKTOP_EMIT__', {value: emit});
})();
