// The drives live, the images folder and its actions, all through the JSON
// API. The access token, when the server asks for one, is kept in this
// browser's local storage and sent in a header with every call.
'use strict';

const TOKEN_KEY = 'dorvane.token';
const state = { drives: [], images: [], imagesVersion: -1, maxUpload: 64 * 1024 * 1024 };
const cards = new Map();
let tokenWanted = null;

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children) e.append(c);
  return e;
}

function token() { return localStorage.getItem(TOKEN_KEY) || ''; }

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// Resolves once a token has been entered.
function askToken(why) {
  $('token-why').textContent = why;
  $('token-box').hidden = false;
  setLive(false);
  if (!tokenWanted) {
    let done;
    tokenWanted = new Promise((resolve) => { done = resolve; });
    tokenWanted.resolve = done;
  }
  return tokenWanted;
}

async function api(path, options = {}) {
  for (;;) {
    const headers = Object.assign({}, options.headers || {});
    const t = token();
    if (t) headers.Authorization = 'Bearer ' + t;
    const reply = await fetch('/api' + path, Object.assign({}, options, { headers, cache: 'no-store' }));
    if (reply.status === 401 || (reply.status === 403 && t)) {
      const text = await errorText(reply);
      if (reply.status === 401 || text === 'Wrong access token') {
        await askToken(reply.status === 401 ? 'This server asks for its access token.' : 'That token was refused. Try again.');
        continue;
      }
      throw new ApiError(reply.status, text);
    }
    if (!reply.ok) throw new ApiError(reply.status, await errorText(reply));
    return reply;
  }
}

async function errorText(reply) {
  try { return (await reply.json()).error || reply.statusText; } catch (e) { return reply.statusText; }
}

const postJson = (path, body) =>
  api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

let messageTimer = 0;
function say(text, isError) {
  const m = $('message');
  m.textContent = text;
  m.className = isError ? 'error' : '';
  m.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { m.hidden = true; }, isError ? 6000 : 3000);
}

async function act(what, work) {
  try {
    await work();
    if (what) say(what, false);
  } catch (e) {
    say(e.message || String(e), true);
  }
}

function formatSize(n) {
  if (n >= 1024 * 1024) return (n / (1024 * 1024)).toFixed(2) + ' MiB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KiB';
  return n + ' B';
}

// --- Drives

function driveCard(d) {
  const image = el('div', { className: 'image' });
  const enable = el('span', { className: 'lamp enable' });
  const head = el('span', { className: 'lamp head' });
  const track = el('span', { className: 'track' });
  const fill = el('span');
  const pick = el('select', { id: 'pick-' + d, title: 'Image to load' });
  const load = el('button', { id: 'load-' + d, type: 'button', textContent: 'Load' });
  const unload = el('button', { id: 'unload-' + d, type: 'button', className: 'danger', textContent: 'Unload' });
  const save = el('button', { id: 'download-' + d, type: 'button', className: 'quiet', textContent: 'Download' });
  const root = el('article', { className: 'drive', id: 'drive-' + d },
    el('h3', {}, 'Disk ' + d),
    image,
    el('div', { className: 'lamps' },
      el('span', {}, enable, 'Disk Enable'),
      el('span', {}, head, 'Head Load')),
    el('div', { className: 'trackrow' }, track, el('div', { className: 'bar' }, fill)),
    el('div', { className: 'actions' }, pick, load, unload, save));
  load.addEventListener('click', () => {
    if (!pick.value) { say('Choose an image first', true); return; }
    act('Loaded ' + pick.value + ' into drive ' + d, () => postJson('/drives/' + d + '/load', { image: pick.value }));
  });
  unload.addEventListener('click', () => act('Drive ' + d + ' unloaded', () => postJson('/drives/' + d + '/unload', {})));
  save.addEventListener('click', () => { const n = root.dataset.image; if (n) act('', () => download(n)); });
  return { root, image, enable, head, track, fill, pick, load, unload, save };
}

