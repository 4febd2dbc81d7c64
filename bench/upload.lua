-- wrk script: posts one prebuilt multipart body over and over.
-- The body is read once, so the measured cost is the server's, not the client's encoding.
-- Usage: wrk ... -s bench/upload.lua <url> -- <body file> <boundary> [<device id> [<key> [<count>]]]
-- With a device id other than "-", each request sends it with "-<thread>-<n>" appended, so
-- that every upload comes from a device the server has not seen yet. With a key other than
-- "-", each request sends "Idempotency-Key: <key>-<thread>-<n>", a new key every time. With a
-- count, the thread stops after that many answers.

local threads = {}

function setup(thread)
   -- done() runs in its own Lua state; keeping the threads lets it read their counters.
   table.insert(threads, thread)
   thread:set("thread_number", #threads)
end

function init(args)
   local path, boundary, device = args[1], args[2], args[3]
   if not path or not boundary then
      error("upload.lua needs: -- <body file> <boundary> [<device id> [<key> [<count>]]]")
   end
   if device == "-" then
      device = nil
   end
   if args[4] and args[4] ~= "-" then
      key = args[4] .. "-" .. thread_number .. "-"
   end
   limit = tonumber(args[5])
   answered = 0
   sent = 0
   local f = assert(io.open(path, "rb"))
   local body = f:read("*a")
   f:close()
   non2xx = 0
   headers = {["Content-Type"] = "multipart/form-data; boundary=" .. boundary}
   if device then
      -- The fields come before the photo, so the first match is the device_id field.
      local at = body:find("\r\n\r\n" .. device .. "\r\n", 1, true)
      if not at then
         error("device id " .. device .. " is not in the body")
      end
      before = body:sub(1, at + 3) .. device .. "-" .. thread_number .. "-"
      after = body:sub(at + 4 + #device)
      return
   end
   if key then
      -- Formatted once around a marker where the key goes: building a large request anew for
      -- every key would cost the client more than the server's work it measures.
      headers["Idempotency-Key"] = "\0key\0"
      local formatted = wrk.format("POST", nil, headers, body)
      local at = formatted:find("\0key\0", 1, true)
      before_key, after_key = formatted:sub(1, at - 1), formatted:sub(at + 5)
      return
   end
   -- request() runs per request: formatting a 32 MB body there would measure wrk, not the server.
   req = wrk.format("POST", nil, headers, body)
end

function request()
   if req then
      return req
   end
   sent = sent + 1
   if before_key then
      return before_key .. key .. sent .. after_key
   end
   if key then
      headers["Idempotency-Key"] = key .. sent
   end
   return wrk.format("POST", nil, headers, before .. sent .. after)
end

function response(status, headers, body)
   if status < 200 or status > 299 then
      non2xx = non2xx + 1
   end
   answered = answered + 1
   if limit and answered == limit then
      -- wrk runs for its whole duration whatever its threads do: the caller stops it on this line.
      io.stdout:write("LIMIT reached\n")
      io.stdout:flush()
      wrk.thread:stop()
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
