// Light or dark: a preference of this browser, kept in its local storage. Changing it
// never touches the bot (no save, no rebuild of the running executor). Until the trader
// picks one here, the settings file's dark_mode is the default.
import { $ } from './dom.js';
import { charts } from './charts.js';

const KEY = 'orvik.theme';

function stored() {
  try {
    const v = localStorage.getItem(KEY);
    return v === 'dark' || v === 'light' ? v : null;
  } catch {
    return null;  // storage refused (private mode, blocked cookies): the default holds
  }
}

function apply(dark) {
  document.body.classList.toggle('light', !dark);
  const btn = $('#btn-theme');
  if (btn) {
    btn.textContent = dark ? 'Light mode' : 'Dark mode';
    btn.setAttribute('aria-pressed', String(!dark));
  }
  charts.restyle();
}

let fallbackDark = true;

// The settings' dark_mode, used while this browser has no preference of its own.
export function themeDefault(dark) {
  fallbackDark = dark !== false;
  if (!stored()) apply(fallbackDark);
}

export function initTheme() {
  const pref = stored();
  apply(pref ? pref === 'dark' : fallbackDark);
  $('#btn-theme').addEventListener('click', () => {
    const dark = document.body.classList.contains('light');
    try {
      localStorage.setItem(KEY, dark ? 'dark' : 'light');
    } catch {
      // Not kept past this page; it still switches.
    }
    apply(dark);
  });
}
