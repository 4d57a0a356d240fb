// The drives live, the images folder and its actions, all through the JSON
// API. The access token, when the server asks for one, is kept in this
// browser's local storage and sent in a header with every call.
'use strict';

const TOKEN_KEY = 'dorvane.token';
// A drive written this recently may be in the middle of a run of writes.
const RECENT_WRITE_MS = 10000;
const state = {
  drives: [], images: [], imagesVersion: -1, maxUpload: 64 * 1024 * 1024, receivedAt: 0,
  sets: [], setsVersion: -1, setsAvailable: true,
};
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
  $('token-input').focus();
  setLive(false);
  if (!tokenWanted) {
    let done;
    tokenWanted = new Promise((resolve) => { done = resolve; });
    tokenWanted.resolve = done;
  }
  return tokenWanted;
}

// Whether a refusal is about the token; asks for one when it is.
async function tokenRefused(status, text) {
  if (status !== 401 && !(status === 403 && token() && text === 'Wrong access token')) return false;
  await askToken(status === 401 ? 'This server asks for its access token.' : 'That token was refused. Try again.');
  return true;
}

async function api(path, options = {}) {
  for (;;) {
    const headers = Object.assign({}, options.headers || {});
    const t = token();
    if (t) headers.Authorization = 'Bearer ' + t;
    let reply;
    try {
      reply = await fetch('/api' + path, Object.assign({}, options, { headers, cache: 'no-store' }));
    } catch (e) {
      throw new ApiError(0, 'Cannot reach the server');
    }
    if (!reply.ok) {
      const text = await errorText(reply);
      if (await tokenRefused(reply.status, text)) continue;
      throw new ApiError(reply.status, text);
    }
    return reply;
  }
}

async function errorText(reply) {
  try { return (await reply.json()).error || reply.statusText; } catch (e) { return reply.statusText; }
}

const postJson = (path, body) =>
  api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

// --- Notes: each where its action was, in the page's flow, so that none
// covers a control. Errors stay until dismissed; the rest fade.

function note(where, text, isError) {
  const box = where || $('message');
  const n = el('div', { className: 'note' + (isError ? ' error' : '') }, el('span', { textContent: text }));
  n.setAttribute('role', isError ? 'alert' : 'status');
  if (isError) {
    const close = el('button', { type: 'button', className: 'dismiss', textContent: '×', title: 'Dismiss' });
    close.setAttribute('aria-label', 'Dismiss');
    close.addEventListener('click', () => n.remove());
    n.append(close);
  } else {
    setTimeout(() => n.remove(), 6000);
  }
  box.append(n);
  return n;
}

// The page's own notes, for what belongs to no section.
function say(text, isError) { note($('message'), text, isError); }

async function act(what, work, where) {
  try {
    await work();
    if (what) note(where, what, false);
  } catch (e) {
    note(where, e.message || String(e), true);
  }
}

function formatSize(n) {
  if (n >= 1024 * 1024) return (n / (1024 * 1024)).toFixed(2) + ' MiB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KiB';
  return n + ' B';
}

// --- The question box: a confirmation, or a name to enter.

function ask({ title, text, value, ok, danger }) {
  const dialog = $('ask');
  const input = $('ask-input');
  const opener = document.activeElement;
  $('ask-title').textContent = title;
  $('ask-text').textContent = text || '';
  $('ask-text').hidden = !text;
  $('ask-ok').textContent = ok || 'OK';
  $('ask-ok').className = danger ? 'danger' : '';
  input.hidden = value === undefined;
  input.required = value !== undefined;
  input.value = value || '';
  return new Promise((resolve) => {
    const finish = (answer) => {
      $('ask-form').onsubmit = null;
      $('ask-cancel').onclick = null;
      dialog.onclose = null;
      if (dialog.open) dialog.close();
      if (opener && opener.isConnected && !opener.hidden) opener.focus();
      resolve(answer);
    };
    $('ask-form').onsubmit = (event) => {
      event.preventDefault();
      finish(value === undefined ? true : input.value.trim());
    };
    $('ask-cancel').onclick = () => finish(null);
    dialog.onclose = () => finish(null);
    dialog.showModal();
    if (value === undefined) {
      (danger ? $('ask-cancel') : $('ask-ok')).focus();
    } else {
      input.focus();
      const dot = input.value.lastIndexOf('.');
      input.setSelectionRange(0, dot > 0 ? dot : input.value.length);
    }
  });
}

