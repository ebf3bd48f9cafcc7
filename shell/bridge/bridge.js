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

  // `body` is the arguments already serialised.
  function postMessage(id, command, body) {
    const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tolvane;
    const message = '{"id":' + id + ',"cmd":' + JSON.stringify(command) + ',"args":' + body +
      ',"key":' + JSON.stringify(config.key) + '}';
    if (handler) handler.postMessage(message);
    else if (window.__TOLVANE_POST__) window.__TOLVANE_POST__(message);
  }

  async function postHttp(id, command, body) {
    let response;
    try {
      response = await fetch(config.bridge + '/' + encodeURIComponent(command), {
        method: 'POST',
        body,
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
      postMessage(id, command, body);
      return;
    }
    const marker = response.headers.get('Tolvane-Response');
    // A call the shell dropped has no marker and gets no reply.
    if (marker !== 'ok' && marker !== 'error') return;
    let text;
    try {
      text = await response.text();
    } catch (readError) {
      // The command has run; only its answer was lost on the way.
      settle(id, false, String(readError && readError.message));
      return;
    }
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
      const name = String(command);
      let body;
      try {
        body = JSON.stringify(args);
      } catch (serialiseError) {
        reject('invalid args for command `' + name + '`: ' + String(serialiseError && serialiseError.message));
        return;
      }
      // JSON.stringify gives nothing for undefined or a function.
      if (body === undefined) body = 'null';
      const id = nextId++;
      pending.set(id, { resolve, reject });
      if (httpFailed) postMessage(id, name, body);
      else postHttp(id, name, body);
    });
  }

  Object.defineProperty(window, '__TOLVANE__', {
    value: Object.freeze({ invoke, __reply: settle }),
    writable: false,
    configurable: false,
  });
})
