// The live thermal view: pictures arrive as raw temperatures on /stream and
// are coloured, upscaled and marked here, so the board sends 768 numbers per
// picture and never an image.
"use strict";

const ROWS = 24;
const COLUMNS = 32;
const UPSCALE = 10; // rendered pixels per sensor pixel, before the browser's own smoothing
const RATE_WINDOW_MS = 3000;
const EXPORT_SCALE = 20;
// A picture is late when its delay exceeds the connection's least delay by more
// than the greater of LATE_MS and LATE_PICTURES pictures' time. LATE_MS is above
// what the server itself may hold a viewer back (a picture up to a second old
// from its store, half a second more in its send queue) and a wireless link's
// hiccups. At the slow rates it is two pictures' time: a new connection starts
// at the newest picture, itself up to a picture's time old, so a viewer less
// behind would gain little by one.
const LATE_MS = 2000;
const LATE_PICTURES = 2;
// Pictures late for this long are a full buffer on the way, not a burst of old
// ones read at once after the tab was busy: the connection is dropped for a
// new one, which starts at the newest picture.
const LATE_FOR_MS = 1000;
// The least delay may rise this much per second of the connection, so that two
// clocks drifting apart (crystals tens of ppm apart, a clock the kernel slews for
// NTP at 500 ppm at most) do not make its pictures late after hours; a filling
// buffer makes them later far faster.
const CLOCK_DRIFT = 1e-3;

const $ = (id) => document.getElementById(id);
const thermal = $("thermal");
const overlay = $("overlay");
const colourbar = $("colourbar");

const state = {
  recordSize: 0,
  notMeasured: -32768,
  maps: {},
  lut: null, // Uint8Array of 256 RGB triples
  latest: null, // newest picture received
  shown: null, // picture on screen (differs from latest while paused)
  range: null, // [low, high] of the picture on screen
  paused: false,
  locked: false,
  arrivals: [],
  pointer: null, // {row, column} under the pointer
  writable: false,
  settingsEdited: false, // the settings form holds changes not yet applied
  intervalMs: 1000, // the sensor's frame period; a picture takes two frames
  status: null, // the server's latest /status
  caughtUp: { times: 0, behindS: 0 }, // connections dropped for late pictures, and how late the last were
};

// -- colour maps --------------------------------------------------------------

function buildLut(anchors) {
  const lut = new Uint8Array(256 * 3);
  const last = anchors.length - 1;
  for (let i = 0; i < 256; i++) {
    const position = (i / 255) * last;
    const k = Math.min(Math.floor(position), last - 1);
    const f = position - k;
    for (let c = 0; c < 3; c++) {
      lut[i * 3 + c] = Math.round(anchors[k][c] + (anchors[k + 1][c] - anchors[k][c]) * f);
    }
  }
  return lut;
}

function selectMap(name) {
  if (!state.maps[name]) name = Object.keys(state.maps)[0];
  state.lut = buildLut(state.maps[name]);
  $("colormap").value = name;
  try { localStorage.setItem("qir7311.colormap", name); } catch (e) { /* private mode */ }
  drawColourbar();
  if (state.shown) draw(state.shown);
}

// -- pictures -----------------------------------------------------------------

function decode(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const values = new Float32Array(ROWS * COLUMNS);
  let min = Infinity, max = -Infinity, minAt = 0, maxAt = 0;
  for (let i = 0; i < values.length; i++) {
    const raw = view.getInt16(16 + 2 * i, true);
    const t = raw === state.notMeasured ? NaN : raw / 100;
    values[i] = t;
    if (t < min) { min = t; minAt = i; }
    if (t > max) { max = t; maxAt = i; }
  }
  const c = (ROWS / 2 - 1) * COLUMNS + COLUMNS / 2 - 1;
  return {
    number: view.getUint32(0, true),
    timestamp: view.getFloat64(4, true),
    ambient: view.getFloat32(12, true),
    values, min, max, minAt, maxAt,
    centre: (values[c] + values[c + 1] + values[c + COLUMNS] + values[c + COLUMNS + 1]) / 4,
  };
}

