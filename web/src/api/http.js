// The transport under the API client: one request through fetch. A reply is { status, headers, data, config } with
// the headers' names in lower case and a JSON body parsed (any other body stays text); a status outside 2xx, a
// network failure, the time limit or an abort reject with an HttpError, which carries the reply when there was one.
export class HttpError extends Error {
  constructor(message, { config, response, code }) {
    super(message)
    this.name = 'HttpError'
    this.config = config
    this.response = response
    this.code = code
  }
}

function readHeaders(headers) {
  const out = {}
  headers.forEach((value, name) => {
    out[name] = value
  })
  return out
}

function parseBody(text) {
  if (!text) return text
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

function urlOf(config) {
  const url = (config.baseURL ?? '') + config.url
  const query = config.params ? config.paramsSerializer(config.params) : ''
  if (!query) return url
  return url + (url.includes('?') ? '&' : '?') + query
}

// Why a request that got no reply failed: its own time limit, the caller's abort, or the network.
function failureCode(config, timer) {
  if (timer?.aborted) return 'ECONNABORTED'
  if (config.signal?.aborted) return 'ERR_CANCELED'
  return 'ERR_NETWORK'
}

// config: { baseURL, url, method, params, paramsSerializer, headers, data (a body fetch takes), timeout, signal }
export async function send(config) {
  const timer = config.timeout ? AbortSignal.timeout(config.timeout) : null
  const signals = [config.signal, timer].filter(Boolean)
  let response
  try {
    const res = await fetch(urlOf(config), {
      method: config.method ?? 'GET',
      headers: config.headers,
      body: config.data,
      credentials: 'include',
      signal: signals.length ? AbortSignal.any(signals) : undefined,
    })
    response = { status: res.status, headers: readHeaders(res.headers), data: parseBody(await res.text()), config }
  } catch (e) {
    const code = failureCode(config, timer)
    const what = code === 'ECONNABORTED' ? `timeout of ${config.timeout}ms exceeded` : e?.message || 'Network Error'
    throw new HttpError(what, { config, code })
  }
  if (response.status < 200 || response.status > 299) {
    throw new HttpError(`Request failed with status code ${response.status}`, { config, response, code: 'ERR_BAD_RESPONSE' })
  }
  return response
}
