// The "Line" card: what the line has carried since the port opened, quiet
// while all is well, amber with the server's hints when not. It asks
// /api/line every two seconds; the counters never ride on the live events.
'use strict';

const LINE_POLL_MS = 2000;

function lineDuration(ms) {
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}

function lineBytes(n) {
  if (n < 10000) return n + ' bytes';
  if (n < 10000000) return Math.round(n / 1000) + ' kB';
  return Math.round(n / 1000000) + ' MB';
}

function renderLine(line) {
  const card = $('line');
  const c = line.counters;
  const hints = line.hints || [];
  let summary;
  if (!line.open) {
    summary = line.port ? line.port + ' is not open' : 'no port is open';
  } else {
    const b = c.blocks;
    summary = b.READ + ' READ, ' + b.WRIT + ' WRIT, ' + b.STAT + ' STAT in ' + lineDuration(line.sinceOpenMs) +
      '; ' + lineBytes(c.bytesIn) + ' in, ' + lineBytes(c.bytesOut) + ' out';
    const trouble = [
      [c.badSums, 'bad sums'], [c.unknownCommands, 'unknown'], [c.partialBlocks, 'partial dropped'],
      [c.badFrames, 'frames bad'], [c.failedWrites, 'writes failed'], [c.refusedWrites, 'writes refused'],
    ].filter(([n]) => n > 0).map(([n, what]) => n + ' ' + what);
    if (trouble.length) summary += '; ' + trouble.join(', ');
    summary += c.lastGoodBlockAgoMs === null ? '; no good block yet'
      : '; last good block ' + lineDuration(c.lastGoodBlockAgoMs) + ' ago';
  }
  $('line-summary').textContent = summary;
  $('line-summary').title = summary;
  const list = $('line-hints');
  list.replaceChildren(...hints.map((h) => el('li', { textContent: h })));
  list.hidden = hints.length === 0;
  $('line-adapter').textContent = line.open && line.adapter ? 'Adapter: ' + line.adapter.text : '';
  $('line-adapter').title = $('line-adapter').textContent;
  card.className = 'line ' + (hints.length ? 'warn-line' : 'quiet-line');
}

async function pollLine() {
  for (;;) {
    try {
      const reply = await api('/line');
      renderLine(await reply.json());
    } catch (e) {
      // Shown again at the next poll; the live pill tells of a lost server.
    }
    await new Promise((r) => setTimeout(r, LINE_POLL_MS));
  }
}

document.addEventListener('DOMContentLoaded', pollLine);