// The pictures of one read of the stream, oldest first. Only the newest is
// drawn: a page that draws more slowly than the pictures come then still reads
// them as fast as they come, and is shown the newest of each read.
function received(pictures, path) {
  const now = performance.now();
  for (let i = 0; i < pictures.length; i++) state.arrivals.push(now);
  while (state.arrivals.length > 2 && now - state.arrivals[0] > RATE_WINDOW_MS) state.arrivals.shift();
  const picture = pictures[pictures.length - 1];
  state.latest = picture;
  lastRecordAt = now;
  const lateMs = lateness(path, picture, now);
  if (lateMs > 0) {
    setConnection("behind", `behind by ${Math.round(lateMs / 1000)} s`);
  } else if (connection === "waiting" || connection === "behind") {
    setConnection("live", liveText(state.status));
  }
  if (!state.paused) show(picture);
  showRate();
}

// A connection's path: how long its pictures take from the board's clock to
// the page's, at least, and since when they have been late.
function newPath() {
  return { least: Infinity, leastAt: 0, lateSince: null, behindMs: 0 };
}

// How much later than the path's least delay a picture arrived, in ms; 0 when
// it is not late. The board's clock and the browser's may differ by any
// amount, so a delay means something only against the least one seen: the
// path's own. The page's side is its monotonic clock, which a change of the
// browser's time does not move. Sets path.behindMs once pictures have stayed
// late LATE_FOR_MS.
function lateness(path, picture, now) {
  const delay = now - picture.timestamp * 1000;
  const least = path.least + (now - path.leastAt) * CLOCK_DRIFT;
  if (delay < least) { path.least = delay; path.leastAt = now; }
  const lateMs = delay - Math.min(least, delay);
  if (lateMs <= Math.max(LATE_MS, LATE_PICTURES * 2 * state.intervalMs)) { path.lateSince = null; return 0; }
  if (path.lateSince === null) path.lateSince = now;
  if (now - path.lateSince >= LATE_FOR_MS) path.behindMs = lateMs;
  return lateMs;
}

function autoRange(p) {
  // At least one degree wide, so the noise of a uniform scene is not stretched over the scale.
  let low = p.min, high = p.max;
  if (!(high - low >= 1)) { const mid = (low + high) / 2; low = mid - 0.5; high = mid + 0.5; }
  return [low, high];
}

function currentRange(p) {
  if (state.locked) {
    const low = parseFloat($("range-low").value), high = parseFloat($("range-high").value);
    if (Number.isFinite(low) && Number.isFinite(high) && high > low) return [low, high];
  }
  return autoRange(p);
}

function show(p) {
  state.shown = p;
  draw(p);
  const fmt = (t) => (Number.isFinite(t) ? `${t.toFixed(2)} °C` : "–");
  const at = (i) => `row ${Math.floor(i / COLUMNS)}, column ${i % COLUMNS}`;
  $("maximum").textContent = fmt(p.max);
  $("maximum").title = at(p.maxAt);
  $("minimum").textContent = fmt(p.min);
  $("minimum").title = at(p.minAt);
  $("centre").textContent = fmt(p.centre);
  $("ambient").textContent = fmt(p.ambient);
  const time = new Date(p.timestamp * 1000).toLocaleTimeString([], { hour12: false });
  $("picture").textContent = `#${p.number} · ${time}`;
  $("picture").dataset.number = p.number;
  document.title = `${p.max.toFixed(1)} °C · QIR7311 live`;
  showPointer();
}

function showRate() {
  const a = state.arrivals;
  const rate = a.length >= 2 ? ((a.length - 1) * 1000) / (a[a.length - 1] - a[0]) : 0;
  $("rate").textContent = `${rate.toFixed(1)} pictures/s`;
  $("rate").dataset.rate = rate.toFixed(3);
}

// -- drawing ------------------------------------------------------------------

const image = thermal.getContext("2d").createImageData(COLUMNS * UPSCALE, ROWS * UPSCALE);
// Bilinear weights between sensor pixel centres, made once for each rendered column and row.
function axis(length) {
  const lower = new Int32Array(length * UPSCALE), weight = new Float32Array(length * UPSCALE);
  for (let i = 0; i < length * UPSCALE; i++) {
    const at = Math.min(Math.max((i + 0.5) / UPSCALE - 0.5, 0), length - 1);
    lower[i] = Math.min(Math.floor(at), length - 2);
    weight[i] = at - lower[i];
  }
  return { lower, weight };
}
const xs = axis(COLUMNS), ys = axis(ROWS);

