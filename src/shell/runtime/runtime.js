// The page side of the native bridge, injected into the window's page at document start. The
// shell appends the call "(<bindings>)", where bindings maps each bound object to its method
// names, in binding order.
//
//   tiltara.bound.<Object>.<Method>(...args) -> Promise
//     Arguments travel as JSON (undefined becomes null). The promise resolves with the method's
//     JSON result. It is rejected with the error text itself, a plain string (not an Error), so
//     `'prefix' + err` and `String(err)` both give the native text unchanged.
//   tiltara.events.on(name, callback, times = -1) -> cancel()
//     callback(...data) runs for every emit of name, at most `times` times (-1: without limit).
//   tiltara.events.off(name, ...moreNames)  removes every listener of those names.
//   tiltara.events.emit(name, ...data)      calls the page's listeners of name.
//     Native events arrive on the same bus, in the order native code emitted them.
//   tiltara.window.minimise(), .toggleMaximise(), .quit()
//
// An element with the attribute data-tiltara-drag moves the window when pressed (double press:
// maximise or restore); descendants with data-tiltara-nodrag, and buttons, inputs and links, do
// not. Presses within 5 px of the window's edges resize it.
(function (bindings) {
  'use strict';
  if (window.tiltara) return;

  const channel = window.webkit.messageHandlers.tiltara;
  const post = (msg) => channel.postMessage(JSON.stringify(msg));

  // Calls waiting for their answer, by id.
  const pending = new Map();
  let nextId = 1;
  function call(object, method, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ t: 'call', id, o: object, m: method, a: args });
      } catch (e) {
        pending.delete(id);
        reject(String((e && e.message) || e));
      }
    });
  }

  const bound = {};
  for (const [object, methods] of Object.entries(bindings)) {
    const face = {};
    for (const method of methods) face[method] = (...args) => call(object, method, args);
    bound[object] = Object.freeze(face);
  }

  // The event bus: name -> listeners in registration order.
  const listeners = new Map();
  function drop(name, entry) {
    entry.gone = true;
    const list = listeners.get(name);
    if (!list) return;
    const i = list.indexOf(entry);
    if (i >= 0) list.splice(i, 1);
    if (list.length === 0) listeners.delete(name);
  }
  function on(name, callback, times = -1) {
    const entry = { callback, left: times, gone: false };
    if (times === 0) return () => {};
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(entry);
    return () => drop(name, entry);
  }
  function off(name, ...moreNames) {
    for (const n of [name, ...moreNames]) {
      for (const entry of listeners.get(n) || []) entry.gone = true;
      listeners.delete(n);
    }
  }
  function dispatch(name, data) {
    // A listener added while dispatching waits for the next emit; one removed is skipped.
    for (const entry of (listeners.get(name) || []).slice()) {
      if (entry.gone) continue;
      if (entry.left > 0 && --entry.left === 0) drop(name, entry);
      try {
        entry.callback(...data);
      } catch (e) {
        console.error(e);
      }
    }
  }
  const events = Object.freeze({
    on,
    off,
    emit: (name, ...data) => dispatch(name, data),
  });

  const windowActions = Object.freeze({
    minimise: () => post({ t: 'win', a: 'minimise' }),
    toggleMaximise: () => post({ t: 'win', a: 'toggleMaximise' }),
    quit: () => post({ t: 'win', a: 'quit' }),
  });

  // Entry points for the native side; not part of the page's API.
  const native = {
    settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    event(name, data) {
      dispatch(name, Array.isArray(data) ? data : [data]);
    },
    state(s) {
      edges.hidden = !!s.maximised;
    },
  };

  const api = { bound: Object.freeze(bound), events, window: windowActions };
  Object.defineProperty(api, '_native', { value: Object.freeze(native) });
  Object.defineProperty(window, 'tiltara', { value: Object.freeze(api), enumerable: false });

  // Window moves from the page's drag region.
  const NO_DRAG =
    '[data-tiltara-nodrag],button,input,textarea,select,option,a,label,[contenteditable]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    // The native side resizes from presses on the edges; the page does not see them.
    if (e.target.hasAttribute('data-tiltara-edge')) {
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    const region = e.target.closest('[data-tiltara-drag]');
    if (!region) return;
    const exempt = e.target.closest(NO_DRAG);
    if (exempt && region.contains(exempt)) return;
    e.preventDefault();
    if (e.detail === 2) windowActions.toggleMaximise();
    else post({ t: 'win', a: 'drag' });
  }, true);

  // Strips along the edges, above the page, that show the resize cursors; hidden while
  // maximised. The sizes match the native side's edge detection.
  const edges = document.createElement('div');
  const B = '5px', C = '10px';
  const strips = {
    n: [`top:0;left:${C};right:${C};height:${B}`, 'ns-resize'],
    s: [`bottom:0;left:${C};right:${C};height:${B}`, 'ns-resize'],
    w: [`left:0;top:${C};bottom:${C};width:${B}`, 'ew-resize'],
    e: [`right:0;top:${C};bottom:${C};width:${B}`, 'ew-resize'],
    nw: [`top:0;left:0;width:${C};height:${B}`, 'nwse-resize'],
    se: [`bottom:0;right:0;width:${C};height:${B}`, 'nwse-resize'],
    ne: [`top:0;right:0;width:${C};height:${B}`, 'nesw-resize'],
    sw: [`bottom:0;left:0;width:${C};height:${B}`, 'nesw-resize'],
  };
  for (const [edge, [place, cursor]] of Object.entries(strips)) {
    const strip = document.createElement('div');
    strip.setAttribute('data-tiltara-edge', edge);
    strip.style.cssText = `position:fixed;${place};cursor:${cursor};z-index:2147483647;`;
    edges.appendChild(strip);
  }
  const attach = () => document.documentElement.appendChild(edges);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', attach, { once: true });
  } else {
    attach();
  }
})
