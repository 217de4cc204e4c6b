-- wrk script of bench/load: `-- ping` gives every probe its own r, as real
-- clients do; any other mode sends wrk's fixed request. done() hands the
-- figures to load.py as one line, so nothing depends on wrk's text layout.

local counter = 0

function init(args)
  if args[1] ~= "ping" then
    request = nil -- keeps wrk on its cheaper fixed request
  end
  counter = math.random(0, 1000000000)
end

function request()
  counter = counter + 1
  return wrk.format("GET", "/api/ping?r=" .. counter)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "ORVLOAD requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
    "p50_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max))
end