function draw(p) {
  const [low, high] = (state.range = currentRange(p));
  const lut = state.lut, data = image.data, v = p.values, scale = 255 / (high - low);
  let o = 0;
  for (let y = 0; y < ROWS * UPSCALE; y++) {
    const r0 = ys.lower[y] * COLUMNS, r1 = r0 + COLUMNS, wy = ys.weight[y];
    for (let x = 0; x < COLUMNS * UPSCALE; x++) {
      const c = xs.lower[x], wx = xs.weight[x];
      const top = v[r0 + c] + (v[r0 + c + 1] - v[r0 + c]) * wx;
      const bottom = v[r1 + c] + (v[r1 + c + 1] - v[r1 + c]) * wx;
      const t = top + (bottom - top) * wy;
      if (Number.isNaN(t)) {
        data[o] = data[o + 1] = data[o + 2] = 96;
      } else {
        const k = 3 * Math.min(255, Math.max(0, Math.round((t - low) * scale)));
        data[o] = lut[k]; data[o + 1] = lut[k + 1]; data[o + 2] = lut[k + 2];
      }
      data[o + 3] = 255;
      o += 4;
    }
  }
  thermal.getContext("2d").putImageData(image, 0, 0);
  drawMarks(p);
  drawTicks(low, high);
  if (!state.locked) { $("range-low").value = low.toFixed(1); $("range-high").value = high.toFixed(1); }
}

function fitOverlay() {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(overlay.clientWidth * ratio), height = Math.round(overlay.clientHeight * ratio);
  if (overlay.width !== width || overlay.height !== height) { overlay.width = width; overlay.height = height; }
  return ratio;
}

function marks(ctx, p, width, height, ratio) {
  const cell = width / COLUMNS;
  const centreOf = (i) => [((i % COLUMNS) + 0.5) * cell, (Math.floor(i / COLUMNS) + 0.5) * (height / ROWS)];
  ctx.lineWidth = 2 * ratio;
  ctx.font = `${Math.round(12 * ratio)}px system-ui, sans-serif`;
  ctx.textBaseline = "middle";
  const label = (text, x, y) => {
    const w = ctx.measureText(text).width;
    const tx = x + cell * 0.7 + w < width ? x + cell * 0.7 : x - cell * 0.7 - w;
    ctx.lineWidth = 3 * ratio; ctx.strokeStyle = "rgba(0,0,0,0.8)"; ctx.strokeText(text, tx, y);
    ctx.fillText(text, tx, y); ctx.lineWidth = 2 * ratio;
  };
  const ring = (i, colour, text) => {
    const [x, y] = centreOf(i);
    ctx.strokeStyle = colour; ctx.fillStyle = colour;
    ctx.beginPath(); ctx.arc(x, y, Math.max(cell * 0.45, 4 * ratio), 0, 2 * Math.PI);
    // A dark edge keeps the ring visible on the brightest colours of every map.
    ctx.lineWidth = 4 * ratio; ctx.strokeStyle = "rgba(0,0,0,0.7)"; ctx.stroke();
    ctx.lineWidth = 2 * ratio; ctx.strokeStyle = colour; ctx.stroke();
    label(text, x, y);
  };
  if (Number.isFinite(p.max)) ring(p.maxAt, "#ffffff", `max ${p.max.toFixed(1)}`);
  if (Number.isFinite(p.min)) ring(p.minAt, "#5ac8ff", `min ${p.min.toFixed(1)}`);
  const cx = width / 2, cy = height / 2, arm = cell * 0.8;
  ctx.fillStyle = "#ffffff";
  ctx.beginPath(); ctx.moveTo(cx - arm, cy); ctx.lineTo(cx + arm, cy); ctx.moveTo(cx, cy - arm); ctx.lineTo(cx, cy + arm);
  ctx.lineWidth = 4 * ratio; ctx.strokeStyle = "rgba(0,0,0,0.7)"; ctx.stroke();
  ctx.lineWidth = 2 * ratio; ctx.strokeStyle = "#ffffff"; ctx.stroke();
  if (Number.isFinite(p.centre)) label(p.centre.toFixed(1), cx, cy + arm * 0.6);
}

