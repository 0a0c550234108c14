// The live monitor's page: the server sends its state once, then what changed, about
// twice a second. Everything shown is kept in window.vqMonitor, so that it can be
// inspected (and tested) from the page itself.
'use strict';

const vqMonitor = {
  state: null,        // the latest update, as the server sent it
  traces: {},         // channel: {t: [], y: [], x: [], v: version}
  events: [],         // [{seq, t, text, gap}], the latest 1000
  charts: {},         // channel: Dygraph
  sigmaChart: null,
  view: 'y',          // 'y' fractional frequency, 'x' time error
  shown: {},          // deviation name: shown in the sigma-tau plot
  updates: 0,
  printed: {},        // channel: {deviation: [{tau, text}]}: the values as the table prints them
};
window.vqMonitor = vqMonitor;

const kMaxEvents = 1000;
const palette = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#e377c2', '#7f7f7f',
                 '#bcbd22', '#17becf'];

function $(id) { return document.getElementById(id); }

function fmt(v, digits) {
  if (v === null || v === undefined || !isFinite(v)) return '–';
  return Number(v).toExponential(digits);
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
    const x = g.toDomXCoord(e.t);
    if (x < area.x || x > area.x + area.w) continue;
    canvas.strokeStyle = 'rgba(200, 80, 0, 0.6)';
    canvas.beginPath();
    canvas.moveTo(x, area.y);
    canvas.lineTo(x, area.y + area.h);
    canvas.stroke();
  }
  canvas.restore();
}

function traceRows(ch) {
  const t = vqMonitor.traces[ch];
  const v = vqMonitor.view === 'y' ? t.y : t.x;
  const rows = [];
  for (let i = 0; i < t.t.length; ++i) rows.push([t.t[i], v[i]]);
  return rows;
}

function drawTraces() {
  const box = $('traces');
  for (const ch of Object.keys(vqMonitor.traces)) {
    const rows = traceRows(ch);
    if (rows.length === 0) continue;
    const label = vqMonitor.view === 'y' ? 'y (fractional frequency)' : 'x (s)';
    if (!vqMonitor.charts[ch]) {
      const div = document.createElement('div');
      div.className = 'trace';
      div.innerHTML = `<h3>channel ${ch}</h3><div class="chart" id="trace${ch}"></div>`;
      box.appendChild(div);
      vqMonitor.charts[ch] = new Dygraph($(`trace${ch}`), rows, {
        labels: ['t (s)', label], xlabel: 't (s)', ylabel: label, legend: 'follow',
        axes: {y: {axisLabelWidth: 70, axisLabelFormatter: v => Number(v).toExponential(1)}},
        underlayCallback: markEvents, colors: [palette[(ch - 1) % palette.length]], connectSeparatedPoints: false,
      });
    } else {
      vqMonitor.charts[ch].updateOptions({file: rows, labels: ['t (s)', label], ylabel: label});
    }
  }
}

function drawSigma() {
  const s = vqMonitor.state;
  const series = [];
  for (const [ch, c] of Object.entries(s.channels)) {
    for (const dev of s.deviations) {
      if (!vqMonitor.shown[dev]) continue;
      const pts = (c.sigma[dev] || []).filter(p => p.terms > 1);
      if (pts.length) series.push({label: `ch${ch} ${dev}`, pts});
    }
  }
  if (!series.length) return;
  const taus = [...new Set(series.flatMap(x => x.pts.map(p => p.tau)))].sort((a, b) => a - b);
  const rows = taus.map(tau => [tau, ...series.map(x => {
    const p = x.pts.find(q => q.tau === tau);
    if (!p) return null;
    const lo = p.lower === null ? p.dev : p.lower, hi = p.upper === null ? p.dev : p.upper;
    return [lo, p.dev, hi];
  })]);
  const opts = {
    file: rows, labels: ['tau (s)', ...series.map(x => x.label)], customBars: true, logscale: true,
    axes: {x: {logscale: true}, y: {axisLabelWidth: 70, axisLabelFormatter: v => Number(v).toExponential(0),
                                   valueFormatter: v => Number(v).toExponential(3)}},
    xlabel: 'tau (s)', ylabel: 'deviation (TDEV: s)', labelsDiv: $('sigmaLegend'),
    labelsSeparateLines: false, colors: series.map((x, i) => palette[i % palette.length]),
    drawPoints: true, pointSize: 2,
  };
  if (!vqMonitor.sigmaChart) vqMonitor.sigmaChart = new Dygraph($('sigma'), rows, opts);
  else vqMonitor.sigmaChart.updateOptions(opts);
}

