// The open positions table.
import { runAction } from './actions.js';
import { $, el, setText } from './dom.js';
import { isNum, fmtNum, fmtPrice, fmtSigned, fmtTime, signClass } from './format.js';

// What an open position shows while the bot is idle or stopped: nothing closes it on a
// reverse signal or a daily halt until Start (after a restart, too).
export const UNMANAGED_MARK = 'Not managed — press Start';
const UNMANAGED_TITLE = 'The bot is not running: it will not close this position on a reverse signal or a ' +
  'daily halt. Press Start to hand it to the bot, or close it yourself.';

// The stop loss and take profit editor of a row: two price inputs (empty or 0: none)
// filled from the position's levels when it opens, so a refresh never overwrites what is
// being typed. The levels go to the bot as "modify"; its refusal (a level on the wrong
// side of the price) shows in the action line, and the editor stays open to correct it.
function levelEditor(ticket, tr) {
  const input = (name, label) => el('input', {
    type: 'number', step: 'any', min: '0', class: `level-input level-${name}`, 'aria-label': `${label} of #${ticket}`,
    placeholder: label,
  });
  const sl = input('sl', 'SL');
  const tp = input('tp', 'TP');
  const save = el('button', { type: 'button', class: 'small good save-levels', text: 'Save' });
  const cancel = el('button', { type: 'button', class: 'small cancel-levels', text: 'Cancel' });
  const box = el('span', { class: 'level-editor hidden' }, sl, tp, save, cancel);
  const level = (v) => (v.value.trim() === '' ? 0 : Number(v.value));
  save.addEventListener('click', async () => {
    const body = { action: 'modify', ticket: Number(ticket), sl: level(sl), tp: level(tp) };
    if (await runAction(save, body, `Levels of #${ticket}`)) box.classList.add('hidden');
    tr.classList.toggle('editing', !box.classList.contains('hidden'));
  });
  cancel.addEventListener('click', () => {
    box.classList.add('hidden');
    tr.classList.remove('editing');
  });
  return box;
}

function openEditor(tr, p) {
  const box = tr.querySelector('.level-editor');
  const fill = (cls, v) => { tr.querySelector(cls).value = isNum(v) && v > 0 ? String(v) : ''; };
  fill('.level-sl', p.sl);
  fill('.level-tp', p.tp);
  box.classList.remove('hidden');
  tr.classList.add('editing');
  tr.querySelector('.level-sl').focus();
}

// Rows are kept per ticket and updated in place, so a close button is never swapped
// out under the trader's finger by the next refresh.
export function renderPositions(positions, live) {
  const tbody = $('#positions-table tbody');
  setText('#positions-count', positions.length ? `(${positions.length})` : '');
  const empty = tbody.querySelector('.empty-row');
  if (!positions.length) {
    for (const tr of [...tbody.querySelectorAll('tr[data-ticket]')]) tr.remove();
    if (!empty) tbody.append(el('tr', { class: 'empty-row' }, el('td', { colspan: 9, text: 'No open positions' })));
    return;
  }
  if (empty) empty.remove();
  const seen = new Set();
  positions.forEach((p, idx) => {
    const ticket = String(p.ticket);
    seen.add(ticket);
    let tr = tbody.querySelector(`tr[data-ticket="${CSS.escape(ticket)}"]`);
    if (!tr) {
      const btn = el('button', { type: 'button', class: 'small bad close-position', dataset: { ticket }, text: 'Close' });
      btn.addEventListener('click', () => runAction(btn, { action: 'close_position', ticket: Number(p.ticket) }, `Close #${ticket}`));
      const edit = el('button', { type: 'button', class: 'small edit-levels', dataset: { ticket }, text: 'SL/TP',
        title: 'Change the stop loss and take profit' });
      tr = el('tr', { dataset: { ticket } },
        el('td', { class: 'left mono', text: '#' + ticket }),
        el('td', { class: 'left' }), el('td', { class: 'mono' }), el('td', { class: 'mono' }),
        el('td', { class: 'mono' }), el('td', { class: 'mono' }), el('td', { class: 'mono' }),
        el('td', { class: 'left mono' }),
        el('td', { class: 'position-actions' }, btn, edit,
          el('span', { class: 'badge warn unmanaged-mark hidden', title: UNMANAGED_TITLE, text: UNMANAGED_MARK })));
      tr.lastChild.append(levelEditor(ticket, tr));
      edit.addEventListener('click', () => openEditor(tr, tr._position || p));
    }
    tr._position = p;
    if (tbody.children[idx] !== tr) tbody.insertBefore(tr, tbody.children[idx] || null);
    const cells = tr.children;
    // Closing a live position or changing its levels takes a second, deliberate click; a
    // paper one's happens at once.
    const closeBtn = cells[8].firstChild;
    const saveBtn = cells[8].querySelector('.save-levels');
    for (const [b, text] of [[closeBtn, 'Confirm close'], [saveBtn, 'Confirm levels']]) {
      if (live) b.dataset.confirm = text;
      else if (b.dataset.armed !== '1') delete b.dataset.confirm;
    }
    setText(cells[1], p.type || '—');
    cells[1].className = 'left ' + (p.type === 'BUY' ? 'up' : p.type === 'SELL' ? 'down' : '');
    setText(cells[2], fmtNum(p.volume, 2));
    setText(cells[3], fmtPrice(p.price_open));
    setText(cells[4], isNum(p.sl) && p.sl !== 0 ? fmtPrice(p.sl) : '—');
    setText(cells[5], isNum(p.tp) && p.tp !== 0 ? fmtPrice(p.tp) : '—');
    setText(cells[6], fmtSigned(p.profit));
    cells[6].className = 'mono ' + signClass(p.profit);
    setText(cells[7], fmtTime(p.time));
    // Only an explicit false marks a row: an answer without the member says nothing.
    const unmanaged = p.managed === false;
    tr.classList.toggle('unmanaged', unmanaged);
    cells[8].querySelector('.unmanaged-mark').classList.toggle('hidden', !unmanaged);
  });
  for (const tr of [...tbody.querySelectorAll('tr[data-ticket]')]) {
    if (!seen.has(tr.dataset.ticket)) tr.remove();
  }
}