function renderDrives() {
  const box = $('drives');
  const shown = new Set();
  let previous = null;
  for (const drive of state.drives) {
    const d = drive.drive;
    shown.add(d);
    let c = cards.get(d);
    if (!c) {
      c = driveCard(d);
      addProtectSwitch(c, d);
      cards.set(d, c);
      fillPick(c.pick);
    }
    // In drive order, moving nothing that is already in place.
    const want = previous ? previous.nextSibling : box.firstChild;
    if (want !== c.root) box.insertBefore(c.root, want);
    previous = c.root;
    c.root.dataset.loaded = drive.loaded;
    c.root.dataset.image = drive.loaded && drive.inFolder ? drive.image : '';
    c.image.textContent = drive.loaded ? drive.image : 'empty';
    c.image.title = drive.loaded && !drive.inFolder ? 'not in the images folder' : '';
    c.image.classList.toggle('empty', !drive.loaded);
    c.enable.classList.toggle('on', drive.enable);
    c.head.classList.toggle('on', drive.head);
    c.track.textContent = drive.track === null ? '' : String(drive.track);
    const max = Math.max(1, drive.maxTrack);
    const t = drive.track === null ? 0 : Math.min(Math.max(drive.track, 0), max);
    c.fill.style.width = Math.floor((t * 100) / max) + '%';
    c.pick.hidden = c.load.hidden = drive.loaded;
    c.unload.hidden = !drive.loaded;
    c.save.hidden = !drive.loaded || !drive.inFolder;
    renderProtection(c, drive);
  }
  for (const [d, c] of cards) {
    if (!shown.has(d)) { c.root.remove(); cards.delete(d); }
  }
}

// --- Write protection and swapping

// A switch in the card's title, large enough for a thumb.
function addProtectSwitch(c, d) {
  const input = el('input', { id: 'protect-' + d, type: 'checkbox', className: 'switch' });
  input.setAttribute('role', 'switch');
  const why = el('span', { className: 'protect-text', textContent: 'Write-protect' });
  c.protect = input;
  c.protectText = why;
  c.protectLabel = el('label', { className: 'protect', htmlFor: input.id }, input, why);
  c.root.querySelector('h3').append(c.protectLabel);
  input.addEventListener('change', () => {
    const on = input.checked;
    act('Drive ' + d + (on ? ' write-protected' : ' writable'), async () => {
      try {
        await postJson('/drives/' + d + '/protect', { on });
      } catch (e) {
        input.checked = !on;
        throw e;
      }
    });
  });
}

function renderProtection(c, drive) {
  c.protectLabel.hidden = !drive.loaded;
  c.protect.checked = drive.protected;
  // A file this server may not write cannot be made writable from here.
  const byFile = drive.protectedBy === 'file';
  c.protect.disabled = byFile;
  c.protectLabel.title = byFile ? 'The image file may not be written' : '';
  c.protectText.textContent = byFile ? 'Read-only file' : drive.protected ? 'Write-protected' : 'Write-protect';
  c.root.dataset.protected = drive.protected;
}

// Any two of the sixteen drives, shown or not: a disk may go to an empty one.
function fillSwap() {
  for (const [id, first] of [['swap-a', 0], ['swap-b', 1]]) {
    $(id).replaceChildren(...Array.from({ length: 16 }, (_, d) =>
      el('option', { value: String(d), textContent: 'Drive ' + d })));
    $(id).value = String(first);
  }
}

function swap(event) {
  event.preventDefault();
  const a = Number($('swap-a').value), b = Number($('swap-b').value);
  if (a === b) { say('Choose two different drives', true); return; }
  act('Drives ' + a + ' and ' + b + ' swapped', () => postJson('/drives/swap', { a, b }));
}

function fillPick(select) {
  const keep = select.value;
  select.replaceChildren(el('option', { value: '', textContent: 'Image…' }),
    ...state.images.map((i) => el('option', { value: i.name, textContent: i.name })));
  if (state.images.some((i) => i.name === keep)) select.value = keep;
}

// --- Images

async function refreshImages() {
  const reply = await api('/images');
  const data = await reply.json();
  state.images = data.images;
  state.maxUpload = data.maxUpload;
  renderImages();
  for (const c of cards.values()) fillPick(c.pick);
}