// --- Drives

// Written in the last seconds, or a frame being written now: unloading could
// cut a run of writes short.
function writeInProgress(drive) {
  if (drive.writing) return 'is writing a track of ' + drive.image + ' now';
  if (drive.writtenMsAgo === null || drive.writtenMsAgo === undefined) return '';
  const ago = drive.writtenMsAgo + (performance.now() - state.receivedAt);
  if (ago >= RECENT_WRITE_MS) return '';
  return 'wrote to ' + drive.image + ' ' + Math.max(1, Math.round(ago / 1000)) + ' s ago';
}

async function unloadDrive(d) {
  const drive = state.drives.find((x) => x.drive === d);
  const writing = drive ? writeInProgress(drive) : '';
  if (writing) {
    const sure = await ask({
      title: 'Unload Drive ' + d + '?',
      text: 'The board ' + writing + '. A track it is writing when the disk goes is lost.',
      ok: 'Unload', danger: true,
    });
    if (!sure) return;
  }
  await driveAct(d, () => postJson('/drives/' + d + '/unload', {}));
}

// The card shows how it went; only a refusal gets a note, naming the drive.
function driveAct(d, work) {
  return act('', async () => {
    try {
      await work();
    } catch (e) {
      const text = e.message || String(e);
      throw new ApiError(e.status, text.startsWith('Drive ' + d + ' ') ? text : 'Drive ' + d + ': ' + text);
    }
  }, $('drives-notes'));
}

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
  const actions = el('div', { className: 'actions' }, pick, load, unload, save);
  const written = el('span', { className: 'written' });
  const root = el('article', { className: 'drive', id: 'drive-' + d },
    el('h3', {}, el('span', { textContent: 'Drive ' + d }), written),
    image,
    el('div', { className: 'lamps' },
      el('span', {}, enable, 'Disk Enable'),
      el('span', {}, head, 'Head Load')),
    el('div', { className: 'trackrow' }, track, el('div', { className: 'bar' }, fill)),
    actions);
  const where = $('drives-notes');
  load.addEventListener('click', () => {
    if (!pick.value) { note(where, 'Drive ' + d + ': choose an image first', true); pick.focus(); return; }
    driveAct(d, () => postJson('/drives/' + d + '/load', { image: pick.value }));
  });
  unload.addEventListener('click', () => unloadDrive(d));
  save.addEventListener('click', () => { const n = root.dataset.image; if (n) driveAct(d, () => download(n)); });
  return { root, image, enable, head, track, fill, pick, load, unload, save, actions, written };
}

// The card says while its drive is being written, and for a while after.
function showWrites() {
  for (const drive of state.drives) {
    const c = cards.get(drive.drive);
    if (!c) continue;
    let text = '';
    if (drive.loaded && drive.writing) {
      text = 'writing';
    } else if (drive.loaded && drive.writtenMsAgo !== null && drive.writtenMsAgo !== undefined) {
      const ago = drive.writtenMsAgo + (performance.now() - state.receivedAt);
      if (ago < RECENT_WRITE_MS) text = 'written ' + Math.max(1, Math.round(ago / 1000)) + ' s ago';
    }
    c.written.textContent = text;
  }
}

function renderDrives() {
  const box = $('drives');
  const shown = new Set();
  const focused = document.activeElement;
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
    c.image.title = drive.loaded ? drive.image + (drive.inFolder ? '' : ' (not in the images folder)') : '';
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
    // A control hidden under the keyboard's focus hands it to the one
    // that took its place.
    if (c.actions.contains(focused) && focused.hidden) (drive.loaded ? c.unload : c.pick).focus();
    renderProtection(c, drive);
  }
  for (const [d, c] of cards) {
    if (!shown.has(d)) { c.root.remove(); cards.delete(d); }
  }
  showWrites();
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
    // The switch shows the change: no note that would shift the cards.
    act('', async () => {
      try {
        await postJson('/drives/' + d + '/protect', { on });
      } catch (e) {
        input.checked = !on;
        throw e;
      }
    }, $('drives-notes'));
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
  if (a === b) { note($('swap-notes'), 'Choose two different drives', true); return; }
  act('Drives ' + a + ' and ' + b + ' swapped', () => postJson('/drives/swap', { a, b }), $('swap-notes'));
}

