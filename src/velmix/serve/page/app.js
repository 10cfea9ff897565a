'use strict';
// The map of the library: every analysed song is a point of the projection
// the server sends (/api/map), the queue is drawn over it as MPD changes
// (/api/queue, waited on), and the actions go back to the server, which
// makes every playlist as `velmix playlist` makes it.

const canvas = document.getElementById('map');
const ctx = canvas.getContext('2d');
const $ = (id) => document.getElementById(id);

const map = { n: 0, x: null, y: null, genre: null, artist: null, album: null, duration: null, texts: null,
              rankOfFile: new Map(), grid: null, bounds: null };
const view = { cx: 0, cy: 0, scale: 1, fitScale: 1, colour: 'genre', palettes: {} };
const live = { version: 0, queue: [], current: null };
const pick = { hover: null, found: null, pathFrom: null, path: null, selected: null, drag: null };

// What the tests read: whether the map is drawn, how many points, the
// song playing (its rank), the files of the queue and of the path drawn,
// and where a song lies on the screen.
window.velmix = { ready: false, drawn: 0, current: null, queue: [], path: null, firstPaint: null, screenOf,
                  rankOfFile: null };

// The token the server wants on every change: in the page when the server
// made it, else asked for once and kept in the browser.
function token() {
  const meta = document.querySelector('meta[name="velmix-token"]').content;
  if (meta) return meta;
  let kept = localStorage.getItem('velmix-token');
  if (!kept) {
    kept = prompt('The token of this server (the first line of its --token-file):') || '';
    localStorage.setItem('velmix-token', kept);
  }
  return kept;
}

function say(text, seconds = 6) {
  const box = $('message');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(say.timer);
  say.timer = setTimeout(() => { box.hidden = true; }, seconds * 1000);
}

async function send(path, body) {
  const res = await fetch(path, { method: 'POST', body: JSON.stringify(body),
                                  headers: { 'Content-Type': 'application/json', 'X-Velmix-Token': token() } });
  const reply = await res.json().catch(() => ({}));
  if (res.status === 403) localStorage.removeItem('velmix-token');
  if (!res.ok) {
    const error = new Error(reply.error || res.statusText);
    error.status = res.status;
    throw error;
  }
  return reply;
}

function songName(rank) {
  const title = map.texts.titles[rank] || map.texts.files[rank].split('/').pop();
  const artist = map.texts.artists[map.artist[rank]];
  return artist ? `${title} — ${artist}` : title;
}

