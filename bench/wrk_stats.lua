-- Shared by the wrk scripts of bench/http_bench.sh: counts the responses of
-- every thread by status and prints one machine-readable RESULT line at the
-- end, beside wrk's own report.
--
-- A script that requires it sets wrk.method, wrk.path, wrk.headers and
-- wrk.body at load time, so that wrk formats the request once (no request()
-- function is defined), and calls stats_init() from its init().

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function stats_init()
  n2xx, n503, nother = 0, 0, 0
end

function response(status, headers, body)
  if status >= 200 and status < 300 then
    n2xx = n2xx + 1
  elseif status == 503 then
    n503 = n503 + 1
  else
    nother = nother + 1
  end
end

function done(summary, latency, requests)
  local ok, refused, other = 0, 0, 0
  for _, t in ipairs(threads) do
    ok = ok + t:get("n2xx")
    refused = refused + t:get("n503")
    other = other + t:get("nother")
  end
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f rps=%.1f ok=%d refused=%d other=%d sock_errors=%d " ..
    "p50_us=%d p90_us=%d p99_us=%d max_us=%d\n",
    summary.requests, seconds, summary.requests / seconds, ok, refused, other,
    e.connect + e.read + e.write + e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