function fillPick(select) {
  const keep = select.value;
  select.replaceChildren(el('option', { value: '', textContent: 'Image…' }),
    ...state.images.map((i) => el('option', { value: i.name, textContent: i.name })));
  if (state.images.some((i) => i.name === keep)) select.value = keep;
}

// --- Sets: every drive's disk and protection under a name.

async function refreshSets() {
  const data = await (await api('/sets')).json();
  state.sets = data.sets;
  state.setsAvailable = data.available;
  state.setsWhy = data.error || '';
  renderSets();
}

function setAct(what, work) {
  return act(what, async () => {
    try {
      await work();
    } finally {
      await refreshSets().catch(() => {});
    }
  }, $('sets-notes'));
}

function describeSet(set) {
  if (set.drives.length === 0) return 'every drive empty';
  return set.drives.map((x) => 'Drive ' + x.drive + ': ' + x.image + (x.protected ? ' (protected)' : '')).join(', ');
}

// The drives as shown whose disk or protection loading the set would change.
function setChanges(set) {
  const saved = new Map(set.drives.map((x) => [x.drive, x]));
  return state.drives.filter((d) => {
    const s = saved.get(d.drive);
    if (!d.loaded || !s) return d.loaded || !!s;
    return s.image !== d.image || s.protected !== (d.protectedBy === 'user');
  });
}

async function saveSet(event) {
  event.preventDefault();
  const name = $('set-name').value.trim();
  if (!name) return;
  if (state.sets.some((x) => x.name === name)) {
    const sure = await ask({
      title: 'Replace set ' + name + '?',
      text: 'The set ' + name + ' is saved anew with the drives as they are now.',
      ok: 'Replace',
    });
    if (!sure) return;
  }
  await setAct('', async () => {
    const reply = await api('/sets/' + encodeURIComponent(name), { method: 'POST' });
    const saved = await reply.json();
    $('set-name').value = '';
    note($('sets-notes'), (saved.replaced ? 'Replaced set ' : 'Saved set ') + name, false);
  });
}

async function loadSet(name) {
  const set = state.sets.find((x) => x.name === name);
  if (!set) return;
  const busy = setChanges(set).map((d) => [d.drive, writeInProgress(d)]).filter(([, w]) => w);
  if (busy.length) {
    const sure = await ask({
      title: 'Load set ' + name + '?',
      text: busy.map(([d, w]) => 'Drive ' + d + ': the board ' + w + '.').join(' ') +
        ' A track it is writing when its disk goes is lost.',
      ok: 'Load set', danger: true,
    });
    if (!sure) return;
  }
  await setAct('Loaded set ' + name, () => api('/sets/' + encodeURIComponent(name) + '/load', { method: 'POST' }));
}

async function deleteSet(name) {
  const sure = await ask({
    title: 'Delete set ' + name + '?',
    text: 'The set ' + name + ' is forgotten. Its images stay in the folder and the drives stay as they are.',
    ok: 'Delete', danger: true,
  });
  if (!sure) return;
  await setAct('Deleted set ' + name, () => api('/sets/' + encodeURIComponent(name) + '/delete', { method: 'POST' }));
}

function setRow(set) {
  const button = (role, text, className, onClick) => {
    const b = el('button', { type: 'button', textContent: text, className: className || '' });
    b.dataset.role = role;
    b.addEventListener('click', onClick);
    return b;
  };
  const row = el('li', {},
    el('div', { className: 'set-text' },
      el('div', { className: 'set-name', textContent: set.name }),
      el('div', { className: 'set-drives', textContent: describeSet(set) })),
    button('load', 'Load', '', () => loadSet(set.name)),
    button('delete', 'Delete', 'danger', () => deleteSet(set.name)));
  row.dataset.name = set.name;
  return row;
}