function drawMarks(p) {
  const ratio = fitOverlay();
  const ctx = overlay.getContext("2d");
  ctx.clearRect(0, 0, overlay.width, overlay.height);
  marks(ctx, p, overlay.width, overlay.height, ratio);
  if (state.pointer) {
    const cellW = overlay.width / COLUMNS, cellH = overlay.height / ROWS;
    ctx.strokeStyle = "rgba(255,255,255,0.9)"; ctx.lineWidth = 1.5 * ratio;
    ctx.strokeRect(state.pointer.column * cellW, state.pointer.row * cellH, cellW, cellH);
  }
}

function drawColourbar() {
  const ctx = colourbar.getContext("2d");
  const bar = ctx.createImageData(1, 256);
  for (let i = 0; i < 256; i++) { // hottest at the top
    const k = 3 * (255 - i);
    bar.data.set([state.lut[k], state.lut[k + 1], state.lut[k + 2], 255], 4 * i);
  }
  ctx.putImageData(bar, 0, 0);
}

function tickValues(low, high) {
  return [0, 0.25, 0.5, 0.75, 1].map((f) => high - (high - low) * f);
}

function drawTicks(low, high) {
  const ticks = $("ticks");
  if (ticks.children.length !== 5) {
    ticks.replaceChildren(...Array.from({ length: 5 }, (_, k) => {
      const span = document.createElement("span");
      span.style.top = `${k * 25}%`;
      return span;
    }));
  }
  tickValues(low, high).forEach((t, k) => { ticks.children[k].textContent = `${t.toFixed(1)}°`; });
}

// -- the pointer --------------------------------------------------------------

function pointerAt(event) {
  const box = overlay.getBoundingClientRect();
  const column = Math.floor(((event.clientX - box.left) / box.width) * COLUMNS);
  const row = Math.floor(((event.clientY - box.top) / box.height) * ROWS);
  if (row < 0 || row >= ROWS || column < 0 || column >= COLUMNS) return null;
  return { row, column };
}

function showPointer() {
  const out = $("pointer"), where = $("pointer-at"), marker = $("bar-pointer");
  const p = state.shown, at = state.pointer;
  if (!p || !at) {
    out.textContent = "–";
    where.textContent = "point at the picture";
    marker.hidden = true;
    delete out.dataset.celsius;
    return;
  }
  const t = p.values[at.row * COLUMNS + at.column];
  out.textContent = Number.isFinite(t) ? `${t.toFixed(2)} °C` : "not measured";
  out.dataset.celsius = Number.isFinite(t) ? t.toFixed(2) : "";
  where.textContent = `row ${at.row}, column ${at.column}`;
  const [low, high] = state.range;
  marker.hidden = !Number.isFinite(t);
  const f = Math.min(1, Math.max(0, (high - t) / (high - low)));
  marker.style.top = `calc(0.5rem + (100% - 1rem) * ${f})`;
}

function pointerMoved(event) {
  state.pointer = pointerAt(event);
  showPointer();
  if (state.shown) drawMarks(state.shown);
}
overlay.addEventListener("pointermove", pointerMoved);
overlay.addEventListener("pointerdown", pointerMoved);
overlay.addEventListener("pointerleave", (event) => {
  if (event.pointerType === "mouse") { state.pointer = null; showPointer(); if (state.shown) drawMarks(state.shown); }
});

// -- controls -----------------------------------------------------------------

$("colormap").addEventListener("change", (e) => selectMap(e.target.value));

for (const radio of document.querySelectorAll('input[name="range"]')) {
  radio.addEventListener("change", () => {
    state.locked = document.querySelector('input[name="range"]:checked').value === "locked";
    $("range-low").disabled = $("range-high").disabled = !state.locked;
    if (state.shown) show(state.shown);
  });
}
for (const id of ["range-low", "range-high"]) {
  $(id).addEventListener("input", () => { if (state.shown) show(state.shown); });
}

function setPaused(paused) {
  state.paused = paused;
  $("pause").textContent = paused ? "Resume" : "Pause";
  $("pause").setAttribute("aria-pressed", String(paused));
  showBadge();
  if (!paused && state.latest) show(state.latest);
}
$("pause").addEventListener("click", () => setPaused(!state.paused));