function minutes(seconds) {
  const s = Math.round(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The packed map: see the manual's /api/map.
async function loadMap() {
  const res = await fetch('/api/map');
  if (!res.ok) throw new Error('the map could not be read');
  const buf = await res.arrayBuffer();
  const head = new DataView(buf, 0, 16);
  if (String.fromCharCode(...new Uint8Array(buf, 0, 4)) !== 'VMAP' || head.getUint32(4, true) !== 1) {
    throw new Error('the map is in a format this page does not know');
  }
  const n = head.getUint32(8, true);
  const textLength = head.getUint32(12, true);
  const at = (k) => 16 + 4 * k * n;
  Object.assign(map, { n, x: new Float32Array(buf, at(0), n), y: new Float32Array(buf, at(1), n),
                       genre: new Uint32Array(buf, at(2), n), artist: new Uint32Array(buf, at(3), n),
                       album: new Uint32Array(buf, at(4), n), duration: new Float32Array(buf, at(5), n) });
  map.texts = JSON.parse(new TextDecoder().decode(new Uint8Array(buf, at(6), textLength)));
  map.rankOfFile = new Map(map.texts.files.map((file, rank) => [file, rank]));
  window.velmix.rankOfFile = (file) => map.rankOfFile.get(file);
  let [x0, x1, y0, y1] = [Infinity, -Infinity, Infinity, -Infinity];
  for (let i = 0; i < n; i++) {
    x0 = Math.min(x0, map.x[i]); x1 = Math.max(x1, map.x[i]);
    y0 = Math.min(y0, map.y[i]); y1 = Math.max(y1, map.y[i]);
  }
  if (!n) [x0, x1, y0, y1] = [-1, 1, -1, 1];
  map.bounds = { x0, x1: Math.max(x1, x0 + 1e-6), y0, y1: Math.max(y1, y0 + 1e-6) };
  buildGrid();
  $('count').textContent = `${n} songs`;
}

// A grid over the map's bounds, so that the song under the pointer is
// found among a few.
function buildGrid() {
  const side = 256, { x0, x1, y0, y1 } = map.bounds;
  const cell = new Uint32Array(map.n), start = new Uint32Array(side * side + 1);
  for (let i = 0; i < map.n; i++) {
    const cx = Math.min(side - 1, Math.floor((map.x[i] - x0) / (x1 - x0) * side));
    const cy = Math.min(side - 1, Math.floor((map.y[i] - y0) / (y1 - y0) * side));
    cell[i] = cy * side + cx;
    start[cell[i] + 1]++;
  }
  for (let c = 0; c < side * side; c++) start[c + 1] += start[c];
  const fill = start.slice(0, side * side), items = new Uint32Array(map.n);
  for (let i = 0; i < map.n; i++) items[fill[cell[i]]++] = i;
  map.grid = { side, start, items };
}

// The song nearest the screen point, within a few pixels.
function songAt(sx, sy, reach = 7) {
  if (!map.n) return null;
  const { side, start, items } = map.grid, { x0, x1, y0, y1 } = map.bounds;
  const [dx, dy] = toData(sx, sy), r = reach / view.scale;
  const cellOf = (v, lo, hi) => Math.max(0, Math.min(side - 1, Math.floor((v - lo) / (hi - lo) * side)));
  let best = null, bestD = r * r;
  for (let cy = cellOf(dy - r, y0, y1); cy <= cellOf(dy + r, y0, y1); cy++) {
    for (let cx = cellOf(dx - r, x0, x1); cx <= cellOf(dx + r, x0, x1); cx++) {
      const c = cy * side + cx;
      for (let k = start[c]; k < start[c + 1]; k++) {
        const i = items[k], d = (map.x[i] - dx) ** 2 + (map.y[i] - dy) ** 2;
        if (d <= bestD) { best = i; bestD = d; }
      }
    }
  }
  return best;
}

function toScreen(i) {
  return [(map.x[i] - view.cx) * view.scale + canvas.width / 2, (view.cy - map.y[i]) * view.scale + canvas.height / 2];
}
function toData(sx, sy) {
  return [(sx - canvas.width / 2) / view.scale + view.cx, view.cy - (sy - canvas.height / 2) / view.scale];
}
function screenOf(rank) {
  const [sx, sy] = toScreen(rank), box = canvas.getBoundingClientRect();
  return [sx + box.left, sy + box.top];
}

function fit() {
  const { x0, x1, y0, y1 } = map.bounds;
  view.fitScale = 0.9 * Math.min(canvas.width / (x1 - x0), canvas.height / (y1 - y0));
  view.scale = view.fitScale;
  view.cx = (x0 + x1) / 2;
  view.cy = (y0 + y1) / 2;
}

// One colour per genre, artist or album: twelve that tell apart well for
// the commonest, then hues spread round the circle by the golden angle;
// grey for songs without the tag. As ABGR words.
const DISTINCT = [[78, 201, 176], [240, 128, 60], [120, 150, 255], [230, 90, 150], [170, 220, 70], [250, 210, 60],
                  [160, 110, 230], [90, 200, 250], [230, 70, 70], [140, 200, 140], [200, 160, 110], [250, 160, 200]];
function palette(kind) {
  if (view.palettes[kind]) return view.palettes[kind];
  const names = map.texts[kind + 's'], kinds = map[kind], out = new Uint32Array(names.length);
  const counts = new Uint32Array(names.length);
  for (let i = 0; i < map.n; i++) counts[kinds[i]]++;
  const order = [...counts.keys()].filter((k) => k > 0).sort((a, b) => counts[b] - counts[a]);
  const place = new Uint32Array(names.length);
  order.forEach((k, n) => { place[k] = n; });
  for (let k = 0; k < names.length; k++) {
    const n = place[k];
    const [r, g, b] = k === 0 ? [110, 110, 110] : n < DISTINCT.length ? DISTINCT[n] : hsl((n * 137.508) % 360, 0.65, 0.6);
    out[k] = (255 << 24 | b << 16 | g << 8 | r) >>> 0;
  }
  return (view.palettes[kind] = out);
}
function hsl(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => { const k = (n + h / 30) % 12; return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1)))); };
  return [f(0), f(8), f(4)];
}

