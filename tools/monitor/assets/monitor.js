// The live monitor's page: the server sends its state once, then what changed, about
// three times a second. Everything shown is kept in window.vqMonitor, so that it can be
// inspected (and tested) from the page itself.
//
// One colour per channel in every plot, one dash pattern per deviation; every curve is
// named in a legend. Deviations of fractional frequency (ADEV, MDEV, ...) are
// dimensionless; TDEV is in seconds and has an axis of its own.
'use strict';

const vqMonitor = {
  state: null,        // the latest update, as the server sent it
  traces: {},         // channel: {t: [], y: [], x: [], v: version}
  events: [],         // [{seq, t, text, gap}], the latest 1000
  charts: {},         // channel: Dygraph
  sigmaChart: null,
  chartKeys: {},      // chart slot: what it was made for
  sigmaSeries: [],    // [{label, ch, dev, color, dash, axis, compare}], as the sigma-tau plot draws them
  singleTerm: [],     // [{ch, dev, tau, dev value}]: marked, not drawn as data
  guides: [],         // [{slope, text}]: the slope guides drawn
  view: 'y',          // 'y' fractional frequency, 'x' time error
  shown: {},          // deviation name: shown in the sigma-tau plot
  updates: 0,
  printed: {},        // channel: {deviation: [{tau, text}]}: the values as the table prints them
  compares: {},       // name: {channels: {ch: {sigma: {dev: [points]}}}, ended}
  compare: '',        // the name laid beside the live run; '' none
  hat: null,          // the cornered hat as the server last worked it out
  spectra: null,      // the channels' spectra as the server last worked them out
  hatMethod: 'classic',
  hatDev: '',         // the deviation the clocks' plot shows; '' the first
  hatChart: null,
  hatSeries: [],      // [{label, clock, color, dash}], as the clocks' plot draws them
  hatNegative: [],    // [{clock, tau, value}]: negative variances, marked at sqrt(|variance|)
  hatRows: [],
  hatGuides: [],
  psdQuantity: 'L',   // 'L' dBc/Hz, 'sphi' rad^2/Hz, 'sy' 1/Hz
  psdChart: null,
  psdSeries: [],      // [{label, ch, color}]
  psdGuides: [],
};
window.vqMonitor = vqMonitor;

const kMaxEvents = 1000;
// Twelve well-separated colours; channels 13 to 24 take them darker.
const palette = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#e377c2', '#17becf',
                 '#bcbd22', '#7f7f7f', '#393b79', '#637939'];
const dashes = {oadev: [], adev: [2, 3], mdev: [9, 4], tdev: [9, 3, 2, 3], hdev: [14, 4], ohdev: [4, 2, 1, 2]};
const kTimeDeviations = new Set(['tdev']);
// Power-law noises: the slope of sigma_y(tau) on log-log axes (MDEV alone tells white PM).
const guides = [
  {slope: -1.5, text: '−3/2  white PM (MDEV)'},
  {slope: -1, text: '−1  white, flicker PM'},
  {slope: -0.5, text: '−1/2  white FM'},
  {slope: 0, text: '0  flicker FM'},
  {slope: 0.5, text: '+1/2  random-walk FM'},
];

function $(id) { return document.getElementById(id); }

function channelColor(ch) {
  const n = (Number(ch) - 1) % 24;
  const base = palette[n % palette.length];
  if (n < palette.length) return base;
  const dark = [1, 3, 5].map(i => Math.round(parseInt(base.substr(i, 2), 16) * 0.6).toString(16).padStart(2, '0'));
  return '#' + dark.join('');
}