function showBadge() {
  const badge = $("badge");
  const stale = connection !== "live";
  badge.hidden = !state.paused && !stale;
  badge.textContent = state.paused ? "paused"
    : connection === "waiting" || connection === "behind" ? $("connection-text").textContent
    : "waiting for pictures";
}

$("download").addEventListener("click", () => {
  const p = state.shown;
  if (!p) return;
  const w = COLUMNS * EXPORT_SCALE, h = ROWS * EXPORT_SCALE, panel = 90;
  const out = document.createElement("canvas");
  out.width = w + panel; out.height = h;
  const ctx = out.getContext("2d");
  ctx.fillStyle = "#000"; ctx.fillRect(0, 0, out.width, out.height);
  ctx.imageSmoothingEnabled = true; ctx.imageSmoothingQuality = "high";
  ctx.drawImage(thermal, 0, 0, w, h);
  marks(ctx, p, w, h, 1);
  ctx.drawImage(colourbar, w + 10, 10, 16, h - 20);
  ctx.fillStyle = "#fff"; ctx.font = "12px system-ui, sans-serif"; ctx.textBaseline = "middle";
  tickValues(...state.range).forEach((t, k) => ctx.fillText(`${t.toFixed(1)} °C`, w + 32, 10 + ((h - 21) * k) / 4));
  out.toBlob((blob) => {
    const a = document.createElement("a");
    const stamp = new Date(p.timestamp * 1000).toISOString().replace(/[:]/g, "").replace(/\..*/, "");
    a.href = URL.createObjectURL(blob);
    a.download = `qir7311-${stamp}-${p.number}.png`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }, "image/png");
});

// -- sensor settings ----------------------------------------------------------

function showSettings(s) {
  state.intervalMs = 1000 / s.refresh_rate_hz;
  for (const id of ["refresh-rate", "emissivity", "reflected", "apply"]) $(id).disabled = !state.writable;
  if (state.settingsEdited) return;
  const select = $("refresh-rate");
  if (select.options.length === 0) {
    for (let code = 0; code < 8; code++) {
      const hz = 2 ** (code - 1);
      select.add(new Option(`${hz} Hz (code ${code})`, String(code)));
    }
  }
  select.value = String(s.refresh_rate);
  $("emissivity").value = s.emissivity;
  $("reflected").value = s.reflected_temperature === null ? "" : s.reflected_temperature;
}
for (const id of ["refresh-rate", "emissivity", "reflected"]) {
  $(id).addEventListener("input", () => { state.settingsEdited = true; });
}

function note(text, error) {
  $("settings-note").textContent = text;
  $("settings-note").classList.toggle("error", Boolean(error));
}

