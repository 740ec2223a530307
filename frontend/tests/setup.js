import { afterEach } from 'vitest'

// A browser prints an element as "[object HTMLDivElement]"; happy-dom prints its whole outer
// HTML. The widget kit's popup positioning prints every node it measures (to tell a window from
// an element), so a page's popups spent most of a page test serialising the page: print them
// as a browser does.
Element.prototype.toString = Node.prototype.toString
ShadowRoot.prototype.toString = Node.prototype.toString

afterEach(() => {
  localStorage.clear()
})