function faded(color, alpha) {
  const [r, g, b] = [1, 3, 5].map(i => parseInt(color.substr(i, 2), 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

function devName(dev) { return dev.toUpperCase(); }

function fmt(v, digits) {
  if (v === null || v === undefined || !isFinite(v)) return '–';
  return Number(v).toExponential(digits);
}

// Measurement time (s) to clock time (UTC): the server says when a measurement of a known
// time arrived.
function clockMs(t) {
  const c = vqMonitor.state && vqMonitor.state.clock;
  return c ? c.utcMs + (t - c.t) * 1000 : t * 1000;
}

function utcText(ms) { return new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC'); }

function escapeText(s) {
  const d = document.createElement('div');
  d.textContent = s;
  return d.innerHTML;
}

// A legend entry: a line as the plot draws it, then the name.
function legendItem(item) {
  const dash = item.dash && item.dash.length ? `stroke-dasharray="${item.dash.join(' ')}"` : '';
  const marker = item.marker === 'triangle' ? '<path d="M9 2 L19 2 L14 11 Z" fill="none" stroke="#a40" stroke-width="1.5"/>' :
      item.marker ? '<circle cx="14" cy="6" r="3.5" fill="none" stroke="#444" stroke-width="1.3"/>' :
      `<line x1="1" y1="6" x2="29" y2="6" stroke="${item.color}" stroke-width="${item.width || 2}" ${dash}/>`;
  return `<span class="item" data-label="${escapeText(item.label)}" data-color="${item.color || ''}" ` +
         `data-marker="${item.marker || ''}" ` +
         `data-dash="${(item.dash || []).join(' ')}" data-width="${item.width || 2}"><svg width="30" height="12">${marker}</svg>` +
         `${escapeText(item.label)}</span>`;
}

function applyTrace(ch, tr) {
  let t = vqMonitor.traces[ch];
  if (!t || tr.from === 0 || t.v !== tr.v || t.t.length !== tr.from) {
    t = vqMonitor.traces[ch] = {t: [], y: [], x: [], v: tr.v};
  }
  t.t.push(...tr.t);
  t.y.push(...tr.y);
  t.x.push(...tr.x);
  t.v = tr.v;
}

function markEvents(canvas, area, g) {
  canvas.save();
  for (const e of vqMonitor.events) {
    if (!e.gap) continue;
    const x = g.toDomXCoord(clockMs(e.t));
    if (x < area.x || x > area.x + area.w) continue;
    canvas.strokeStyle = 'rgba(200, 80, 0, 0.6)';
    canvas.beginPath();
    canvas.moveTo(x, area.y);
    canvas.lineTo(x, area.y + area.h);
    canvas.stroke();
  }
  canvas.restore();
}

function traceQuantity() {
  return vqMonitor.view === 'y' ? {name: 'fractional frequency y', unit: 'y (dimensionless)'} :
                                  {name: 'time error x', unit: 'time error x (s)'};
}

function traceRows(ch) {
  const t = vqMonitor.traces[ch];
  const v = vqMonitor.view === 'y' ? t.y : t.x;
  const rows = [];
  for (let i = 0; i < t.t.length; ++i) rows.push([new Date(clockMs(t.t[i])), v[i]]);
  return rows;
}

// A tick label of the value axis, unless it sits so low that it runs into the time axis's
// first label in the corner.
function clearOfTimeAxis(v, granularity, opts, g) {
  const area = g.getArea();
  return area.y + area.h - g.toDomYCoord(v) < 9 ? '' : Number(v).toExponential(1);
}

function drawTraces() {
  const box = $('traces');
  const q = traceQuantity();
  for (const ch of Object.keys(vqMonitor.traces)) {
    const rows = traceRows(ch);
    if (rows.length === 0) continue;
    const color = channelColor(ch);
    const name = `channel ${ch}: ${q.name}`;
    const opts = {
      file: rows, labels: ['clock time (UTC)', name], xlabel: 'clock time (UTC)', ylabel: q.unit, labelsUTC: true,
      colors: [color], legend: 'onmouseover', labelsDiv: $(`traceHover${ch}`), connectSeparatedPoints: false,
      xAxisHeight: 22, yLabelWidth: 18,
      axes: {y: {axisLabelWidth: 64, axisLabelFormatter: clearOfTimeAxis,
                 valueFormatter: v => Number(v).toExponential(4)},
             x: {pixelsPerLabel: 90}},
      underlayCallback: markEvents,
    };
    if (!vqMonitor.charts[ch]) {
      const div = document.createElement('div');
      div.className = 'trace';
      div.dataset.channel = ch;
      div.innerHTML = `<h3>channel ${ch}</h3><div class="chart" id="trace${ch}"></div>` +
                      `<div class="legend" id="traceLegend${ch}"></div><div class="hover" id="traceHover${ch}"></div>`;
      box.appendChild(div);
      opts.labelsDiv = $(`traceHover${ch}`);
      vqMonitor.charts[ch] = new Dygraph($(`trace${ch}`), rows, opts);
    } else {
      vqMonitor.charts[ch].updateOptions(opts);
    }
    $(`traceLegend${ch}`).innerHTML = legendItem({label: name, color, dash: []});
  }
}

// The curves of one run: per channel and shown deviation, the points of more than one
// term as data, and the single-term ones apart (they have no interval to speak of).
function sigmaCurves(channels, compareName, curves, single) {
  for (const [ch, c] of Object.entries(channels)) {
    for (const dev of vqMonitor.state.deviations) {
      if (!vqMonitor.shown[dev]) continue;
      const all = (c.sigma && c.sigma[dev]) || [];
      const pts = all.filter(p => p.terms > 1);
      if (!compareName) for (const p of all.filter(q => q.terms === 1)) single.push({ch, dev, tau: p.tau, value: p.dev});
      if (!pts.length) continue;
      const color = channelColor(ch);
      curves.push({
        label: compareName ? `${compareName}: ch${ch} ${devName(dev)}` : `ch${ch} ${devName(dev)}`,
        ch, dev, pts, compare: !!compareName, dash: dashes[dev] || [],
        color: compareName ? faded(color, 0.45) : color, width: compareName ? 4 : 1.6,
      });
    }
  }
}

// Where a value lands on log-log axes (Dygraph's own conversion is linear in x).
function logLogPoint(g, area, x, y, axis) {
  const [x0, x1] = g.xAxisRange();
  const [y0, y1] = g.yAxisRange(axis);
  return [area.x + area.w * Math.log(x / x0) / Math.log(x1 / x0),
          area.y + area.h * (1 - Math.log(y / y0) / Math.log(y1 / y0))];
}

function drawGuidesAndSingles(ctx, area, g) {
  ctx.save();
  // Single-term estimates: open circles in the channel's colour, never joined.
  for (const s of vqMonitor.singleTerm) {
    const [x, y] = logLogPoint(g, area, s.tau, s.value, s.axis === 'y2' ? 1 : 0);
    if (!isFinite(x) || !isFinite(y) || x < area.x || x > area.x + area.w || y < area.y || y > area.y + area.h) continue;
    ctx.strokeStyle = channelColor(s.ch);
    ctx.lineWidth = 1.3;
    ctx.beginPath();
    ctx.arc(x, y, 3.5, 0, 2 * Math.PI);
    ctx.stroke();
  }
  // Slope guides for sigma_y: a key in the upper right corner.
  vqMonitor.guides = vqMonitor.sigmaSeries.some(s => s.axis === 'y') ?
      drawSlopeKey(ctx, area, g, guides, 'slope of σy(τ): noise type', logSteepness(g, area)) : [];
  ctx.restore();
}

// Pixels down per pixel right of a slope on log-log axes as they are now; null when the
// axes show no range.
function logSteepness(g, area) {
  const [x0, x1] = g.xAxisRange();
  const [y0, y1] = g.yAxisRange(0);
  if (!(x1 > x0 && y1 > y0 && x0 > 0 && y0 > 0)) return null;
  const ratio = (area.h / Math.log10(y1 / y0)) / (area.w / Math.log10(x1 / x0));  // px per decade, y over x
  return slope => -slope * ratio;
}

// A key of slope guides in the upper right corner, each line as steep as a curve of that
// slope runs on the axes as they are now. Returns the guides drawn.
function drawSlopeKey(ctx, area, g, list, title, steepness) {
  if (!steepness) return [];
  ctx.save();
  const rowHeight = 16, width = 215;
  const left = area.x + area.w - width - 8, top = area.y + 6;
  ctx.fillStyle = 'rgba(255, 255, 255, 0.85)';
  ctx.fillRect(left - 4, top, width, rowHeight * (list.length + 1) + 6);
  ctx.font = '11px sans-serif';
  ctx.textBaseline = 'middle';
  ctx.fillStyle = '#555';
  ctx.fillText(title, left, top + rowHeight / 2 + 2);
  list.forEach((guide, i) => {
    const k = steepness(guide.slope);  // pixels down per pixel right
    const dx = k === 0 ? 36 : Math.min(36, 12 / Math.abs(k));
    const cy = top + rowHeight * (i + 1.5) + 2;
    ctx.strokeStyle = '#777';
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.moveTo(left + 18 - dx / 2, cy - k * dx / 2);
    ctx.lineTo(left + 18 + dx / 2, cy + k * dx / 2);
    ctx.stroke();
    ctx.fillStyle = '#555';
    ctx.fillText(guide.text, left + 42, cy);
  });
  ctx.restore();
  return list.slice();
}

// The chart in vqMonitor[slot], drawn into the element `id`: updated, or made afresh when its
// key changes (dygraphs keeps a second axis, a log scale or the set of series once made).
function chart(slot, id, key, rows, opts) {
  if (vqMonitor[slot] && vqMonitor.chartKeys[slot] !== key) {
    vqMonitor[slot].destroy();
    vqMonitor[slot] = null;
  }
  vqMonitor.chartKeys[slot] = key;
  if (!vqMonitor[slot]) vqMonitor[slot] = new Dygraph($(id), rows, opts);
  else vqMonitor[slot].updateOptions(opts);
}

function drawSigma() {
  const s = vqMonitor.state;
  const curves = [], single = [];
  sigmaCurves(s.channels, '', curves, single);
  const cmp = vqMonitor.compare && vqMonitor.compares[vqMonitor.compare];
  if (cmp) sigmaCurves(cmp.channels, vqMonitor.compare, curves, []);
  if (!curves.length) return;
  // Deviations of fractional frequency share the left axis; TDEV, in seconds, the right one
  // (or the left one when it is shown alone).
  const frequencyDevs = [...new Set(curves.filter(c => !kTimeDeviations.has(c.dev)).map(c => devName(c.dev)))];
  const timeAxis = frequencyDevs.length ? 'y2' : 'y';
  for (const c of curves) c.axis = kTimeDeviations.has(c.dev) ? timeAxis : 'y';
  for (const p of single) p.axis = kTimeDeviations.has(p.dev) ? timeAxis : 'y';
  vqMonitor.sigmaSeries = curves.map(({pts, ...rest}) => rest);
  vqMonitor.singleTerm = single;
  const taus = [...new Set(curves.flatMap(c => c.pts.map(p => p.tau)))].sort((a, b) => a - b);
  const rows = taus.map(tau => [tau, ...curves.map(c => {
    const p = c.pts.find(q => q.tau === tau);
    if (!p) return null;
    const lo = p.lower === null ? p.dev : p.lower, hi = p.upper === null ? p.dev : p.upper;
    return [lo, p.dev, hi];
  })]);
  vqMonitor.sigmaRows = rows;
  const series = {};
  for (const c of curves) {
    series[c.label] = {color: c.color, strokePattern: c.dash.length ? c.dash : null, axis: c.axis,
                       strokeWidth: c.width, drawPoints: !c.compare, pointSize: 2};
  }
  const logAxis = {logscale: true, axisLabelWidth: 60, axisLabelFormatter: v => Number(v).toExponential(0),
                   valueFormatter: v => Number(v).toExponential(3)};
  const hasTime = curves.some(c => kTimeDeviations.has(c.dev));
  // The single-term points lie past the last curve's end: the axis reaches them.
  const allTaus = taus.concat(single.map(p => p.tau));
  const opts = {
    file: rows, labels: ['tau (s)', ...curves.map(c => c.label)], customBars: true, series,
    dateWindow: [Math.min(...allTaus) / 1.15, Math.max(...allTaus) * 1.15],
    xlabel: 'averaging time τ (s)',
    ylabel: frequencyDevs.length ? `${frequencyDevs.join(', ')} of y (dimensionless)` : 'TDEV (s)',
    y2label: frequencyDevs.length && hasTime ? 'TDEV (s)' : null,
    axes: {x: {logscale: true, pixelsPerLabel: 60}, y: logAxis, y2: {...logAxis, independentTicks: true}},
    legend: 'onmouseover', labelsDiv: $('sigmaHover'), labelsSeparateLines: false, connectSeparatedPoints: true,
    yLabelWidth: 18, underlayCallback: drawGuidesAndSingles, colors: curves.map(c => c.color),
  };
  // Dygraphs keeps the y2 axis once made: a new chart when TDEV comes or goes.
  chart('sigmaChart', 'sigma', `${frequencyDevs.length > 0}/${hasTime}`, rows, opts);
  const items = curves.map(c => ({label: c.label + (kTimeDeviations.has(c.dev) ? ' (s)' : ''), color: c.color,
                                  dash: c.dash, width: c.compare ? 4 : 2}));
  if (single.length) items.push({label: 'single-term estimate (not joined)', marker: true});
  $('sigmaLegend').innerHTML = items.map(legendItem).join('');
}

function tableRows() {
  // One row per channel, deviation and tau: the value, its interval and the noise there.
  const rows = [];
  const s = vqMonitor.state;
  for (const [ch, c] of Object.entries(s.channels))
    for (const dev of s.deviations)
      for (const p of (c.sigma && c.sigma[dev]) || []) rows.push({ch, deviation: dev, ...p});
  return rows;
}

function tables() {
  const s = vqMonitor.state;
  let html = '<tr><th>channel</th><th>nominal (Hz)</th><th>points</th><th>frequency offset</th>' +
             '<th>drift (1/day)</th></tr>';
  for (const [ch, c] of Object.entries(s.channels)) {
    const swatch = `<svg width="18" height="10"><line x1="1" y1="5" x2="17" y2="5" stroke="${channelColor(ch)}" ` +
                   'stroke-width="3"/></svg>';
    html += `<tr><td>${swatch} ${ch}</td><td>${c.nominal.toFixed(6)}${c.estimated ? ' (est.)' : ''}</td>` +
            `<td>${c.points}</td><td>${fmt(c.offset, 3)}</td>` +
            `<td>${fmt(c.drift === undefined ? null : c.drift * 86400, 3)}</td></tr>`;
  }
  $('channelTable').innerHTML = html;
  let rows = '<tr><th>channel</th><th>deviation</th><th>tau (s)</th><th>value</th><th>lower</th><th>upper</th>' +
             '<th>terms</th><th>noise</th></tr>';
  vqMonitor.printed = {};
  for (const p of tableRows()) {
    const byDev = vqMonitor.printed[p.ch] = vqMonitor.printed[p.ch] || {};
    const list = byDev[p.deviation] = byDev[p.deviation] || [];
    const text = fmt(p.dev, 3);
    list.push({tau: p.tau, text});
    const dec = p.decimation > 1 ? ` (every ${p.decimation}th point)` : '';
    const unit = kTimeDeviations.has(p.deviation) ? ' s' : '';
    rows += `<tr><td>${p.ch}</td><td>${devName(p.deviation)}</td><td>${Number(p.tau.toPrecision(6))}</td>` +
            `<td>${text}${unit}</td><td>${fmt(p.lower, 3)}</td><td>${fmt(p.upper, 3)}</td><td>${p.terms}</td>` +
            `<td class="noise">${p.terms === 1 ? 'single term; ' : ''}${p.noise}${dec}</td></tr>`;
  }
  $('sigmaTable').innerHTML = rows;
}

function header() {
  const s = vqMonitor.state;
  $('source').textContent = s.source;
  const what = s.tau0 ? `${s.type} every ${s.tau0} s` : 'waiting for measurements';
  const clock = s.clock ? `; last measurement ${utcText(clockMs(s.time))}` + (s.replay ? ' (replayed)' : '') : '';
  $('status').textContent = `${what}; ${s.lines} lines${clock}` + (s.ended ? '; source ended' : '');
  $('info').textContent = Object.values(s.info).join('\n');
  $('command').hidden = !s.commands;
  const list = $('events');
  list.innerHTML = vqMonitor.events.slice(-200).reverse()
      .map(e => `<li class="${e.gap ? 'gap' : ''}">${s.clock ? utcText(clockMs(e.t)) : e.t.toFixed(3) + ' s'}: ` +
                `${escapeText(e.text)}</li>`).join('');
}

function redraw() {
  header();
  tables();
  drawTraces();
  drawSigma();
}

function apply(update) {
  if (update.full) {
    vqMonitor.traces = {};
    vqMonitor.events = [];
  }
  for (const [ch, c] of Object.entries(update.channels)) {
    applyTrace(ch, c.trace);
    // The deviations come only when they were worked out again.
    if (!c.sigma) c.sigma = (vqMonitor.state && !update.full && vqMonitor.state.channels[ch] &&
                             vqMonitor.state.channels[ch].sigma) || {};
  }
  // The clocks and spectra come only when they were worked out again.
  const viewsChanged = 'hat' in update || update.full;
  if (viewsChanged) {
    vqMonitor.hat = update.hat || null;
    vqMonitor.spectra = update.spectra || null;
  }
  vqMonitor.events.push(...update.events);
  if (vqMonitor.events.length > kMaxEvents) vqMonitor.events.splice(0, vqMonitor.events.length - kMaxEvents);
  vqMonitor.state = update;
  if (!Object.keys(vqMonitor.shown).length) {
    const box = $('devchoice');
    for (const dev of update.deviations) {
      vqMonitor.shown[dev] = true;
      const l = document.createElement('label');
      l.innerHTML = `<input type="checkbox" value="${dev}" checked> ${devName(dev)}`;
      l.firstChild.addEventListener('change', e => { vqMonitor.shown[dev] = e.target.checked; drawSigma(); });
      box.appendChild(l);
    }
  }
  ++vqMonitor.updates;
  redraw();
  if (viewsChanged) drawViews();
}

// ---- the clocks (cornered hat) and the phase noise ----

const kReferenceColor = '#000000';
function clockLabel(ch) { return ch === null ? 'reference' : `ch${ch} clock`; }
function clockColor(ch) { return ch === null ? kReferenceColor : channelColor(ch); }
// What the hat CSV names each clock, as vqtool stability --hat --csv does.
function clockCsvName(ch) { return ch === null ? 'reference' : `channel ${ch}`; }

// Power-law noises in the spectra: S_y ~ f^alpha; S_phi and L(f) fall two more per decade.
const syGuides = [
  {slope: 2, text: 'f²  white PM'}, {slope: 1, text: 'f  flicker PM'}, {slope: 0, text: 'f⁰  white FM'},
  {slope: -1, text: 'f⁻¹  flicker FM'}, {slope: -2, text: 'f⁻²  random-walk FM'},
];
const phaseGuides = [
  {slope: 0, text: 'f⁰  white PM'}, {slope: -1, text: 'f⁻¹  flicker PM'}, {slope: -2, text: 'f⁻²  white FM'},
  {slope: -3, text: 'f⁻³  flicker FM'}, {slope: -4, text: 'f⁻⁴  random-walk FM'},
];
const psdQuantities = {
  L: {label: 'L(f) (dBc/Hz)', log: false, guides: phaseGuides, title: 'slope of L(f): noise type'},
  sphi: {label: 'S_φ(f) (rad²/Hz)', log: true, guides: phaseGuides, title: 'slope of S_φ(f): noise type'},
  sy: {label: 'S_y(f) (1/Hz)', log: true, guides: syGuides, title: 'slope of S_y(f): noise type'},
};

function showChart(id, shown) { $(id).style.display = shown ? '' : 'none'; }

function hatPoints() {
  const h = vqMonitor.hat;
  if (!h || h.text || !h.methods) return null;
  const byDev = h.methods[vqMonitor.hatMethod] || {};
  // In the page's own order of the deviations, not the server's order of names.
  const devs = vqMonitor.state.deviations.filter(d => d in byDev);
  if (!devs.includes(vqMonitor.hatDev)) vqMonitor.hatDev = devs[0] || '';
  const select = $('hatDev');
  if ([...select.options].map(o => o.value).join() !== devs.join())
    select.innerHTML = devs.map(d => `<option value="${d}">${devName(d)}</option>`).join('');
  select.value = vqMonitor.hatDev;
  return byDev[vqMonitor.hatDev];
}

function drawHatMarks(ctx, area, g) {
  // Negative variances: a hollow triangle pointing down at sqrt(|variance|), in the clock's colour
  // and outlined in the warning colour, never joined to the curve.
  ctx.save();
  for (const m of vqMonitor.hatNegative) {
    const [x, y] = logLogPoint(g, area, m.tau, m.value, 0);
    if (!isFinite(x) || !isFinite(y)) continue;
    ctx.beginPath();
    ctx.moveTo(x - 5, y - 4);
    ctx.lineTo(x + 5, y - 4);
    ctx.lineTo(x, y + 5);
    ctx.closePath();
    ctx.fillStyle = faded(clockColor(m.clock), 0.35);
    ctx.fill();
    ctx.strokeStyle = '#a40';
    ctx.lineWidth = 1.5;
    ctx.stroke();
  }
  ctx.restore();
  vqMonitor.hatGuides = vqMonitor.hatSeries.length && !kTimeDeviations.has(vqMonitor.hatDev) ?
      drawSlopeKey(ctx, area, g, guides, 'slope of σy(τ): noise type', logSteepness(g, area)) : [];
}

function drawHat() {
  const h = vqMonitor.hat;
  const perClock = hatPoints();
  const why = !h ? 'waiting for the first working out (every few seconds)' :
              h.text ? h.text : perClock && perClock.text ? perClock.text : '';
  $('hatText').textContent = why;
  $('hatText').className = 'note';
  vqMonitor.hatSeries = [];
  vqMonitor.hatNegative = [];
  if (why || !perClock) {
    showChart('hat', false);
    $('hatLegend').innerHTML = '';
    $('hatTable').innerHTML = '';
    return;
  }
  showChart('hat', true);
  const dev = vqMonitor.hatDev;
  const curves = [];
  perClock.forEach((pts, i) => {
    const clock = h.clocks[i];
    for (const p of pts) if (p.negative && p.dev !== null) vqMonitor.hatNegative.push({clock, tau: p.tau, value: Math.abs(p.dev)});
    curves.push({label: `${clockLabel(clock)} ${devName(dev)}`, clock, color: clockColor(clock), dash: dashes[dev] || [],
                 pts: pts.filter(p => !p.negative && p.dev > 0)});
  });
  const shown = curves.filter(c => c.pts.length);
  vqMonitor.hatSeries = shown.map(({pts, ...rest}) => rest);
  // The axis holds every value and every marked negative variance; a lower bound at or below
  // zero runs off its foot.
  const values = shown.flatMap(c => c.pts.flatMap(p => [p.dev, p.upper, p.lower])).concat(vqMonitor.hatNegative.map(m => m.value))
      .filter(v => v !== null && v > 0);
  if (!values.length) {
    showChart('hat', false);
    $('hatText').textContent = 'no clock has a value yet';
    return;
  }
  const bottom = Math.min(...values) / 2, top = Math.max(...values) * 2;
  const taus = [...new Set(perClock.flatMap(pts => pts.map(p => p.tau)))].sort((a, b) => a - b);
  const rows = taus.map(tau => [tau, ...shown.map(c => {
    const p = c.pts.find(q => q.tau === tau);
    if (!p) return null;
    const lo = p.lower === null ? p.dev : p.lower > 0 ? p.lower : bottom / 10;
    const hi = p.upper === null ? p.dev : Math.max(p.upper, p.dev);
    return [lo, p.dev, hi];
  })]);
  vqMonitor.hatRows = rows;
  if (!rows.length || !shown.length) {
    // Every value negative: the marks alone, on an empty plot of their range.
    rows.push(...taus.map(tau => [tau, null]));
  }
  const unit = kTimeDeviations.has(dev) ? `${devName(dev)} (s)` : `${devName(dev)} of each clock's y (dimensionless)`;
  const logAxis = {logscale: true, axisLabelWidth: 60, axisLabelFormatter: v => Number(v).toExponential(0),
                   valueFormatter: v => Number(v).toExponential(3)};
  const series = {};
  for (const c of shown) series[c.label] = {strokePattern: c.dash.length ? c.dash : null, strokeWidth: 1.6, drawPoints: true, pointSize: 2};
  const opts = {
    file: rows, labels: ['tau (s)', ...(shown.length ? shown.map(c => c.label) : ['none'])], customBars: shown.length > 0,
    series, xlabel: 'averaging time τ (s)', ylabel: unit, valueRange: [bottom, top],
    dateWindow: [taus[0] / 1.15, taus[taus.length - 1] * 1.15],
    axes: {x: {logscale: true, pixelsPerLabel: 60}, y: logAxis},
    // A clock's curve breaks where its variance is negative: the mark stands there instead.
    legend: 'onmouseover', labelsDiv: $('hatHover'), connectSeparatedPoints: false, yLabelWidth: 18,
    underlayCallback: drawHatMarks, colors: shown.length ? shown.map(c => c.color) : ['#fff'],
  };
  chart('hatChart', 'hat', opts.labels.join('|'), rows, opts);
  const items = curves.map(c => ({label: c.label + (kTimeDeviations.has(dev) ? ' (s)' : ''), color: c.color, dash: c.dash}));
  if (vqMonitor.hatNegative.length) items.push({label: 'negative variance, marked at √|σ²|', marker: 'triangle'});
  $('hatLegend').innerHTML = items.map(legendItem).join('');
  const method = vqMonitor.hatMethod === 'classic' ? 'classic hat' : 'Groslambert covariance';
  let html = '<tr><th>clock</th><th>tau (s)</th><th>value</th><th>lower</th><th>upper</th><th>variance</th>' +
             '<th>terms</th><th>edf</th></tr>';
  perClock.forEach((pts, i) => {
    for (const p of pts) {
      html += `<tr><td>${clockLabel(h.clocks[i])}</td><td>${Number(p.tau.toPrecision(6))}</td>` +
              `<td class="${p.negative ? 'negative' : ''}">${fmt(p.dev, 3)}${p.negative ? ' (negative variance)' : ''}</td>` +
              `<td>${fmt(p.lower, 3)}</td><td>${fmt(p.upper, 3)}</td><td>${fmt(p.variance, 3)}</td>` +
              `<td>${p.terms}</td><td>${p.edf === null ? '–' : p.edf.toFixed(1)}</td></tr>`;
    }
  });
  $('hatTable').innerHTML = html;
  $('hatText').textContent = `${method}, ${h.clocks.length} clocks` +
      (h.decimation > 1 ? `; the run so far at every ${h.decimation}th reading` : '');
  $('hatText').className = 'note info';
}

function psdCurves() {
  const sp = vqMonitor.spectra;
  const q = vqMonitor.psdQuantity;
  const curves = [], notes = [];
  for (const [ch, c] of Object.entries((sp && sp.channels) || {})) {
    if (c.text) {
      notes.push(`channel ${ch}: ${c.text}`);
      continue;
    }
    const pts = c.f.map((f, i) => [f, c[q][i]]).filter(([f, v]) => v !== null && (q === 'L' || v > 0));
    if (!pts.length) {
      notes.push(`channel ${ch}: no nominal frequency yet`);
      continue;
    }
    const mhz = c.nominal >= 1e6 ? `${Number((c.nominal / 1e6).toPrecision(7))} MHz` : `${Number(c.nominal.toPrecision(7))} Hz`;
    curves.push({label: q === 'sy' ? `ch${ch}` : `ch${ch} at ${mhz}`, ch, color: channelColor(ch), pts, seconds: c.seconds});
  }
  return {curves, notes};
}

function drawPsd() {
  const sp = vqMonitor.spectra;
  const q = psdQuantities[vqMonitor.psdQuantity];
  const {curves, notes} = psdCurves();
  vqMonitor.psdSeries = curves.map(({pts, ...rest}) => rest);
  const why = !sp ? 'waiting for the first working out (every few seconds)' : sp.text || '';
  $('psdText').textContent = why || notes.join('; ');
  $('psdText').className = 'note';
  if (why || !curves.length) {
    showChart('psd', false);
    $('psdLegend').innerHTML = '';
    return;
  }
  showChart('psd', true);
  const fs = [...new Set(curves.flatMap(c => c.pts.map(p => p[0])))].sort((a, b) => a - b);
  const maps = curves.map(c => new Map(c.pts));
  const rows = fs.map(f => [f, ...maps.map(m => (m.has(f) ? m.get(f) : null))]);
  const yAxis = q.log ? {logscale: true, axisLabelWidth: 60, axisLabelFormatter: v => Number(v).toExponential(0),
                         valueFormatter: v => Number(v).toExponential(3)} :
                        {logscale: false, axisLabelWidth: 60, valueFormatter: v => `${Number(v).toFixed(1)} dBc/Hz`};
  const opts = {
    file: rows, labels: ['f (Hz)', ...curves.map(c => c.label)], xlabel: 'Fourier frequency f (Hz)', ylabel: q.label,
    dateWindow: [fs[0] / 1.15, fs[fs.length - 1] * 1.15], valueRange: null,
    axes: {x: {logscale: true, pixelsPerLabel: 60, axisLabelFormatter: frequencyLabel}, y: yAxis},
    legend: 'onmouseover', labelsDiv: $('psdHover'), connectSeparatedPoints: true, yLabelWidth: 18,
    colors: curves.map(c => c.color), strokeWidth: 1.4,
    underlayCallback: (ctx, area, g) => {
      vqMonitor.psdGuides = drawSlopeKey(ctx, area, g, q.guides, q.title, q.log ? logSteepness(g, area) : dbSteepness(g, area));
    },
  };
  chart('psdChart', 'psd', `${vqMonitor.psdQuantity}|${opts.labels.join('|')}`, rows, opts);
  $('psdLegend').innerHTML = curves.map(c => legendItem({label: c.label, color: c.color, dash: []})).join('');
  const seconds = Math.min(...curves.map(c => c.seconds));
  $('psdText').textContent = `each channel's last ${seconds.toPrecision(3)} s` + (notes.length ? '; ' + notes.join('; ') : '');
  if (!notes.length) $('psdText').className = 'note info';
}

function frequencyLabel(v) {
  return v >= 0.01 && v < 1e5 ? String(Number(Number(v).toPrecision(2))) : Number(v).toExponential(0);
}

// L(f) in dB against log f: a power law f^s falls 10 s dB a decade.
function dbSteepness(g, area) {
  const [x0, x1] = g.xAxisRange();
  const [y0, y1] = g.yAxisRange(0);
  if (!(x1 > x0 && y1 > y0 && x0 > 0)) return null;
  const ratio = (area.h / (y1 - y0)) / (area.w / Math.log10(x1 / x0));  // px per dB over px per decade
  return slope => -10 * slope * ratio;
}

function drawViews() {
  drawHat();
  drawPsd();
}

document.querySelectorAll('input[name=hatMethod]').forEach(r => r.addEventListener('change', e => {
  vqMonitor.hatMethod = e.target.value;
  drawHat();
}));
$('hatDev').addEventListener('change', e => {
  vqMonitor.hatDev = e.target.value;
  drawHat();
});
document.querySelectorAll('input[name=psdQuantity]').forEach(r => r.addEventListener('change', e => {
  vqMonitor.psdQuantity = e.target.value;
  drawPsd();
}));

// The clocks as vqtool stability --hat --csv writes them, with the method behind.
function hatCsv() {
  const lines = ['deviation,clock,tau,dev,lower,upper,variance,terms,edf,negative,method'];
  const h = vqMonitor.hat;
  if (h && h.methods)
    for (const [method, byDev] of Object.entries(h.methods))
      for (const [dev, perClock] of Object.entries(byDev)) {
        if (!Array.isArray(perClock)) continue;
        perClock.forEach((pts, i) => {
          for (const p of pts)
            lines.push([dev, clockCsvName(h.clocks[i]), p.tau, p.dev, p.lower, p.upper, p.variance, p.terms, p.edf,
                        p.negative ? 1 : 0, method].map(csvField).join(','));
        });
      }
  return lines.join('\n') + '\n';
}

// The spectra as the plot draws them (log-binned), every quantity, as vqtool psd --csv names them.
function psdCsv() {
  const lines = ['channel,f,sy,sphi,L'];
  for (const [ch, c] of Object.entries((vqMonitor.spectra && vqMonitor.spectra.channels) || {}))
    if (c.f) c.f.forEach((f, i) => lines.push([ch, f, c.sy[i], c.sphi[i], c.L[i]].map(csvField).join(',')));
  return lines.join('\n') + '\n';
}

// ---- saving ----

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function stamp() { return new Date().toISOString().replace(/[:]/g, '').replace(/\.\d+Z$/, 'Z'); }

function csvField(v) {
  const s = v === null || v === undefined ? '' : String(v);
  return /[",\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// The table as vqtool stability --csv writes it, with the channel in front.
function tableCsv() {
  const lines = ['channel,deviation,tau,dev,lower,upper,terms,edf,alpha,noise,decimation'];
  for (const p of tableRows())
    lines.push([p.ch, p.deviation, p.tau, p.dev, p.lower, p.upper, p.terms, p.edf, p.alpha, p.noise,
                p.decimation].map(csvField).join(','));
  return lines.join('\n') + '\n';
}

// A plot as the screen shows it: its canvas, its axis labels and ticks (HTML elements in
// dygraphs) and its legend, drawn on a canvas of their own.
function paintChart(ctx, g, legend, left, top) {
  const box = g.graphDiv.getBoundingClientRect();
  ctx.drawImage(g.hidden_, left, top, box.width, box.height);
  for (const el of g.graphDiv.querySelectorAll('.dygraph-axis-label, .dygraph-label')) {
    if (!el.textContent || el.children.length) continue;
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    ctx.save();
    ctx.font = `${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
    ctx.fillStyle = st.color;
    ctx.textBaseline = 'middle';
    const rotated = el.closest('.dygraph-label-rotate-left, .dygraph-label-rotate-right');
    if (rotated) {
      ctx.textAlign = 'center';
      ctx.translate(left + r.left - box.left + r.width / 2, top + r.top - box.top + r.height / 2);
      ctx.rotate(rotated.classList.contains('dygraph-label-rotate-left') ? -Math.PI / 2 : Math.PI / 2);
      ctx.fillText(el.textContent, 0, 0);
    } else {
      const align = st.textAlign === 'right' ? 'right' : st.textAlign === 'left' ? 'left' : 'center';
      ctx.textAlign = align;
      const x = align === 'right' ? r.right : align === 'left' ? r.left : r.left + r.width / 2;
      ctx.fillText(el.textContent, left + x - box.left, top + r.top - box.top + r.height / 2);
    }
    ctx.restore();
  }
  let y = top + box.height + 8;
  if (legend) {
    ctx.font = '12px sans-serif';
    ctx.textBaseline = 'middle';
    let x = left + 50;
    for (const item of legend.querySelectorAll('.item')) {
      const text = item.dataset.label;
      const w = 36 + ctx.measureText(text).width + 18;
      if (x + w > left + box.width) {
        x = left + 50;
        y += 18;
      }
      ctx.save();
      if (item.dataset.color) {
        ctx.strokeStyle = item.dataset.color;
        ctx.lineWidth = Number(item.dataset.width) || 2;
        ctx.setLineDash(item.dataset.dash ? item.dataset.dash.split(' ').map(Number) : []);
        ctx.beginPath();
        ctx.moveTo(x, y);
        ctx.lineTo(x + 28, y);
        ctx.stroke();
      } else if (item.dataset.marker === 'triangle') {
        ctx.strokeStyle = '#a40';
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.moveTo(x + 9, y - 4);
        ctx.lineTo(x + 19, y - 4);
        ctx.lineTo(x + 14, y + 5);
        ctx.closePath();
        ctx.stroke();
      } else {
        ctx.strokeStyle = '#444';
        ctx.beginPath();
        ctx.arc(x + 14, y, 3.5, 0, 2 * Math.PI);
        ctx.stroke();
      }
      ctx.restore();
      ctx.fillStyle = '#222';
      ctx.fillText(text, x + 34, y);
      x += w;
    }
    y += 18;
  }
  return y;
}

function plotsPng() {
  // The sigma-tau plot across the top, the channels' plots below it as many to a row as
  // the page shows them.
  const visible = g => g && g.graphDiv.getBoundingClientRect().height > 0;
  const wide = [
    {title: 'Stability (sigma-tau, 68 % intervals)', g: vqMonitor.sigmaChart, legend: $('sigmaLegend')},
    {title: `Clocks (N-cornered hat, ${vqMonitor.hatMethod === 'classic' ? 'classic' : 'Groslambert covariance'})`,
     g: vqMonitor.hatChart, legend: $('hatLegend')},
    {title: 'Phase noise', g: vqMonitor.psdChart, legend: $('psdLegend')},
  ].filter(p => visible(p.g));
  const small = Object.entries(vqMonitor.charts).map(([ch, g]) => ({title: `channel ${ch}`, g,
                                                                     legend: $(`traceLegend${ch}`)}));
  const size = p => p.g.graphDiv.getBoundingClientRect();
  const wideWidth = Math.max(400, ...wide.map(p => size(p).width)) + 20;
  const smallWidth = small.length ? size(small[0]).width + 20 : wideWidth;
  const perRow = Math.max(1, Math.round(wideWidth / smallWidth));
  const width = Math.max(wideWidth, perRow * smallWidth + 10);
  const height = 40 + wide.reduce((h, p) => h + size(p).height + 240, 0) +
                 Math.ceil(small.length / perRow) * (small.length ? size(small[0]).height + 90 : 0);
  const scale = window.devicePixelRatio || 1;
  const canvas = document.createElement('canvas');
  canvas.width = Math.ceil(width * scale);
  canvas.height = Math.ceil(height * scale);
  const ctx = canvas.getContext('2d');
  ctx.scale(scale, scale);
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, width, height);
  const title = (text, x, y, font) => {
    ctx.fillStyle = '#222';
    ctx.font = font;
    ctx.textBaseline = 'top';
    ctx.fillText(text, x, y);
  };
  title(`VQ monitor: ${vqMonitor.state ? vqMonitor.state.source : ''}, ${utcText(Date.now())}`, 10, 10,
        'bold 14px sans-serif');
  let y = 36;
  for (const p of wide) {
    title(p.title, 10, y, '13px sans-serif');
    y = paintChart(ctx, p.g, p.legend, 10, y + 20) + 12;
  }
  for (let i = 0; i < small.length; i += perRow) {
    let bottom = y;
    small.slice(i, i + perRow).forEach((p, k) => {
      title(p.title, 10 + k * smallWidth, y, '13px sans-serif');
      bottom = Math.max(bottom, paintChart(ctx, p.g, p.legend, 10 + k * smallWidth, y + 20) + 12);
    });
    y = bottom;
  }
  // The canvas was sized for the most the legends could take; the image ends where they did.
  const out = document.createElement('canvas');
  out.width = canvas.width;
  out.height = Math.ceil(Math.min(y, height) * scale);
  out.getContext('2d').drawImage(canvas, 0, 0);
  return out;
}

$('savePng').addEventListener('click', () => {
  plotsPng().toBlob(blob => download(blob, `vq-monitor-${stamp()}.png`), 'image/png');
});
$('saveCsv').addEventListener('click', () => {
  download(new Blob([tableCsv()], {type: 'text/csv'}), `vq-monitor-${stamp()}.csv`);
});
$('saveHatCsv').addEventListener('click', () => {
  download(new Blob([hatCsv()], {type: 'text/csv'}), `vq-monitor-clocks-${stamp()}.csv`);
});
$('savePsdCsv').addEventListener('click', () => {
  download(new Blob([psdCsv()], {type: 'text/csv'}), `vq-monitor-spectra-${stamp()}.csv`);
});

// ---- comparing with a saved run ----

function addCompare(name, run) {
  vqMonitor.compares[name] = run;
  let option = [...$('compare').options].find(o => o.value === name);
  if (!option) {
    option = document.createElement('option');
    option.value = option.textContent = name;
    $('compare').appendChild(option);
  }
}

// A table saved by this page (a channel column) or written by vqtool stability --csv (one
// channel, taken as channel 1).
function parseCsv(text) {
  const lines = text.split(/\r?\n/).filter(l => l.trim());
  const head = lines.shift().split(',').map(h => h.trim());
  const col = name => head.indexOf(name);
  if (col('deviation') < 0 || col('tau') < 0 || col('dev') < 0) throw new Error('not a sigma-tau table');
  const channels = {};
  for (const line of lines) {
    const f = line.split(',');
    const ch = col('channel') >= 0 ? f[col('channel')] : '1';
    const num = name => (col(name) >= 0 && f[col(name)] !== '' ? Number(f[col(name)]) : null);
    const sigma = ((channels[ch] = channels[ch] || {sigma: {}}).sigma);
    (sigma[f[col('deviation')]] = sigma[f[col('deviation')]] || []).push(
        {tau: num('tau'), dev: num('dev'), lower: num('lower'), upper: num('upper'),
         terms: col('terms') >= 0 ? num('terms') : 2});
  }
  return {channels, ended: true};
}

$('compareFile').addEventListener('change', async e => {
  const file = e.target.files[0];
  if (!file) return;
  try {
    addCompare(file.name, parseCsv(await file.text()));
    $('compare').value = vqMonitor.compare = file.name;
    if (vqMonitor.state) drawSigma();
  } catch (err) {
    alert(`${file.name}: ${err.message}`);
  }
});

$('compare').addEventListener('change', e => {
  vqMonitor.compare = e.target.value;
  if (vqMonitor.state) drawSigma();
});

// The run the monitor was started to compare with, once it has been read whole.
async function loadServerCompare() {
  const r = await fetch('/api/compare');
  if (!r.ok) return;
  const run = await r.json();
  const name = run.source.split(/[\\/]/).pop();
  if (!run.ended) {
    setTimeout(loadServerCompare, 1000);
    return;
  }
  addCompare(name, run);
  if (vqMonitor.compare === name && vqMonitor.state) drawSigma();
}

function connect() {
  const source = new EventSource('/api/events');
  source.onmessage = e => apply(JSON.parse(e.data));
  source.onerror = () => { $('status').textContent = 'connection lost; trying again…'; };
}

document.querySelectorAll('input[name=view]').forEach(r => r.addEventListener('change', e => {
  vqMonitor.view = e.target.value;
  drawTraces();
}));

$('command').addEventListener('submit', async e => {
  e.preventDefault();
  const r = await fetch('/api/command', {method: 'POST', headers: {'Content-Type': 'application/json',
                                                   'X-VQ-Token': document.querySelector('meta[name=vq-token]').content},
                                         body: JSON.stringify({hex: $('commandHex').value})});
  const body = await r.json();
  $('commandResult').textContent = body.text || (body.ok ? 'sent' : 'refused');
});

connect();
loadServerCompare();