function renderSets() {
  const list = $('sets');
  // The keyboard's focus stays on the same control of the same set, or of
  // the row that took its place.
  const focused = document.activeElement;
  const oldRow = focused && list.contains(focused) ? focused.closest('li') : null;
  const role = oldRow ? focused.dataset.role : '';
  const oldIndex = oldRow ? Array.prototype.indexOf.call(list.children, oldRow) : -1;
  list.replaceChildren(...state.sets.map(setRow));
  $('sets-empty').hidden = state.sets.length > 0 || !state.setsAvailable;
  $('set-name').disabled = $('set-save').disabled = !state.setsAvailable;
  $('sets-hint').textContent = state.setsAvailable ? $('sets-hint').dataset.usual : state.setsWhy;
  if (!oldRow) return;
  const rows = Array.from(list.children);
  const row = rows.find((r) => r.dataset.name === oldRow.dataset.name) || rows[Math.min(oldIndex, rows.length - 1)];
  if (!row) { $('set-name').focus(); return; }
  row.querySelector('[data-role="' + role + '"]').focus();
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

// An action on one image; a failure refreshes the list, so that an image
// gone behind the page's back leaves it.
function imageAct(what, work) {
  const where = $('images-notes');
  return act(what, async () => {
    try {
      await work();
    } finally {
      await refreshImages().catch(() => {});
    }
  }, where);
}

function freeName(name) {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  const taken = new Set(state.images.map((i) => i.name));
  for (let n = 1; ; ++n) {
    const candidate = stem + (n === 1 ? ' copy' : ' copy ' + n) + ext;
    if (!taken.has(candidate)) return candidate;
  }
}

// A renamed image's row keeps the focus under its new name.
let renamedTo = null;

async function renameImage(name) {
  const to = await ask({ title: 'Rename ' + name, text: 'New name', value: name, ok: 'Rename' });
  if (!to || to === name) return;
  renamedTo = { from: name, to };
  await imageAct('Renamed ' + name + ' to ' + to,
    () => postJson('/images/' + encodeURIComponent(name) + '/rename', { to }));
}

async function copyImage(name) {
  const to = await ask({ title: 'Duplicate ' + name, text: 'Name of the copy', value: freeName(name), ok: 'Duplicate' });
  if (!to) return;
  await imageAct('Copied ' + name + ' to ' + to,
    () => postJson('/images/' + encodeURIComponent(name) + '/copy', { to }));
}

async function deleteImage(name) {
  const sure = await ask({
    title: 'Delete ' + name + '?',
    text: 'The image ' + name + ' is removed from the folder for good.',
    ok: 'Delete', danger: true,
  });
  if (!sure) return;
  await imageAct('Deleted ' + name, () => postJson('/images/' + encodeURIComponent(name) + '/delete', {}));
}

function imageRow(image, loaded) {
  const into = el('select', { title: 'Drive' },
    ...Array.from({ length: 16 }, (_, d) => d).filter((d) => !loaded.has(d))
      .map((d) => el('option', { value: String(d), textContent: 'Drive ' + d })));
  into.dataset.role = 'into';
  const button = (role, text, className, onClick) => {
    const b = el('button', { type: 'button', textContent: text, className: className || '' });
    b.dataset.role = role;
    b.addEventListener('click', onClick);
    return b;
  };
  const load = button('load', 'Load', '', () => imageAct('Loaded ' + image.name + ' into Drive ' + into.value,
    () => postJson('/drives/' + into.value + '/load', { image: image.name })));
  load.disabled = into.options.length === 0;
  const inUse = image.drives.length > 0;
  const rename = button('rename', 'Rename', 'quiet', () => renameImage(image.name));
  const remove = button('delete', 'Delete', 'danger', () => deleteImage(image.name));
  // The server refuses both while a drive holds the image; say why here.
  for (const b of [rename, remove]) {
    b.disabled = inUse;
    if (inUse) b.title = 'In Drive ' + image.drives.join(', ') + ': unload it first';
  }
  const row = el('tr', {},
    el('td', { className: 'name', textContent: image.name }),
    el('td', { className: 'num', textContent: formatSize(image.size) }),
    el('td', { textContent: image.drives.map((d) => 'Drive ' + d).join(', ') }),
    el('td', {}, el('div', { className: 'actions' }, into, load,
      button('download', 'Download', 'quiet', () => imageAct('', () => download(image.name))),
      rename,
      button('copy', 'Duplicate', 'quiet', () => copyImage(image.name)),
      remove)));
  row.dataset.name = image.name;
  return row;
}

function renderImages() {
  const body = $('images').tBodies[0];
  // Where the keyboard's focus was: the same control of the same image
  // after the rebuild, or of the row that took its place.
  const focused = document.activeElement;
  const oldRow = focused && body.contains(focused) ? focused.closest('tr') : null;
  const role = oldRow ? (focused.dataset.role || '') : '';
  const oldIndex = oldRow ? Array.prototype.indexOf.call(body.rows, oldRow) : -1;
  const loaded = new Set(state.drives.filter((d) => d.loaded).map((d) => d.drive));
  body.replaceChildren(...state.images.map((image) => imageRow(image, loaded)));
  $('images-empty').hidden = state.images.length > 0;
  if (!oldRow) return;
  const rows = Array.from(body.rows);
  const renamed = renamedTo && renamedTo.from === oldRow.dataset.name ? renamedTo.to : null;
  const row = rows.find((r) => r.dataset.name === (renamed || oldRow.dataset.name)) ||
    rows.find((r) => r.dataset.name === oldRow.dataset.name) ||
    rows[Math.min(oldIndex, rows.length - 1)];
  if (!row) { $('images-refresh').focus(); return; }
  const same = row.querySelector('[data-role="' + role + '"]');
  const target = same && !same.disabled ? same : row.querySelector('[data-role="download"]');
  target.focus();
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

// --- Uploads: one file after another, each with its own result; chosen or
// dropped while others are under way, they join the queue.

const uploads = { queue: [], running: false, done: 0 };

function sendFile(file, onProgress) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', '/api/images/' + encodeURIComponent(file.name));
    x.setRequestHeader('Content-Type', 'application/octet-stream');
    const t = token();
    if (t) x.setRequestHeader('Authorization', 'Bearer ' + t);
    x.upload.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded / e.total); };
    x.onload = () => {
      let text = x.statusText;
      try { text = JSON.parse(x.responseText).error || text; } catch (e) { /* not JSON */ }
      resolve({ status: x.status, text });
    };
    x.onerror = () => reject(new ApiError(0, 'Cannot reach the server'));
    x.send(file);
  });
}

