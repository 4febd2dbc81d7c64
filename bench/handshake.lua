-- wrk script: GET /health on a new connection each time (the server is asked to close it), so
-- that over TLS every request costs a full handshake.
wrk.method = "GET"
wrk.path = "/health"
wrk.headers["Connection"] = "close"
