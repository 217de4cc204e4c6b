// The history's trend: one small chart per figure over a shared time axis,
// drawn on one canvas. Each change draws once; the tooltip finds the result
// nearest the pointer by its time, so thousands of results cost no DOM nodes.
(function () {
  'use strict';

  const { num, fmtMbps, fmtMs } = window.orvalentShared;
  const { niceMax, fitCanvas } = window.createChart;

  const HOUR = 3600 * 1000;
  const DAY = 24 * HOUR;

  // What each small chart shows: its series (a colour token and a reader of
  // the figure, null when the result has none) and unit.
  const PANELS = [
    { title: 'Download', unit: 'Mbps', series: [['down', (it) => rate(it.download)]] },
    { title: 'Upload', unit: 'Mbps', series: [['up', (it) => rate(it.upload)]] },
    { title: 'Ping', unit: 'ms', series: [['ping', (it) => idlePing(it)]] },
    {
      title: 'Latency under load',
      unit: 'ms',
      series: [['down', (it) => loaded(it.download), '↓ download'], ['up', (it) => loaded(it.upload), '↑ upload']],
    },
  ];

  function rate(transfer) {
    return transfer && typeof transfer === 'object' ? num(transfer.mbps) : null;
  }

  function loaded(transfer) {
    const latency = transfer && typeof transfer === 'object' ? transfer.latency : null;
    return latency && typeof latency === 'object' && num(latency.samples) > 0 ? num(latency.median) : null;
  }

  function idlePing(item) {
    const tests = Array.isArray(item.tests) ? item.tests : [];
    const ping = item.ping && typeof item.ping === 'object' ? item.ping : null;
    return ping && tests.includes('ping') ? num(ping.median) : null;
  }

  // Time axis steps, the smallest that leaves room for its labels wins.
  const STEPS = [HOUR, 3 * HOUR, 6 * HOUR, 12 * HOUR, DAY, 2 * DAY, 7 * DAY, 14 * DAY, 30 * DAY, 91 * DAY,
    182 * DAY, 365 * DAY];

  function timeTicks(from, to, room) {
    const span = Math.max(1, to - from);
    const most = Math.max(2, Math.floor(room / 90));
    const step = STEPS.find((s) => span / s <= most) || STEPS[STEPS.length - 1];
    // Whole local hours or days, so the labels read as round times.
    const first = new Date(from);
    if (step < DAY) {
      first.setMinutes(0, 0, 0);
      first.setHours(Math.ceil(first.getHours() / (step / HOUR)) * (step / HOUR));
    } else {
      first.setHours(0, 0, 0, 0);
      if (step >= 30 * DAY) first.setDate(1);
    }
    const ticks = [];
    for (let t = first.getTime(); t <= to && ticks.length < 50; t = advance(t, step)) {
      if (t >= from) ticks.push(t);
    }
    return { ticks, step };
  }

  function advance(t, step) {
    const d = new Date(t);
    if (step >= 30 * DAY) d.setMonth(d.getMonth() + Math.round(step / (30 * DAY)));
    else if (step >= DAY) d.setDate(d.getDate() + step / DAY);
    else d.setTime(t + step);
    return d.getTime();
  }

  function tickLabel(t, step) {
    const d = new Date(t);
    if (step < DAY) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    if (step < 30 * DAY) return d.toLocaleDateString([], { day: 'numeric', month: 'short' });
    return d.toLocaleDateString([], { month: 'short', year: 'numeric' });
  }

  function timeOf(item) {
    return Date.parse(item.created);
  }

  // The results with a readable time, oldest first.
  function ordered(items) {
    return items.filter((it) => Number.isFinite(timeOf(it))).map((it) => ({ item: it, t: timeOf(it) }))
      .sort((a, b) => a.t - b.t);
  }

  // The lines of a result's tooltip; the note comes last, as text.
  function describe(item) {
    const date = new Date(item.created);
    const lines = [Number.isNaN(date.getTime()) ? String(item.created) : date.toLocaleString()];
    const figures = [];
    const down = rate(item.download);
    const up = rate(item.upload);
    const ping = idlePing(item);
    if (down !== null) figures.push('↓ ' + fmtMbps(down) + ' Mbps');
    if (up !== null) figures.push('↑ ' + fmtMbps(up) + ' Mbps');
    if (ping !== null) figures.push('ping ' + fmtMs(ping) + ' ms');
    if (figures.length > 0) lines.push(figures.join(' · '));
    const underLoad = [];
    const downLoaded = loaded(item.download);
    const upLoaded = loaded(item.upload);
    if (downLoaded !== null) underLoad.push('↓ ' + fmtMs(downLoaded) + ' ms');
    if (upLoaded !== null) underLoad.push('↑ ' + fmtMs(upLoaded) + ' ms');
    if (underLoad.length > 0) lines.push('under load ' + underLoad.join(' · '));
    if (typeof item.note === 'string' && item.note !== '') lines.push(item.note);
    return lines;
  }

  // canvas: the drawing; tip: an element for the tooltip, hidden until a
  // result is pointed at; cursor: a thin element marking that result's time.
  function createTrend(canvas, tip, cursor) {
    const ctx = canvas.getContext('2d');
    let points = [];  // { item, t } oldest first
    let from = 0;
    let to = 1;
    let hovered = -1;
    const layout = { left: 52, right: 12, top: 4, bottom: 22, gap: 10 };

    function token(style, name) {
      return style.getPropertyValue(name).trim();
    }

    function plotWidth() {
      return Math.max(1, canvas.clientWidth - layout.left - layout.right);
    }

    function xOf(t) {
      return layout.left + ((t - from) / (to - from)) * plotWidth();
    }

    function draw() {
      if (!ctx) return;
      const w = canvas.clientWidth;
      const h = canvas.clientHeight;
      const style = getComputedStyle(document.documentElement);
      ctx.clearRect(0, 0, w, h);
      const panelH = (h - layout.top - layout.bottom - layout.gap * (PANELS.length - 1)) / PANELS.length;
      if (panelH <= 10) return;
      ctx.font = '11px system-ui, sans-serif';
      ctx.lineJoin = 'round';

      PANELS.forEach((panel, i) => {
        const top = layout.top + i * (panelH + layout.gap);
        let max = 0;
        for (const [, read] of panel.series) {
          for (const p of points) {
            const v = read(p.item);
            if (v !== null && v > max) max = v;
          }
        }
        max = niceMax(Math.max(max, 1));
        const yOf = (v) => top + (1 - v / max) * panelH;

        ctx.lineWidth = 1;
        ctx.strokeStyle = token(style, '--grid');
        ctx.fillStyle = token(style, '--muted');
        ctx.textBaseline = 'middle';
        ctx.textAlign = 'right';
        for (const v of [0, max / 2, max]) {
          ctx.beginPath();
          ctx.moveTo(layout.left, yOf(v));
          ctx.lineTo(w - layout.right, yOf(v));
          ctx.stroke();
        }
        ctx.fillText(String(Number(max.toPrecision(3))), layout.left - 6, yOf(max) + 5);
        ctx.fillText(panel.unit, layout.left - 6, yOf(0) - 5);
        ctx.textAlign = 'left';
        ctx.textBaseline = 'top';
        ctx.fillText(panel.title, layout.left + 4, top + 1);
        // Two series share a panel: arrows in their colours tell them apart.
        if (panel.series.length > 1) {
          let x = layout.left + 4 + ctx.measureText(panel.title + ' ').width;
          for (const [name, , arrow] of panel.series) {
            ctx.fillStyle = token(style, '--' + name);
            ctx.fillText(arrow, x, top + 1);
            x += ctx.measureText(arrow + ' ').width;
          }
        }

        for (const [name, read] of panel.series) {
          const colour = token(style, '--' + name);
          ctx.strokeStyle = colour;
          ctx.fillStyle = colour;
          ctx.lineWidth = 1.5;
          ctx.beginPath();
          let started = false;
          for (const p of points) {
            const v = read(p.item);
            if (v === null) continue;
            if (started) ctx.lineTo(xOf(p.t), yOf(v));
            else ctx.moveTo(xOf(p.t), yOf(v));
            started = true;
          }
          if (started) ctx.stroke();
          // Marks at the results' times while they stay apart.
          if (points.length <= plotWidth() / 4) {
            for (const p of points) {
              const v = read(p.item);
              if (v !== null) ctx.fillRect(xOf(p.t) - 2, yOf(v) - 2, 4, 4);
            }
          }
        }
      });

      const { ticks, step } = timeTicks(from, to, plotWidth());
      ctx.fillStyle = token(style, '--muted');
      ctx.textBaseline = 'top';
      ctx.textAlign = 'center';
      for (const t of ticks) ctx.fillText(tickLabel(t, step), xOf(t), h - layout.bottom + 6);
      placeCursor();
    }

    function resize() {
      if (!ctx) return;
      fitCanvas(canvas, ctx);
      draw();
    }

    // The result whose time is nearest the pointer's x, by binary search.
    function nearest(x) {
      if (points.length === 0) return -1;
      const t = from + ((x - layout.left) / plotWidth()) * (to - from);
      let lo = 0;
      let hi = points.length - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (points[mid].t < t) lo = mid + 1;
        else hi = mid;
      }
      if (lo > 0 && t - points[lo - 1].t <= points[lo].t - t) lo--;
      return lo;
    }

    function placeCursor() {
      if (hovered < 0 || hovered >= points.length) {
        tip.hidden = true;
        cursor.hidden = true;
        return;
      }
      const x = xOf(points[hovered].t);
      cursor.style.left = x + 'px';
      cursor.hidden = false;
      // Beside the cursor, on the side with more room.
      const leftSide = x > canvas.clientWidth / 2;
      tip.style.left = leftSide ? '' : (x + 10) + 'px';
      tip.style.right = leftSide ? (canvas.clientWidth - x + 10) + 'px' : '';
      tip.hidden = false;
    }

    function show(index) {
      hovered = index;
      tip.textContent = '';
      if (index >= 0) {
        for (const line of describe(points[index].item)) {
          const div = document.createElement('div');
          div.textContent = line;
          tip.appendChild(div);
        }
      }
      placeCursor();
    }

    canvas.addEventListener('mousemove', (e) => {
      const rect = canvas.getBoundingClientRect();
      const index = nearest(e.clientX - rect.left);
      if (index !== hovered) show(index);
    });
    canvas.addEventListener('mouseleave', () => show(-1));
    canvas.addEventListener('blur', () => show(-1));
    // The keyboard walks the results in time order.
    canvas.addEventListener('keydown', (e) => {
      if (points.length === 0) return;
      const keys = { ArrowLeft: -1, ArrowRight: 1, Home: -Infinity, End: Infinity };
      if (!Object.prototype.hasOwnProperty.call(keys, e.key)) {
        if (e.key === 'Escape') show(-1);
        return;
      }
      e.preventDefault();
      const at = hovered < 0 ? (keys[e.key] > 0 ? -1 : points.length) : hovered;
      show(Math.min(points.length - 1, Math.max(0, at + keys[e.key])));
    });

    window.addEventListener('resize', resize);
    if (window.matchMedia) {
      const dark = window.matchMedia('(prefers-color-scheme: dark)');
      if (dark.addEventListener) dark.addEventListener('change', draw);
      else if (dark.addListener) dark.addListener(draw);
    }

    return {
      // items: history items in any order; range: { from, to } in ms, or
      // null to span the results themselves.
      load(items, range) {
        points = ordered(Array.isArray(items) ? items : []);
        if (range) {
          from = range.from;
          to = range.to;
        } else if (points.length > 0) {
          const first = points[0].t;
          const last = points[points.length - 1].t;
          const pad = Math.max(HOUR, (last - first) * 0.02);
          from = first - pad;
          to = last + pad;
        } else {
          to = Date.now();
          from = to - DAY;
        }
        if (to <= from) to = from + 1;
        hovered = -1;
        show(-1);
        resize();
      },
      nearest,
      show,
      // How many results carry each figure, for the text alternative.
      counts() {
        const c = { results: points.length, download: 0, upload: 0, ping: 0 };
        for (const p of points) {
          if (rate(p.item.download) !== null) c.download++;
          if (rate(p.item.upload) !== null) c.upload++;
          if (idlePing(p.item) !== null) c.ping++;
        }
        return c;
      },
      first: () => (points.length ? points[0].item : null),
      last: () => (points.length ? points[points.length - 1].item : null),
    };
  }

  createTrend.describe = describe;
  createTrend.timeTicks = timeTicks;
  window.createTrend = createTrend;
})();