async function uploadOne(file, onProgress) {
  if (file.size === 0) throw new ApiError(400, 'The file is empty');
  if (file.size > state.maxUpload) throw new ApiError(413, 'An image is at most ' + formatSize(state.maxUpload));
  if (state.images.some((i) => i.name === file.name)) throw new ApiError(409, 'The name ' + file.name + ' is taken');
  for (;;) {
    const r = await sendFile(file, onProgress);
    if (r.status >= 200 && r.status < 300) return;
    if (await tokenRefused(r.status, r.text)) continue;
    throw new ApiError(r.status, r.text);
  }
}

function queueUploads(files) {
  if (!files.length) return;
  uploads.queue.push(...files);
  if (!uploads.running) runUploads();
  else showUpload(null, 0);
}

function showUpload(file, fraction) {
  const total = uploads.done + uploads.queue.length + (uploads.running ? 1 : 0);
  if (file) $('upload-now').textContent = 'Uploading ' + file.name + ' (' + (uploads.done + 1) + ' of ' + total + ')';
  $('upload-progress').value = fraction;
}

async function runUploads() {
  uploads.running = true;
  uploads.done = 0;
  $('upload-btn').disabled = true;
  $('upload-file').disabled = true;
  $('upload-busy').hidden = false;
  const where = $('upload-notes');
  while (uploads.queue.length) {
    const file = uploads.queue.shift();
    showUpload(file, 0);
    try {
      await uploadOne(file, (f) => showUpload(null, f));
      note(where, 'Uploaded ' + file.name, false);
      await refreshImages().catch(() => {});
    } catch (e) {
      note(where, file.name + ': ' + (e.message || String(e)), true);
    }
    ++uploads.done;
  }
  uploads.running = false;
  $('upload-busy').hidden = true;
  $('upload-form').reset();
  $('upload-file').disabled = false;
  $('upload-btn').disabled = false;
}

function upload(event) {
  event.preventDefault();
  if (uploads.running) return;
  queueUploads(Array.from($('upload-file').files));
}

