// The command bridge's page side, injected at document start into every page the shell shows.
// The shell appends the call with this web view's settings: ({ key, webview, bridge }).
(function (config) {
  'use strict';
  if (window.__TOLVANE__) return;

  const pending = new Map();
  let nextId = 1;
  // Once the http road has failed, every later call takes the message road.
  let httpFailed = false;

  function settle(id, ok, payload) {
    const slot = pending.get(id);
    if (!slot) return;
    pending.delete(id);
    (ok ? slot.resolve : slot.reject)(payload);
  }

  function postMessage(id, command, args) {
    const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tolvane;
    const message = JSON.stringify({ id, cmd: command, args, key: config.key });
    if (handler) handler.postMessage(message);
    else if (window.__TOLVANE_POST__) window.__TOLVANE_POST__(message);
  }

  async function postHttp(id, command, args) {
    let response;
    try {
      response = await fetch(config.bridge + '/' + encodeURIComponent(command), {
        method: 'POST',
        body: JSON.stringify(args),
        headers: {
          'Content-Type': 'application/json',
          'Tolvane-Invoke-Key': config.key,
          'Tolvane-Webview': config.webview,
          'Tolvane-Callback': String(id),
          'Tolvane-Error': String(id),
        },
      });
    } catch (transportError) {
      httpFailed = true;
      postMessage(id, command, args);
      return;
    }
    const marker = response.headers.get('Tolvane-Response');
    // A call the shell dropped has no marker and gets no reply.
    if (marker !== 'ok' && marker !== 'error') return;
    const text = await response.text();
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (parseError) {
      payload = text;
    }
    settle(id, marker === 'ok', payload);
  }

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      if (httpFailed) postMessage(id, command, args);
      else postHttp(id, command, args);
    });
  }

  Object.defineProperty(window, '__TOLVANE__', {
    value: Object.freeze({ invoke, __reply: settle }),
    writable: false,
    configurable: false,
  });
})
