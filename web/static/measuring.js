// How the engine measures, written once: the browser page reads it as it is,
// and the build makes the engine's constants from the lines "name: integer,".
window.orvalentMeasuring = Object.freeze({
  sampleMs: 100,          // one throughput sample per interval; the loaded-latency probes' spacing
  rateWindow: 10,         // samples back for the live rate
  warmUpLimitMs: 3000,    // a phase's warm-up is a fifth of it, at most this
  leastFinalSpanMs: 500,  // the final rate needs at least this much after the warm-up
  seriesLimit: 300,       // points of a chart series kept in a result
  probeLimitMs: 2000,     // a probe of latency under load unanswered by then is a time-out
});