function renderImages() {
  const body = $('images').tBodies[0];
  const loaded = new Set(state.drives.filter((d) => d.loaded).map((d) => d.drive));
  body.replaceChildren(...state.images.map((image) => {
    const into = el('select', { title: 'Drive' },
      ...Array.from({ length: 16 }, (_, d) => d).filter((d) => !loaded.has(d))
        .map((d) => el('option', { value: String(d), textContent: 'Drive ' + d })));
    const load = el('button', { type: 'button', textContent: 'Load' });
    load.disabled = into.options.length === 0;
    load.addEventListener('click', () => act('Loaded ' + image.name + ' into drive ' + into.value,
      () => postJson('/drives/' + into.value + '/load', { image: image.name })));
    const save = el('button', { type: 'button', className: 'quiet', textContent: 'Download' });
    save.addEventListener('click', () => act('', () => download(image.name)));
    return el('tr', {},
      el('td', { className: 'name', textContent: image.name }),
      el('td', { className: 'num', textContent: formatSize(image.size) }),
      el('td', { textContent: image.drives.join(', ') }),
      el('td', {}, el('div', { className: 'actions' }, into, load, save)));
  }));
  $('images-empty').hidden = state.images.length > 0;
}

async function download(name) {
  const reply = await api('/images/' + encodeURIComponent(name));
  const blob = await reply.blob();
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function upload(event) {
  event.preventDefault();
  const file = $('upload-file').files[0];
  if (!file) return;
  if (file.size === 0) { say('The file is empty', true); return; }
  if (file.size > state.maxUpload) { say('An image is at most ' + formatSize(state.maxUpload), true); return; }
  if (state.images.some((i) => i.name === file.name)) { say('The name ' + file.name + ' is taken', true); return; }
  act('Uploaded ' + file.name, async () => {
    await api('/images/' + encodeURIComponent(file.name),
      { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: file });
    $('upload-form').reset();
    await refreshImages();
  });
}

function blank(event) {
  event.preventDefault();
  const fill = parseInt($('blank-fill').value, 16);
  const body = {
    name: $('blank-name').value.trim(),
    tracks: Number($('blank-tracks').value),
    trackLength: Number($('blank-length').value),
    fill: Number.isNaN(fill) ? 0xE5 : fill,
  };
  act('Made ' + body.name, async () => {
    await postJson('/blank', body);
    $('blank-name').value = '';
    await refreshImages();
  });
}

// --- Live view: a server-sent event stream read through fetch, so that it
// carries the token header like every other call.

function render(s) {
  const port = $('port');
  const what = { serving: 'served', awaiting: 'awaited', closed: 'closed' }[s.port.state] || s.port.state;
  port.textContent = (s.port.name || 'no port') + (s.port.baud ? ' @ ' + s.port.baud : '') + ' · ' + what;
  port.className = 'pill ' + s.port.state;
  state.drives = s.drives;
  renderDrives();
  if (s.imagesVersion !== state.imagesVersion) {
    state.imagesVersion = s.imagesVersion;
    refreshImages().catch((e) => say(e.message, true));
  }
}

function setLive(on) {
  const live = $('live');
  live.textContent = on ? 'live' : 'offline';
  live.className = 'pill ' + (on ? 'on' : 'off');
}

async function live() {
  for (;;) {
    try {
      const reply = await api('/events');
      setLive(true);
      const reader = reply.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of block.split('\n'))
            if (line.startsWith('data: ')) render(JSON.parse(line.slice(6)));
        }
      }
    } catch (e) {
      // Reconnect below.
    }
    setLive(false);
    await new Promise((r) => setTimeout(r, 2000));
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    localStorage.setItem(TOKEN_KEY, $('token-input').value.trim());
    $('token-input').value = '';
    $('token-box').hidden = true;
    const waiting = tokenWanted;
    tokenWanted = null;
    if (waiting) waiting.resolve();
  });
  $('upload-form').addEventListener('submit', upload);
  $('blank-form').addEventListener('submit', blank);
  fillSwap();
  $('swap-form').addEventListener('submit', swap);
  $('images-refresh').addEventListener('click', () => act('', refreshImages));
  live();
});