let drawPending = false;
function redraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; draw(); });
}

// The points as pixels, then the queue, the path, the marks and the
// selection being drawn as paths over them.
function draw() {
  const w = canvas.width, h = canvas.height;
  const image = ctx.createImageData(w, h), px = new Uint32Array(image.data.buffer);
  px.fill(0xff1d1816);
  const kinds = map[view.colour], colours = palette(view.colour), selected = pick.selected;
  const big = map.n < 20000;
  let drawn = 0;
  for (let i = 0; i < map.n; i++) {
    const sx = Math.round((map.x[i] - view.cx) * view.scale + w / 2);
    const sy = Math.round((view.cy - map.y[i]) * view.scale + h / 2);
    if (sx < 0 || sy < 0 || sx >= w - 1 || sy >= h - 1) continue;
    const c = selected && selected[i] ? 0xffffffff : colours[kinds[i]];
    const at = sy * w + sx;
    px[at] = px[at + 1] = px[at + w] = px[at + w + 1] = c;
    // A small library gets larger points.
    if (big && sx > 0 && sy > 0) px[at - 1] = px[at - w] = px[at + w - 1] = px[at - w + 1] = px[at - w - 1] = c;
    drawn++;
  }
  ctx.putImageData(image, 0, 0);
  line(live.queue.filter((r) => r !== undefined), 'rgba(255,255,255,0.55)', 1.5);
  for (const r of live.queue) if (r !== undefined) ring(r, 4, '#ffffff', 1.5);
  if (pick.path) { line(pick.path, '#ffa726', 2.5); for (const r of pick.path) ring(r, 4, '#ffa726', 2); }
  if (live.current !== null) ring(live.current, 9, '#ff4d4d', 3);
  if (pick.pathFrom !== null) ring(pick.pathFrom, 7, '#ffa726', 2);
  if (pick.found !== null) ring(pick.found, 12, '#4dd0ff', 2);
  if (pick.hover !== null) ring(pick.hover, 6, '#ffffff', 1);
  const drag = pick.drag;
  if (drag && drag.mode === 'box') {
    ctx.strokeStyle = '#4dd0ff';
    ctx.strokeRect(drag.x0, drag.y0, drag.x1 - drag.x0, drag.y1 - drag.y0);
  } else if (drag && drag.mode === 'lasso' && drag.points.length > 1) {
    ctx.strokeStyle = '#4dd0ff';
    ctx.beginPath();
    drag.points.forEach(([x, y], k) => (k ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    ctx.closePath();
    ctx.stroke();
  }
  window.velmix.drawn = drawn;
  if (!window.velmix.ready) {
    window.velmix.firstPaint = performance.now();
    window.velmix.ready = true;
  }
}
function ring(rank, radius, colour, width) {
  const [sx, sy] = toScreen(rank);
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  ctx.beginPath();
  ctx.arc(sx, sy, radius, 0, 2 * Math.PI);
  ctx.stroke();
}
function line(ranks, colour, width) {
  if (ranks.length < 2) return;
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  ctx.beginPath();
  ranks.forEach((r, k) => { const [x, y] = toScreen(r); k ? ctx.lineTo(x, y) : ctx.moveTo(x, y); });
  ctx.stroke();
}

function resize() {
  canvas.width = window.innerWidth;
  canvas.height = Math.max(1, window.innerHeight - 41);
  redraw();
}

// The queue, waited on: each answer comes once MPD's queue or player has
// changed since the version the page last saw.
async function follow() {
  for (;;) {
    try {
      const res = await fetch('/api/queue' + (live.version ? `?since=${live.version}` : ''));
      if (!res.ok) throw new Error(res.statusText);
      const queue = await res.json();
      if (live.map !== undefined && queue.map !== live.map) {
        // The library was read again: so is the map.
        await loadMap();
        view.palettes = {};
        pick.found = pick.hover = null;
        forget();
        legend();
      }
      live.map = queue.map;
      live.version = queue.version;
      live.queue = queue.songs.map((s) => map.rankOfFile.get(s.file));
      const current = queue.current !== null ? queue.songs[queue.current] : null;
      live.current = current ? map.rankOfFile.get(current.file) ?? null : null;
      window.velmix.current = live.current;
      window.velmix.queue = queue.songs.map((s) => s.file);
      $('playing').textContent = current
        ? `${queue.state === 'pause' ? 'Paused' : 'Playing'}: ${live.current !== null ? songName(live.current) : current.file}`
        : 'Nothing is playing.';
      redraw();
    } catch (e) {
      await new Promise((wake) => setTimeout(wake, 1000));
    }
  }
}

function hideMenu() { $('menu').hidden = true; }

function button(box, text, action) {
  const b = document.createElement('button');
  b.textContent = text;
  b.onclick = async () => {
    hideMenu();
    try { await action(); } catch (e) { say(e.message); }
  };
  box.append(b);
  return b;
}

// The actions on one song, where it was clicked.
function showMenu(rank, x, y) {
  const menu = $('menu');
  menu.replaceChildren();
  const title = document.createElement('div');
  title.className = 'song';
  title.textContent = songName(rank);
  menu.append(title);
  const file = map.texts.files[rank];
  button(menu, 'Play next', async () => {
    await send('/api/queue', { mode: 'next', paths: [file] });
    say(`${songName(rank)} plays next.`);
  });
  button(menu, 'Queue the 20 closest from here', async () => {
    const reply = await send('/api/queue', { mode: 'next', similar: { path: file, n: 21 } });
    say(`Queued ${reply.queued.length} songs after the song playing.`);
  });
  if (pick.pathFrom === null || pick.pathFrom === rank) {
    button(menu, 'Path to…', () => { pick.pathFrom = rank; say('Now click the song the path leads to.'); redraw(); });
  } else {
    button(menu, `Path from ${songName(pick.pathFrom)} to here`, () => showPath(pick.pathFrom, rank));
  }
  menu.style.left = `${Math.min(x + 8, window.innerWidth - 340)}px`;
  menu.style.top = `${Math.min(y + 8, window.innerHeight - 140)}px`;
  menu.hidden = false;
}

function showPanel(text, actions) {
  const panel = $('panel');
  panel.replaceChildren(document.createTextNode(text));
  for (const [label, action] of actions) {
    const b = document.createElement('button');
    b.textContent = label;
    b.onclick = async () => { try { await action(); } catch (e) { say(e.message); } };
    panel.append(b);
  }
  panel.hidden = false;
}
function forget() {
  pick.selected = null; pick.path = null; pick.pathFrom = null;
  window.velmix.path = null;
  $('panel').hidden = true;
  redraw();
}

async function showPath(from, to) {
  const ask = { from: map.texts.files[from], to: map.texts.files[to], n: 10 };
  const res = await fetch('/api/path?' + new URLSearchParams(ask));
  const reply = await res.json();
  if (!res.ok) throw new Error(reply.error);
  pick.path = reply.songs.map((s) => map.rankOfFile.get(s.file)).filter((r) => r !== undefined);
  pick.pathFrom = null;
  window.velmix.path = reply.songs.map((s) => s.file);
  redraw();
  showPanel(`A path of ${reply.songs.length} songs.`, [
    // The songs drawn, as they are: asked again, the path could differ
    // (the queue's songs are left out of a new one).
    ['Queue it', async () => {
      await send('/api/queue', { mode: 'append', paths: reply.songs.map((s) => s.file) });
      say('The path is queued.');
      forget();
    }],
    ['Forget it', forget],
  ]);
}

function select(inside) {
  const chosen = new Uint8Array(map.n), files = [];
  for (let i = 0; i < map.n; i++) {
    const [sx, sy] = toScreen(i);
    if (inside(sx, sy)) { chosen[i] = 1; files.push(map.texts.files[i]); }
  }
  if (!files.length) return forget();
  pick.selected = chosen;
  redraw();
  showPanel(`${files.length} songs selected.`, [
    ['Queue them', async () => { await send('/api/queue', { mode: 'append', paths: files }); say(`Queued ${files.length} songs.`); forget(); }],
    ['Save as a playlist…', () => save(files)],
    ['Clear', forget],
  ]);
}
async function save(files) {
  const name = prompt('The name of the stored playlist:');
  if (!name) return;
  try {
    await send('/api/save', { name, paths: files });
  } catch (e) {
    if (e.status !== 409 || !confirm(`${e.message}\nReplace it?`)) throw e;
    await send('/api/save', { name, paths: files, replace: true });
  }
  say(`Saved ${files.length} songs as ${name}.`);
  forget();
}
function inPolygon(points, x, y) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i], [xj, yj] = points[j];
    if ((yi > y) !== (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function showTip(rank, x, y) {
  const tip = $('tip');
  if (rank === null) { tip.hidden = true; return; }
  const t = map.texts;
  tip.replaceChildren();
  const lines = [[t.titles[rank] || t.files[rank], 'title'], [t.artists[map.artist[rank]] || 'Unknown artist'],
                 [t.albums[map.album[rank]] || 'Unknown album'], [minutes(map.duration[rank])]];
  for (const [text, cls] of lines) {
    const div = document.createElement('div');
    div.textContent = text;
    if (cls) div.className = cls;
    tip.append(div);
  }
  tip.style.left = `${Math.min(x + 14, window.innerWidth - 370)}px`;
  tip.style.top = `${y + 14}px`;
  tip.hidden = false;
}

canvas.addEventListener('mousedown', (e) => {
  hideMenu();
  const mode = $('drag').value;
  pick.drag = { mode, sx: e.offsetX, sy: e.offsetY, x0: e.offsetX, y0: e.offsetY, x1: e.offsetX, y1: e.offsetY,
                points: [[e.offsetX, e.offsetY]], moved: false, cx: view.cx, cy: view.cy };
});
canvas.addEventListener('mousemove', (e) => {
  const drag = pick.drag;
  if (drag) {
    if (Math.hypot(e.offsetX - drag.sx, e.offsetY - drag.sy) > 4) drag.moved = true;
    if (drag.mode === 'pan' && drag.moved) {
      view.cx = drag.cx - (e.offsetX - drag.sx) / view.scale;
      view.cy = drag.cy + (e.offsetY - drag.sy) / view.scale;
    } else if (drag.mode === 'box') {
      [drag.x0, drag.x1] = [Math.min(drag.sx, e.offsetX), Math.max(drag.sx, e.offsetX)];
      [drag.y0, drag.y1] = [Math.min(drag.sy, e.offsetY), Math.max(drag.sy, e.offsetY)];
    } else if (drag.mode === 'lasso') {
      const [lx, ly] = drag.points[drag.points.length - 1];
      if (Math.hypot(e.offsetX - lx, e.offsetY - ly) > 3) drag.points.push([e.offsetX, e.offsetY]);
    }
    redraw();
    return;
  }
  const rank = songAt(e.offsetX, e.offsetY);
  if (rank !== pick.hover) { pick.hover = rank; redraw(); }
  showTip(rank, e.clientX, e.clientY);
});
canvas.addEventListener('mouseup', (e) => {
  const drag = pick.drag;
  pick.drag = null;
  if (!drag) return;
  if (!drag.moved) {
    const rank = songAt(e.offsetX, e.offsetY);
    if (rank !== null) showMenu(rank, e.clientX, e.clientY);
  } else if (drag.mode === 'box') {
    select((x, y) => x >= drag.x0 && x <= drag.x1 && y >= drag.y0 && y <= drag.y1);
  } else if (drag.mode === 'lasso' && drag.points.length > 2) {
    select((x, y) => inPolygon(drag.points, x, y));
  }
  redraw();
});
canvas.addEventListener('mouseleave', () => { pick.hover = null; $('tip').hidden = true; redraw(); });
canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  const [dx, dy] = toData(e.offsetX, e.offsetY);
  view.scale = Math.max(view.fitScale / 4, Math.min(view.fitScale * 2000, view.scale * Math.exp(-e.deltaY / 500)));
  // The point under the pointer stays where it is.
  view.cx = dx - (e.offsetX - canvas.width / 2) / view.scale;
  view.cy = dy + (e.offsetY - canvas.height / 2) / view.scale;
  redraw();
}, { passive: false });

// The colours of the commonest genres, artists or albums.
function legend() {
  const kinds = map[view.colour], names = map.texts[view.colour + 's'], colours = palette(view.colour);
  const counts = new Map();
  for (let i = 0; i < map.n; i++) counts.set(kinds[i], (counts.get(kinds[i]) || 0) + 1);
  const box = $('legend');
  box.replaceChildren();
  for (const [k, count] of [...counts].sort((a, b) => b[1] - a[1]).slice(0, 12)) {
    const row = document.createElement('div'), dot = document.createElement('span');
    const c = colours[k];
    dot.className = 'dot';
    dot.style.background = `rgb(${c & 255},${(c >> 8) & 255},${(c >> 16) & 255})`;
    row.append(dot, document.createTextNode(`${names[k] || 'none'} (${count})`));
    box.append(row);
  }
  box.hidden = counts.size === 0;
}

$('colour').addEventListener('change', (e) => { view.colour = e.target.value; legend(); redraw(); });
$('search-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const query = $('search').value.trim().toLowerCase();
  if (!query) return;
  const t = map.texts;
  let found = null;
  for (let i = 0; i < map.n && found === null; i++) {
    if ((t.artists[map.artist[i]] || '').toLowerCase() === query) found = i;
  }
  for (let i = 0; i < map.n && found === null; i++) {
    if ((t.titles[i] || '').toLowerCase().includes(query) || (t.artists[map.artist[i]] || '').toLowerCase().includes(query)) found = i;
  }
  if (found === null) { say(`Nothing matches "${$('search').value}".`); return; }
  pick.found = found;
  view.cx = map.x[found];
  view.cy = map.y[found];
  view.scale = Math.max(view.scale, view.fitScale * 4);
  say(songName(found));
  redraw();
});
window.addEventListener('resize', resize);
window.addEventListener('keydown', (e) => { if (e.key === 'Escape') { hideMenu(); forget(); } });

(async () => {
  canvas.width = window.innerWidth;
  canvas.height = Math.max(1, window.innerHeight - 41);
  try {
    await loadMap();
  } catch (e) {
    say(e.message, 3600);
    return;
  }
  fit();
  draw();
  legend();
  follow();
})();
