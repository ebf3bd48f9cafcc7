'use strict';

const storageKey = 'tolvane.connection.v1';

const LABEL_SIGN_IN_WITH_MOBILE = 'ورود با شمارهٔ موبایل';
const LABEL_CONNECT_TO_OFFICE = 'اتصال به دفتر';
const MSG_OFFICE_ADDRESS = 'نشانی HTTPS دفتر را بدون مسیر، نام کاربری یا رمز وارد کنید.';
const MSG_OPENING_OFFICE = 'در حال باز کردن دفتر…';
const MSG_CLOSE_TO_CHANGE_SERVER = 'برای تغییر سرور، پنجرهٔ دفتر را ببندید.';
const MSG_SIGNIN_NOT_OPENED = 'پنجرهٔ ورود باز نشد. دوباره تلاش کنید.';

const form = document.getElementById('connect');
const fieldset = form.querySelector('fieldset');
const selector = form.elements.namedItem('kind');
const custom = document.getElementById('self-hosted');
const address = document.getElementById('origin');
const remember = document.getElementById('remember');
const submit = form.querySelector('button[type="submit"]');
const message = document.getElementById('status');

// Storage may be unavailable or hold anything; then nothing counts as remembered.
let saved = {};
try {
  saved = JSON.parse(localStorage.getItem(storageKey)) || {};
} catch {
  saved = {};
}

const previous = typeof saved.organization === 'string' ? saved.organization : '';
address.value = previous;
selector.value = saved.kind === 'organization' ? 'organization' : 'hosted';

function showStatus(text = '', error = false) {
  message.classList.toggle('error', error);
  message.textContent = text;
}

function draw() {
  custom.hidden = selector.value !== 'organization';
  submit.querySelector('span').textContent =
    custom.hidden ? LABEL_SIGN_IN_WITH_MOBILE : LABEL_CONNECT_TO_OFFICE;
  address.removeAttribute('aria-invalid');
  showStatus();
}

function setBusy(busy) {
  submit.disabled = busy;
  fieldset.disabled = busy;
  address.disabled = busy;
  remember.disabled = busy;
}

// Lenient about what people type (bare host, scheme case, blanks); the shell
// receives only the origin that the URL parser produced.
function parseOrigin(text) {
  const trimmed = text.trim();
  const candidate = /^https?:/i.test(trimmed) ? trimmed : 'https://' + trimmed;
  if (!/^https:\/\/[^\s\\/?#@]+\/?$/i.test(candidate)) {
    return null;
  }
  let url;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  return url.hostname !== '' && url.port !== '0' ? url.origin : null;
}

function remembered(kind, reply) {
  if (kind === 'hosted') {
    return saved.organization;
  }
  return remember.checked ? reply : '';
}

async function connect(event) {
  event.preventDefault();
  if (submit.disabled) {
    return;
  }

  const kind = selector.value;
  const origin = kind === 'hosted' ? '' : parseOrigin(address.value);
  if (origin === null) {
    showStatus(MSG_OFFICE_ADDRESS, true);
    address.setAttribute('aria-invalid', 'true');
    address.focus();
    return;
  }

  setBusy(true);
  showStatus(MSG_OPENING_OFFICE);

  let reply;
  try {
    reply = await window.__TOLVANE__.invoke('connect_server', { kind, origin });
  } catch (error) {
    showStatus(typeof error === 'string' ? error : MSG_SIGNIN_NOT_OPENED, true);
    setBusy(false);
    return;
  }

  if (kind === 'organization') {
    address.value = reply;
  }
  const organization = remembered(kind, reply);
  saved = { kind };
  if (typeof organization === 'string' && organization !== '') {
    saved.organization = organization;
  }
  try {
    localStorage.setItem(storageKey, JSON.stringify(saved));
  } catch {
    // Not writable: the choice lasts only while the page is open.
  }
  showStatus(MSG_CLOSE_TO_CHANGE_SERVER);
  setBusy(false);
}

fieldset.addEventListener('change', draw);
address.addEventListener('input', () => {
  address.removeAttribute('aria-invalid');
  showStatus();
});
form.addEventListener('submit', connect);
window.addEventListener('tolvane-disconnected', () => {
  setBusy(false);
  showStatus();
});

draw();