$("apply").addEventListener("click", async () => {
  const reflected = $("reflected").value.trim();
  const body = {
    refresh_rate: parseInt($("refresh-rate").value, 10),
    emissivity: parseFloat($("emissivity").value),
    reflected_temperature: reflected === "" ? null : parseFloat(reflected),
  };
  try {
    const response = await fetch("/settings", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error((await response.text()).trim());
    state.settingsEdited = false;
    showSettings(await response.json());
    note("applied", false);
  } catch (e) {
    note(e.message, true);
  }
});

// -- the connection -----------------------------------------------------------

let connection = "connecting";
let lastRecordAt = 0;
let retryMs = 500;
let dropStream = () => {};

function setConnection(value, text) {
  connection = value;
  $("connection").dataset.state = value;
  $("connection-text").textContent = text;
  showBadge();
}

async function loadStatus() {
  const response = await fetch("/status", { cache: "no-store" });
  if (response.status === 401) throw new Error("access token needed: open this page as /?token=…");
  if (!response.ok) throw new Error(`status: HTTP ${response.status}`);
  const status = await response.json();
  state.status = status;
  state.recordSize = status.record.size;
  state.notMeasured = status.record.not_measured;
  state.writable = status.writable;
  if (Object.keys(state.maps).length === 0) {
    state.maps = status.colormaps;
    const select = $("colormap");
    for (const name of Object.keys(state.maps)) select.add(new Option(name, name));
    let saved = null;
    try { saved = localStorage.getItem("qir7311.colormap"); } catch (e) { /* private mode */ }
    selectMap(saved || Object.keys(state.maps)[0]);
  }
  showSettings(status.settings);
  if (!state.writable) note("Read-only: start serve with --token to change settings here.", false);
  else if ($("settings-note").textContent.startsWith("Read-only")) note("", false);
  return status;
}

async function connect() {
  const abort = new AbortController();
  dropStream = () => abort.abort();
  lastRecordAt = performance.now();
  // A stream that stays silent far longer than the sensor's period has died on
  // the way (a sleeping phone, a lost network): start a new one.
  const watchdog = setInterval(() => {
    if (performance.now() - lastRecordAt > 10000 + 4 * state.intervalMs) abort.abort();
  }, 1000);
  try {
    const status = await loadStatus();
    const response = await fetch("/stream", { cache: "no-store", signal: abort.signal });
    if (!response.ok) throw new Error(`stream: HTTP ${response.status}`);
    lastRecordAt = performance.now();
    // After late pictures, the one on screen stays late until the first of this stream.
    if (connection !== "behind") setConnection("live", liveText(status));
    retryMs = 500;
    const reader = response.body.getReader();
    const path = newPath();
    let pending = new Uint8Array(0);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const joined = new Uint8Array(pending.length + value.length);
      joined.set(pending); joined.set(value, pending.length);
      const pictures = [];
      let at = 0;
      for (; joined.length - at >= state.recordSize; at += state.recordSize) {
        pictures.push(decode(joined.subarray(at, at + state.recordSize)));
      }
      pending = joined.slice(at);
      if (pictures.length > 0) received(pictures, path);
      if (path.behindMs > 0) break;
    }
    if (path.behindMs > 0) {
      // What waits in the buffers on the way is only older pictures: drop it all.
      abort.abort();
      state.caughtUp.times += 1;
      state.caughtUp.behindS = Math.round(path.behindMs / 1000);
      setConnection("behind", `behind by ${state.caughtUp.behindS} s, reconnecting`);
      retryMs = 0;
    } else {
      setConnection("connecting", "server closed the stream, reconnecting");
    }
  } catch (e) {
    setConnection("offline", e.name === "AbortError" ? "no pictures, reconnecting" : `${e.message}, retrying`);
  } finally {
    clearInterval(watchdog);
  }
  setTimeout(connect, retryMs);
  retryMs = Math.min(Math.max(retryMs * 2, 500), 5000);
}

function liveText(status) {
  const { times, behindS } = state.caughtUp;
  const caughtUp = times === 0 ? "" : ` (was ${behindS} s behind, reconnected${times > 1 ? ` ${times} times` : ""})`;
  return (status && status.error ? `live, sensor: ${status.error}` : "live") + caughtUp;
}

function waitingText(status) {
  return status && status.error ? `waiting, sensor: ${status.error}` : "waiting for pictures";
}

// Refresh the sensor's state now and then: settings changed from another page, a sensor error.
setInterval(async () => {
  if (connection !== "live") return;
  try {
    const status = await loadStatus();
    if (connection === "live") $("connection-text").textContent = liveText(status);
  } catch (e) { /* the stream's own failure reconnects */ }
}, 5000);

// Pictures that stop while the stream stays open: after two of the sensor's
// periods (one second at least, for the jitter of fast rates) the page says so,
// with the sensor's last error, and the rate falls to 0.
async function checkStalled() {
  const silentMs = performance.now() - lastRecordAt;
  if ((connection === "live" || connection === "behind") && silentMs > Math.max(2 * state.intervalMs, 1000)) {
    setConnection("waiting", waitingText(null));
    state.arrivals = [];
    showRate();
  }
  if (connection !== "waiting") return;
  try {
    const status = await loadStatus();
    if (connection === "waiting") setConnection("waiting", waitingText(status));
  } catch (e) { /* the stream's watchdog reconnects */ }
}
setInterval(checkStalled, 500);

// A page the browser froze (a background tab, to save power) reads nothing, and
// its stream does not deliver again once it resumes: the page would wait for
// the watchdog with a picture that is old. The stream goes on freezing; the
// retry, its time passed, opens a new one as soon as the page resumes.
document.addEventListener("freeze", () => dropStream());

new ResizeObserver(() => { if (state.shown) drawMarks(state.shown); }).observe(overlay);
setPaused(false);
connect();
