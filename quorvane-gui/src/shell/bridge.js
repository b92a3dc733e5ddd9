(() => {
  "use strict";
  // The page's only door to the back end. Replies come back as JSON text {"ok":v} or
  // {"err":"text"} so that a rejected call carries the back end's text and nothing else.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorvane;
  const listeners = new Map();

  function invoke(command, args) {
    if (!channel) return Promise.reject("the back end is not reachable from this page");
    let message;
    try {
      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("invalid arguments for command \"" + command + "\"");
    }
    return channel.postMessage(message).then(
      (text) => {
        const reply = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
        return reply.ok;
      },
      (error) => {
        throw error && error.message !== undefined ? error.message : String(error);
      });
  }

  function listen(event, callback) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    const list = listeners.get(name);
    list.push(callback);
    return () => {
      const i = list.indexOf(callback);
      if (i >= 0) list.splice(i, 1);
    };
  }

  // Called by the shell with every event queued since its last call, oldest first. One
  // listener's exception must not keep the others, or the later events, from running.
  function deliver(batch) {
    for (const [name, payload] of batch) {
      for (const callback of (listeners.get(name) || []).slice()) {
        try {
          callback({ payload });
        } catch (e) {
          console.error("listener of \"" + name + "\" failed:", e);
        }
      }
    }
  }

  Object.defineProperty(window, "__QUORVANE__", {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
