// The error banner at the top of the page.
import { $, setText } from './dom.js';

// One banner for every failure the page meets; each source keeps its own line so a
// recovered state poll clears only its own message.
const errors = new Map();

function renderErrors() {
  const banner = $('#error-banner');
  const lines = [...errors.values()];
  setText('#error-text', lines.join('\n'));
  banner.classList.toggle('hidden', lines.length === 0);
  banner.dataset.count = String(lines.length);
}
export function showError(source, message) {
  errors.set(source, message);
  renderErrors();
}
export function clearError(source) {
  if (errors.delete(source)) renderErrors();
}
export function clearErrors() {
  errors.clear();
  renderErrors();
}
