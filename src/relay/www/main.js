// The menu bar and dark mode of the relay's pages. Dark mode is on when it was chosen here
// ("darkMode" is "enabled"), or when the browser prefers dark and it was not turned off here.
(() => {
  const KEY = 'darkMode'
  const SUN = '\u2600'
  const MOON = '\u263E'

  const style = document.createElement('style')
  style.textContent = `
body { font-family: Arial, Helvetica, sans-serif; margin: 0; }
nav.menu { background: #ddd; display: flex; align-items: center; }
nav.menu a, nav.menu button { color: inherit; padding: 10px 14px; text-decoration: none;
  font-size: 16px; background: none; border: 0; cursor: pointer; }
nav.menu a:hover, nav.menu button:hover { background: rgba(0, 0, 0, 0.15); }
nav.menu .toggle { margin-left: auto; }
main { padding: 10px; }
table { background: #fff; border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 4px 8px; text-align: left; }
body.dark-mode { background: #121212; color: #e0e0e0; }
body.dark-mode nav.menu { background: #333; }
body.dark-mode table { background: #222; }
body.dark-mode th, body.dark-mode td { border-color: #444; }
body.dark-mode a { color: #8ab4f8; }
body.dark-mode input, body.dark-mode select, body.dark-mode textarea, body.dark-mode button {
  background: #222; color: #e0e0e0; border-color: #555; }
`
  document.head.appendChild(style)

  const nav = document.createElement('nav')
  nav.className = 'menu'
  for (const [text, href] of [['Streams', 'index.html'], ['Add', 'add.html'],
    ['Config', 'editor.html'], ['Log', 'log.html'], ['Net', 'network.html']]) {
    const a = document.createElement('a')
    a.href = href
    a.textContent = text
    nav.appendChild(a)
  }
  const toggle = document.createElement('button')
  toggle.className = 'toggle'
  toggle.type = 'button'
  nav.appendChild(toggle)
  document.body.prepend(nav)

  const prefersDark = window.matchMedia('(prefers-color-scheme: dark)')
  const stored = () => {
    try {
      return localStorage.getItem(KEY)
    } catch {
      return null
    }
  }
  const wanted = () => stored() === 'enabled' || (prefersDark.matches && stored() !== 'disabled')

  function show(dark) {
    document.body.classList.toggle('dark-mode', dark)
    toggle.textContent = dark ? SUN : MOON
    toggle.title = dark ? 'Enable light mode' : 'Enable dark mode'
    toggle.setAttribute('aria-label', toggle.title)
    document.dispatchEvent(new CustomEvent('darkmodechange', { detail: { dark } }))
  }

  toggle.addEventListener('click', () => {
    const dark = !document.body.classList.contains('dark-mode')
    try {
      localStorage.setItem(KEY, dark ? 'enabled' : 'disabled')
    } catch {
      // storage refused: the mode still changes for this page
    }
    show(dark)
  })
  prefersDark.addEventListener('change', () => show(wanted()))
  show(wanted())
})()
