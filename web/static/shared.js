// Figures, cards, the phase line and ping statistics, shared by the desktop
// window and the browser page. Numbers are shown, and ping figures computed,
// the way the engine reports them, so both pages agree with the program.
(function () {
  'use strict';

  // Zero-valued figures are left out of the program's JSON, so missing means 0.
  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  // Two decimals, halves away from zero: 0.125 gives 0.13.
  function round2(v) {
    return Math.sign(v) * Math.round(Math.abs(v) * 100) / 100;
  }

  function fmtMbps(v) {
    const n = num(v);
    return n.toFixed(n < 10 ? 2 : n < 100 ? 1 : 0);
  }

  function fmtMs(v) {
    const n = num(v);
    return n.toFixed(n < 10 ? 2 : 1);
  }

  function fmtPct(v) {
    const n = num(v);
    return n.toFixed(n < 10 ? 2 : 1);
  }

  function fmtElapsed(seconds) {
    const s = Math.floor(num(seconds));
    if (s < 60) return s + ' s';
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    if (h !== 0) return h + ' h ' + m + ' min';
    return m + ' min ' + (s % 60) + ' s';
  }

  // A card of the results row; a part given as undefined stays as it is.
  // Text only: values may come from a server.
  function setCard(card, value, sub, state) {
    if (value !== undefined) card.querySelector('.value > span').textContent = String(value);
    if (sub !== undefined) card.querySelector('.sub').textContent = String(sub);
    if (state !== undefined) card.dataset.state = state;
  }

  function setPhase(line, bar, text, progress) {
    line.textContent = String(text);
    bar.style.width = Math.round(Math.max(0, Math.min(1, num(progress))) * 100) + '%';
  }

  // Latency under load as the result page shows it: the median and, when the
  // idle median is known, what the load adds to it. A phase whose probes all
  // timed out shows its time-outs, since "0 ms" would read as a perfect link.
  // brief: the figure alone, for a history row. '' when there is nothing to show.
  function loadedText(latency, { idle = null, fmt = fmtMs, brief = false } = {}) {
    if (!latency || typeof latency !== 'object') return '';
    const timeouts = num(latency.timeouts);
    if (num(latency.samples) <= 0) {
      if (timeouts <= 0) return '';
      const lost = timeouts + (timeouts === 1 ? ' time-out' : ' time-outs');
      return brief ? lost : 'latency under load: ' + lost;
    }
    const median = fmt(latency.median) + ' ms';
    if (brief) return median;
    let text = 'latency under load ' + median;
    if (idle !== null && idle !== undefined) {
      const d = round2(num(latency.median) - num(idle));
      text += ' · ' + (d < 0 ? '\u2212' : '+') + fmt(Math.abs(d));
    }
    return text;
  }

  // A card's latency-under-load line, hidden while it has no text.
  function setLoaded(card, text) {
    const line = card.querySelector('.loaded');
    if (!line) return;
    line.textContent = String(text);
    line.hidden = text === '';
  }

  // Statistics of round-trip times (ms) in measured order: the upper middle
  // element as median, percentiles at index floor(q * n), jitter as the mean
  // difference of consecutive samples. Zeros when there are none.
  function pingStats(samples) {
    const n = samples.length;
    const sorted = samples.slice().sort((a, b) => a - b);
    const at = (q) => (n === 0 ? 0 : round2(sorted[Math.min(Math.floor(q * n), n - 1)]));
    let jitter = 0;
    for (let i = 1; i < n; i++) jitter += Math.abs(samples[i] - samples[i - 1]);
    return {
      median: at(0.5),
      min: n === 0 ? 0 : round2(sorted[0]),
      max: n === 0 ? 0 : round2(sorted[n - 1]),
      jitter: n > 1 ? round2(jitter / (n - 1)) : 0,
      samples: n,
      p95: at(0.95),
      p99: at(0.99),
    };
  }

  window.orvalentShared = {
    num, round2, fmtMbps, fmtMs, fmtPct, fmtElapsed, setCard, setPhase, pingStats, loadedText, setLoaded,
  };
})();
