-- wrk script: posts one prebuilt multipart body over and over.
-- The body is read once, so the measured cost is the server's, not the client's encoding.
-- Usage: wrk ... -s bench/upload.lua <url> -- <body file> <boundary>

local threads = {}

function setup(thread)
   -- done() runs in its own Lua state; keeping the threads lets it read their counters.
   table.insert(threads, thread)
end

function init(args)
   local path, boundary = args[1], args[2]
   if not path or not boundary then
      error("upload.lua needs: -- <body file> <boundary>")
   end
   local f = assert(io.open(path, "rb"))
   local body = f:read("*a")
   f:close()
   non2xx = 0
   -- request() runs per request: formatting a 32 MB body there would measure wrk, not the server.
   req = wrk.format("POST", nil, {
      ["Content-Type"] = "multipart/form-data; boundary=" .. boundary,
   }, body)
end

function request()
   return req
end

function response(status, headers, body)
   if status < 200 or status > 299 then
      non2xx = non2xx + 1
   end
end

function done(summary, latency, requests)
   local bad = 0
   for _, t in ipairs(threads) do
      bad = bad + (t:get("non2xx") or 0)
   end
   local e = summary.errors
   -- One machine-readable line; bench.py parses it.
   io.write(string.format(
      "BENCH requests=%d non2xx=%d duration_us=%d p50_us=%d p99_us=%d " ..
      "connect=%d read=%d write=%d timeout=%d\n",
      summary.requests, bad, summary.duration,
      latency:percentile(50), latency:percentile(99),
      e.connect, e.read, e.write, e.timeout))
end
