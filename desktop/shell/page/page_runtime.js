// The page's side of the shell, run in the page's own script world before
// any of its scripts. The shell calls this function with the name of the
// bound object and the names of its methods.
//
// It talks only to the bridge, which runs in a script world of its own:
// requests and replies travel as DOM events whose details are JSON texts.
(objectName, methods) => {
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const request = (message) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(
        new CustomEvent('kelm:request', { detail: JSON.stringify({ id, ...message }) }),
      );
    });

  document.addEventListener('kelm:reply', (event) => {
    const reply = JSON.parse(event.detail);
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if ('error' in reply) call.reject(new Error(reply.error));
    else call.resolve(reply.value);
  });

  document.addEventListener('kelm:event', (event) => {
    const { name, data } = JSON.parse(event.detail);
    for (const callback of listeners.get(name) || []) callback(data);
  });

  const bound = {};
  for (const method of methods) {
    bound[method] = (...args) => request({ kind: 'call', method, args });
  }
  Object.defineProperty(window, objectName, { value: Object.freeze(bound) });
  Object.defineProperty(window, 'kelmShell', {
    value: Object.freeze({
      on(name, callback) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(callback);
      },
      openURL: (url) => request({ kind: 'openURL', url: String(url) }),
    }),
  });
}
