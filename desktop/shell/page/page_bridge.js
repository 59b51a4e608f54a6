// The bridge between the page and the program, run in a script world of its
// own in the top frame of the program's page only. The page cannot reach
// the message handler, which exists in this world alone; the bridge passes
// on each request with the frame's address, which the page cannot forge
// here, and hands the answer back as a reply event.
document.addEventListener('kelm:request', async (event) => {
  if (typeof event.detail !== 'string') return;
  let id;
  try {
    id = JSON.parse(event.detail).id;
  } catch {
    return;
  }
  let reply;
  try {
    const answer = await window.webkit.messageHandlers.kelm.postMessage({
      href: window.location.href,
      request: event.detail,
    });
    reply = { id, value: JSON.parse(answer) };
  } catch (error) {
    reply = { id, error: String((error && error.message) || error) };
  }
  document.dispatchEvent(new CustomEvent('kelm:reply', { detail: JSON.stringify(reply) }));
});
