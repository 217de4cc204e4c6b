// Live time-series chart on a canvas, shared by the desktop window and the
// browser page. A series is named after a colour token of the page ("down",
// "up", "ping") and drawn in var(--<name>), so it follows the colour scheme.
(function () {
  'use strict';

  // The canvas's pixels to its shown size on this screen, drawing in CSS pixels.
  function chartFitCanvas(canvas, ctx) {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(canvas.clientWidth * ratio);
    canvas.height = Math.round(canvas.clientHeight * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  }

  // The first of 1, 2, 2.5, 5, 10 times a power of ten that is not below v (v >= 1).
  function chartNiceMax(v) {
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 2.5, 5, 10]) {
      if (m * p >= v) return m * p;
    }
    return 10 * p;
  }

  function chartTrim(x, decimals) {
    const s = x.toFixed(decimals);
    return s.indexOf('.') < 0 ? s : s.replace(/\.?0+$/, '');
  }

  function chartTimeLabel(t) {
    if (t < 60) return chartTrim(t, t < 10 ? 1 : 0) + ' s';
    if (t < 3600) return chartTrim(t / 60, t < 600 ? 1 : 0) + ' min';
    return chartTrim(t / 3600, 1) + ' h';
  }

  // Three significant digits in plain notation: 0.25, 12.5, 250000.
  function chartValueLabel(v) {
    return String(Number(v.toPrecision(3)));
  }

  function createChart(canvas) {
    const ctx = canvas.getContext('2d');
    let series = new Map();
    let fixedX = 0;
    let unit = 'Mbps';

    function token(style, name) {
      return style.getPropertyValue(name).trim();
    }

    function draw() {
      if (!ctx) return;
      const w = canvas.clientWidth;
      const h = canvas.clientHeight;
      const style = getComputedStyle(document.documentElement);
      ctx.clearRect(0, 0, w, h);

      let maxY = 1;
      let maxX = Math.max(1, fixedX);
      for (const points of series.values()) {
        for (const [x, y] of points) {
          if (y > maxY) maxY = y;
          if (x > maxX) maxX = x;
        }
      }
      maxY = chartNiceMax(maxY);

      const left = 48, right = 12, top = 8, bottom = 22;
      const plotW = w - left - right;
      const plotH = h - top - bottom;
      const px = (t) => left + (t / maxX) * plotW;
      const py = (v) => top + (1 - v / maxY) * plotH;

      ctx.font = '11px system-ui, sans-serif';
      ctx.fillStyle = token(style, '--muted');
      ctx.strokeStyle = token(style, '--grid');
      ctx.lineWidth = 1;
      ctx.textAlign = 'right';
      ctx.textBaseline = 'middle';
      for (let i = 0; i <= 4; i++) {
        const v = (maxY * i) / 4;
        const y = py(v);
        ctx.beginPath();
        ctx.moveTo(left, y);
        ctx.lineTo(w - right, y);
        ctx.stroke();
        let label = chartValueLabel(v);
        if (i === 4) label += ' ' + unit;
        // A label wider than the margin ("1000 Mbps") starts at the edge
        // instead of being cut off by it.
        if (ctx.measureText(label).width > left - 8) {
          ctx.textAlign = 'left';
          ctx.fillText(label, 0, y);
          ctx.textAlign = 'right';
        } else {
          ctx.fillText(label, left - 8, y);
        }
      }

      ctx.textBaseline = 'top';
      for (let i = 0; i <= 4; i++) {
        const t = (maxX * i) / 4;
        ctx.textAlign = i === 0 ? 'left' : i === 4 ? 'right' : 'center';
        ctx.fillText(chartTimeLabel(t), px(t), top + plotH + 6);
      }

      ctx.lineWidth = unit === 'ms' ? 1.5 : 2;
      ctx.lineJoin = 'round';
      for (const [name, points] of series) {
        if (points.length === 0) continue;
        ctx.strokeStyle = token(style, '--' + name);
        ctx.beginPath();
        points.forEach(([x, y], i) => {
          if (i === 0) ctx.moveTo(px(x), py(y));
          else ctx.lineTo(px(x), py(y));
        });
        ctx.stroke();
      }
    }

    function resize() {
      if (!ctx) return;
      chartFitCanvas(canvas, ctx);
      draw();
    }

    function toPoint(p) {
      return Array.isArray(p) ? [Number(p[0]), Number(p[1])] : [Number(p.x), Number(p.y)];
    }

    window.addEventListener('resize', resize);
    if (window.matchMedia) {
      const dark = window.matchMedia('(prefers-color-scheme: dark)');
      if (dark.addEventListener) dark.addEventListener('change', draw);
      else if (dark.addListener) dark.addListener(draw);
    }
    resize();

    return {
      reset(xMax, unitName) {
        series = new Map();
        fixedX = xMax || 0;
        unit = unitName || 'Mbps';
        draw();
      },
      push(name, x, y) {
        if (!series.has(name)) series.set(name, []);
        series.get(name).push([Number(x), Number(y)]);
        draw();
      },
      // all: an object or Map from series name to points, each [x, y] or {x, y}.
      load(all, xMax, unitName) {
        series = new Map();
        const entries = all instanceof Map ? all.entries() : Object.entries(all || {});
        for (const [name, points] of entries) {
          series.set(name, (points || []).map(toPoint));
        }
        fixedX = xMax || 0;
        unit = unitName || 'Mbps';
        draw();
      },
    };
  }

  // The pure parts, for tests.
  createChart.niceMax = chartNiceMax;
  createChart.timeLabel = chartTimeLabel;
  createChart.fitCanvas = chartFitCanvas;

  window.createChart = createChart;
})();