function tables() {
  const s = vqMonitor.state;
  let html = '<tr><th>channel</th><th>nominal (Hz)</th><th>points</th><th>frequency offset</th>' +
             '<th>drift (1/day)</th></tr>';
  for (const [ch, c] of Object.entries(s.channels)) {
    html += `<tr><td>${ch}</td><td>${c.nominal.toFixed(6)}${c.estimated ? ' (est.)' : ''}</td><td>${c.points}</td>` +
            `<td>${fmt(c.offset, 3)}</td><td>${fmt(c.drift === undefined ? null : c.drift * 86400, 3)}</td></tr>`;
  }
  $('channelTable').innerHTML = html;
  // One row per channel, deviation and tau: the value, its interval and the noise there.
  let rows = '<tr><th>channel</th><th>deviation</th><th>tau (s)</th><th>value</th><th>lower</th><th>upper</th>' +
             '<th>terms</th><th>noise</th></tr>';
  vqMonitor.printed = {};
  for (const [ch, c] of Object.entries(s.channels)) {
    vqMonitor.printed[ch] = {};
    for (const dev of s.deviations) {
      const list = vqMonitor.printed[ch][dev] = [];
      for (const p of c.sigma[dev] || []) {
        const text = fmt(p.dev, 3);
        list.push({tau: p.tau, text});
        const dec = p.decimation > 1 ? ` (every ${p.decimation}th point)` : '';
        rows += `<tr><td>${ch}</td><td>${dev}</td><td>${Number(p.tau.toPrecision(6))}</td><td>${text}</td>` +
                `<td>${fmt(p.lower, 3)}</td><td>${fmt(p.upper, 3)}</td><td>${p.terms}</td>` +
                `<td class="noise">${p.noise}${dec}</td></tr>`;
      }
    }
  }
  $('sigmaTable').innerHTML = rows;
}

function escapeText(s) {
  const d = document.createElement('div');
  d.textContent = s;
  return d.innerHTML;
}

function header() {
  const s = vqMonitor.state;
  $('source').textContent = s.source;
  const what = s.tau0 ? `${s.type} every ${s.tau0} s` : 'waiting for measurements';
  $('status').textContent = `${what}; ${s.lines} lines; t = ${s.time.toFixed(1)} s` + (s.ended ? '; source ended' : '');
  $('info').textContent = Object.values(s.info).join('\n');
  $('command').hidden = !s.commands;
  const list = $('events');
  list.innerHTML = vqMonitor.events.slice(-200).reverse()
      .map(e => `<li class="${e.gap ? 'gap' : ''}">${e.t.toFixed(3)} s: ${escapeText(e.text)}</li>`).join('');
}

function apply(update) {
  if (update.full) {
    vqMonitor.traces = {};
    vqMonitor.events = [];
  }
  for (const [ch, c] of Object.entries(update.channels)) applyTrace(ch, c.trace);
  vqMonitor.events.push(...update.events);
  if (vqMonitor.events.length > kMaxEvents) vqMonitor.events.splice(0, vqMonitor.events.length - kMaxEvents);
  vqMonitor.state = update;
  if (!Object.keys(vqMonitor.shown).length) {
    const box = $('devchoice');
    for (const dev of update.deviations) {
      vqMonitor.shown[dev] = true;
      const l = document.createElement('label');
      l.innerHTML = `<input type="checkbox" checked> ${dev}`;
      l.firstChild.addEventListener('change', e => { vqMonitor.shown[dev] = e.target.checked; drawSigma(); });
      box.appendChild(l);
    }
  }
  ++vqMonitor.updates;
  header();
  tables();
  drawTraces();
  drawSigma();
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