function watchDrops() {
  const zone = $('drop-zone');
  let depth = 0;
  const carriesFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types || []).includes('Files');
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    ++depth;
    zone.hidden = false;
  });
  document.addEventListener('dragleave', () => {
    if (depth > 0 && --depth === 0) zone.hidden = true;
  });
  document.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', (event) => {
    depth = 0;
    zone.hidden = true;
    if (!event.dataTransfer || !event.dataTransfer.files.length) return;
    event.preventDefault();
    queueUploads(Array.from(event.dataTransfer.files));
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
  $('blank-btn').disabled = true;
  act('Made ' + body.name, async () => {
    try {
      await postJson('/blank', body);
      $('blank-name').value = '';
      await refreshImages();
    } finally {
      $('blank-btn').disabled = false;
    }
  }, $('blank-notes'));
}

// --- Live view: a server-sent event stream read through fetch, so that it
// carries the token header like every other call.

function render(s) {
  const port = $('port');
  const what = { serving: 'served', awaiting: 'awaited', closed: 'closed' }[s.port.state] || s.port.state;
  port.textContent = (s.port.name || 'no port') + (s.port.baud ? ' @ ' + s.port.baud : '') + ' · ' + what;
  port.className = 'pill ' + s.port.state;
  port.hidden = false;
  state.drives = s.drives;
  state.receivedAt = performance.now();
  renderDrives();
  if (s.imagesVersion !== state.imagesVersion) {
    state.imagesVersion = s.imagesVersion;
    refreshImages().catch((e) => note($('images-notes'), e.message, true));
  }
  if (s.setsVersion !== state.setsVersion) {
    state.setsVersion = s.setsVersion;
    refreshSets().catch((e) => note($('sets-notes'), e.message, true));
  }
}

function setLive(on) {
  const live = $('live');
  live.textContent = on ? 'live' : 'offline';
  live.className = 'pill ' + (on ? 'on' : 'off');
  $('token-forget').hidden = !token();
}

// The drives as last seen are greyed and cannot be used until the view is
// back; the banner says why and when it tries again.
let retryNow = null;
function connected() {
  setLive(true);
  document.body.classList.remove('lost');
  $('drives').inert = false;
  $('banner').hidden = true;
}

async function lost(why, waitMs) {
  setLive(false);
  document.body.classList.add('lost');
  $('drives').inert = true;
  $('port').hidden = true;
  const banner = $('banner');
  banner.hidden = false;
  let left = Math.ceil(waitMs / 1000);
  let timer = 0;
  await new Promise((resolve) => {
    retryNow = resolve;
    const tick = () => {
      if (left <= 0) { resolve(); return; }
      $('banner-text').textContent = why + ' Trying again in ' + left + ' s.';
      --left;
      timer = setTimeout(tick, 1000);
    };
    tick();
  });
  clearTimeout(timer);
  retryNow = null;
  $('banner-text').textContent = why + ' Trying again now.';
}

async function live() {
  for (;;) {
    let why = 'The connection to the server was lost.';
    let waitMs = 2000;
    try {
      const reply = await api('/events');
      connected();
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
      if (e instanceof ApiError && e.status === 503) {
        // The server turns live views away when it has too many.
        why = 'The server refused a live view: ' + e.message + '.';
        waitMs = 10000;
      } else if (e instanceof ApiError && e.status !== 0) {
        why = 'The live view failed: ' + e.message + '.';
      } else if (!(e instanceof ApiError)) {
        why = 'The connection to the server was lost.';
      } else {
        why = 'Cannot reach the server.';
      }
    }
    await lost(why, waitMs);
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
  $('token-forget').addEventListener('click', () => {
    localStorage.removeItem(TOKEN_KEY);
    location.reload();
  });
  $('banner-retry').addEventListener('click', () => { if (retryNow) retryNow(); });
  $('upload-form').addEventListener('submit', upload);
  $('blank-form').addEventListener('submit', blank);
  $('images-refresh').addEventListener('click', () => act('', refreshImages, $('images-notes')));
  watchDrops();
  setInterval(showWrites, 1000);
  fillSwap();
  $('swap-form').addEventListener('submit', swap);
  $('sets-hint').dataset.usual = $('sets-hint').textContent;
  $('set-form').addEventListener('submit', saveSet);
  live();
});
