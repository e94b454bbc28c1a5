// Small helpers for finding and filling the page's elements. Every text from the server
// goes into the page through textContent, never as markup.

export const $ = (sel, root) => (root || document).querySelector(sel);

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function setText(sel, text) {
  const node = typeof sel === 'string' ? $(sel) : sel;
  if (node && node.textContent !== text) node.textContent = text;
}

export function setResult(sel, text, kind) {
  const node = $(sel);
  node.textContent = text;
  node.classList.toggle('ok', kind === 'ok');
  node.classList.toggle('error', kind === 'error');
  node.classList.toggle('warn', kind === 'warn');
}

export function cssVar(name) {
  return getComputedStyle(document.body).getPropertyValue(name).trim();
}
