/*
 * Holds the JavaScript that gives the page promise-based commands and event listeners. A call
 * leaves as an object with the token, the command name and the arguments as JSON text, and its
 * answer comes back as JSON text holding ok and either v or e. Events enter through
 * window.__TAVRIX_EVENT__, which parses the payload and hands it to the listeners of that name.
 */
#pragma once
// The page side of the command bridge, installed at document start in the
// main frame of the app origin only. `@TOKEN@` is replaced by the per-window
// secret that every call must carry; it lives only in this closure.

namespace tavrix::webview::detail {

// The script installs nothing if it has run already or the native handler is absent. dispatch
// walks a copy of the listener set, so a handler may unlisten during an event, and it rethrows a
// handler's error from a timer so that the remaining handlers still run. The JS delimiter of the
// raw string lets the script contain a parenthesis followed by a quote.
inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__TAVRIX__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.tavrix;
  if (!port) return;
  var token = '@TOKEN@';
  var DROPPED = 'the command was dropped without an answer';
  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('the command name must be a string');
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('the arguments are not JSON: ' + String(e && e.message || e));
    }
    if (text === undefined) return Promise.reject('the arguments are not JSON');
    return port.postMessage({ t: token, c: cmd, a: text }).then(function (answer) {
      if (typeof answer !== 'string') throw DROPPED;
      var m = JSON.parse(answer);
      if (m.ok) return m.v;
      throw m.e;
    }, function (e) {
      throw String(e && e.message || e || DROPPED);
    });
  }
  var listeners = new Map();
  function listen(name, handler) {
    if (typeof name !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen takes an event name and a function');
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    return Promise.resolve(function () { unlisten(name, handler); });
  }
  function unlisten(name, handler) {
    var set = listeners.get(name);
    if (set) { set.delete(handler); if (set.size === 0) listeners.delete(name); }
    return Promise.resolve(null);
  }
  function dispatch(name, text) {
    var set = listeners.get(name);
    if (!set) return;
    var payload;
    try { payload = JSON.parse(text); } catch (e) { return; }
    Array.from(set).forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function fixed(obj, key, value) {
    Object.defineProperty(obj, key, { value: value, writable: false, configurable: false, enumerable: false });
  }
  fixed(window, '__TAVRIX_EVENT__', dispatch);
  fixed(window, '__TAVRIX__', Object.freeze({
    invoke: invoke,
    event: Object.freeze({ listen: listen, unlisten: unlisten })
  }));
})();)JS";

}  // namespace tavrix::webview::detail
