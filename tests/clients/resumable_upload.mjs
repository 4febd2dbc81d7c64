// Sends one file to the server with tus-js-client through a proxy that cuts the connection
// carrying it at given points, so that the client has to find out the server's offset and
// resume by itself.
//
//   node resumable_upload.mjs '{"base": "http://127.0.0.1:5001", "protocol": "tus-v1",
//     "file": "photo.jpg", "metadata": {"project": "P", "device_id": "A", "filename": "photo.jpg"},
//     "token": "...", "chunk_size": 4194304, "cuts": [0.3, 0.7]}'
//
// protocol is tus-v1 (endpoint BASE/files/), ietf-draft-03 or ietf-draft-05 (BASE/upload);
// token, chunk_size, cuts, silent_cuts (true: the server is not told of a cut) and
// upload_url (an upload begun elsewhere, to be taken up) are optional. cuts are fractions of
// the file's size, counted against every byte the client sent towards the server, headers and
// repeats included.
// Success prints one JSON line {"url", "bytes_forwarded", "cuts", "response_body"} with the
// upload's URL on the server itself (not on the proxy); failure prints the error, exit 1.
// Each request and answer is logged to standard error.

import { readFileSync } from 'node:fs'
import * as net from 'node:net'

import { Upload } from 'tus-js-client'

// How long a client takes to notice a drop the server was not told of.
const DROP_NOTICED_MS = 1000
const ENDPOINT_PATHS = { 'tus-v1': '/files/', 'ietf-draft-03': '/upload', 'ietf-draft-05': '/upload' }

function fail(message) {
  process.stderr.write(`${message}\n`)
  process.exit(1)
}

function read_arguments() {
  if (process.argv.length !== 3) fail('usage: resumable_upload.mjs JSON')
  const args = JSON.parse(process.argv[2])
  for (const key of ['base', 'protocol', 'file']) if (typeof args[key] !== 'string') fail(`"${key}" missing`)
  if (!(args.protocol in ENDPOINT_PATHS)) fail(`unknown protocol ${args.protocol}`)
  args.metadata ??= {}
  args.cuts = (args.cuts ?? []).map(Number).sort((a, b) => a - b)
  return args
}

// A proxy in front of the server. Bytes from the client are counted across all connections;
// the connection whose bytes first pass a cut point is forwarded up to that point exactly and
// then dropped at both ends: the server gets the end of the stream right after those bytes,
// and the client's socket is destroyed once the server has closed its side. With `silent`,
// the server's socket is left open and idle instead, as when the server never learns of the
// drop: it still holds the upload when the client comes back.
//
// The client hears of a drop only after the server has read all that reached it, as over any
// real link, where a device notices a dead connection long after its last bytes arrived; a
// client told at once would race its own bytes still in the server's socket buffer.
function start_cutting_proxy(server_url, cut_offsets, silent) {
  const state = { forwarded: 0, cuts: 0 }
  const target = { host: server_url.hostname, port: Number(server_url.port || 80) }
  const proxy = net.createServer((client) => {
    const server = net.connect(target)
    let cut = false
    const destroy_both = () => {
      client.destroy()
      if (!(cut && silent)) server.destroy()
    }
    client.on('data', (chunk) => {
      if (cut) return
      const next_cut = cut_offsets[state.cuts]
      if (next_cut !== undefined && state.forwarded + chunk.length >= next_cut) {
        const part = chunk.subarray(0, Math.max(0, next_cut - state.forwarded))
        state.forwarded += part.length
        state.cuts += 1
        cut = true
        client.pause()
        process.stderr.write(`proxy: cut ${state.cuts} after ${state.forwarded} bytes\n`)
        if (silent) {
          server.write(part, () => setTimeout(destroy_both, DROP_NOTICED_MS))
        } else {
          server.end(part)
          // In case the server never closes a connection whose request ended early.
          setTimeout(destroy_both, DROP_NOTICED_MS).unref()
        }
        return
      }
      state.forwarded += chunk.length
      if (!server.write(chunk)) client.pause()
    })
    server.on('drain', () => {
      if (!cut) client.resume()
    })
    server.on('data', (chunk) => {
      if (!cut) client.write(chunk)
    })
    client.on('end', () => server.end())
    server.on('end', () => (cut ? destroy_both() : client.end()))
    client.on('error', destroy_both)
    server.on('error', destroy_both)
    client.on('close', destroy_both)
    server.on('close', () => client.destroy())
  })
  return new Promise((resolve) => {
    proxy.listen(0, '127.0.0.1', () => resolve({ proxy, state }))
  })
}

const LOGGED_HEADERS = ['location', 'upload-offset', 'upload-length', 'upload-complete', 'tus-resumable', 'content-type']

function log_request(req) {
  const headers = { ...req._headers }
  if (headers.Authorization) headers.Authorization = 'Bearer ...'
  process.stderr.write(`> ${req.getMethod()} ${req.getURL()} ${JSON.stringify(headers)}\n`)
}

function log_response(req, res) {
  const headers = {}
  for (const name of LOGGED_HEADERS) if (res.getHeader(name) !== undefined) headers[name] = res.getHeader(name)
  const body = res.getBody()
  process.stderr.write(`< ${res.getStatus()} ${req.getMethod()} ${JSON.stringify(headers)}${body ? ` ${body}` : ''}\n`)
}

function parsed_body(res) {
  const body = res?.getBody()
  if (!body) return null
  try {
    return JSON.parse(body)
  } catch {
    return body
  }
}

const args = read_arguments()
// Read whole: resumed from a file stream, tus-js-client 4.3.1 marks the last request of the
// draft protocols Upload-Complete: ?0 (it calls a slice final only when it spans the whole
// file), which only a server that also goes by the announced length would finish.
const bytes = readFileSync(args.file)
const server_url = new URL(args.base)
const { proxy, state } = await start_cutting_proxy(
  server_url,
  args.cuts.map((fraction) => Math.floor(fraction * bytes.length)),
  Boolean(args.silent_cuts),
)
const proxy_base = `${server_url.protocol}//127.0.0.1:${proxy.address().port}`

const upload = new Upload(bytes, {
  endpoint: proxy_base + ENDPOINT_PATHS[args.protocol],
  uploadUrl: args.upload_url ? proxy_base + new URL(args.upload_url).pathname : null,
  protocol: args.protocol,
  metadata: args.metadata,
  headers: args.token ? { Authorization: `Bearer ${args.token}` } : {},
  chunkSize: args.chunk_size ?? Number.POSITIVE_INFINITY,
  retryDelays: [0, 200, 500, 1000],
  storeFingerprintForResuming: false,
  fingerprint: () => Promise.resolve(null),
  onBeforeRequest: log_request,
  onAfterResponse: log_response,
  onError: (error) => fail(`upload failed: ${error.message}`),
  onSuccess: ({ lastResponse }) => {
    const url = new URL(new URL(upload.url).pathname, server_url).toString()
    const result = { url, bytes_forwarded: state.forwarded, cuts: state.cuts, response_body: parsed_body(lastResponse) }
    process.stdout.write(`${JSON.stringify(result)}\n`)
    proxy.close()
    // Idle keep-alive sockets would hold the process open.
    process.exit(0)
  },
})
upload.start()
