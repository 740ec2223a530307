// A small page that proves the native bridge: a title bar that moves the window, its buttons,
// and one bound call.
const { bound, events, window: win } = window.tiltara;

const app = document.getElementById('app');
app.innerHTML = `
  <div class="bar" data-tiltara-drag>
    <span class="name">Tiltara</span>
    <button id="minimise" title="minimise">&#x2013;</button>
    <button id="maximise" title="maximise">&#x25a1;</button>
    <button id="close" class="close" title="close">&#x2715;</button>
  </div>
  <main>
    <p id="greeting">…</p>
    <p id="events"></p>
  </main>`;
document.getElementById('minimise').onclick = () => win.minimise();
document.getElementById('maximise').onclick = () => win.toggleMaximise();
document.getElementById('close').onclick = () => win.quit();

bound.App.Greet('Tiltara').then(
  (text) => { document.getElementById('greeting').textContent = text; },
  (err) => { document.getElementById('greeting').textContent = `Error: ${err}`; },
);
events.on('DataTransmission', (hex) => {
  document.getElementById('events').textContent = `DataTransmission ${hex}`;
});
