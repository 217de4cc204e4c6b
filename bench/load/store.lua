-- wrk script of bench/run's result-store rows: `-- save` stores a result per
-- request; `-- read FILE` gets the result pages of the identifiers in FILE in
-- turn. done() hands the figures to the harness as one line.

local mode
local ids = {}
local n = 0
local body = '{"client":"cli","tests":["ping","down"],"proto":"http","port":8080,"streams":4,' ..
  '"durationSec":10,"mode":"sequential",' ..
  '"ping":{"median":12.5,"min":10,"max":15,"jitter":1.25,"samples":25},' ..
  '"download":{"mbps":940.5,"bytes":1175625000,"seconds":10,"series":[[0.5,900],[1,950]]},' ..
  '"device":"StoreBench000000000001"}'
local headers = {["Content-Type"] = "application/json"}

function init(args)
  mode = args[1]
  if mode == "read" then
    for line in io.lines(args[2]) do ids[#ids + 1] = line end
  end
  n = math.random(0, 1000000)
end

function request()
  if mode == "save" then
    return wrk.format("POST", "/api/results", headers, body)
  end
  n = n + 1
  return wrk.format("GET", "/r/" .. ids[n % #ids + 1])
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("ORVLOAD requests=%d duration_us=%d status=%d errors=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.status, e.connect + e.read + e.write + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
