import { send } from './http.js'
import { stringify } from './query.js'
import { endpoints } from './endpoints.js'

export const SESSION_KEY = 'session_id'
export const API_BASE = '/v1/'
const TIMEOUT_MS = 180000
const REFRESH_PATH = 'auth/sso/refresh'
const FORM_TYPE = 'application/x-www-form-urlencoded'
// Query values as the service reads them: an array as the same name repeated.
const TRANSPORT = { baseURL: API_BASE, timeout: TIMEOUT_MS, paramsSerializer: (p) => stringify(p, { arrayFormat: 'repeat' }) }

export function getSessionId() {
  return localStorage.getItem(SESSION_KEY) || ''
}

export function setSessionId(id) {
  localStorage.setItem(SESSION_KEY, id)
}

export function clearSessionId() {
  localStorage.removeItem(SESSION_KEY)
}

// Called with the reason when the session is gone for good (the refresh was refused, the account disabled); set by
// the application shell.
let onSessionLost = () => {}
export function setSessionLostHandler(fn) {
  onSessionLost = fn
}

// Called with the role a signed-in reply names (or null when a refusal says the role is not what the page thought);
// set by the application shell, which reads the account again when it differs from the stored one.
let onRoleSeen = () => {}
export function setRoleSeenHandler(fn) {
  onRoleSeen = fn
}

const MSG_DISABLED = '账号已被禁用'
const MSG_NOT_ADMIN = '需要管理员权限'
const MSG_ACCOUNT_GONE = '账号不存在或登录已失效'
const MSG_SESSION_ENDED = '登录已失效，请重新登录'

function sessionLost(reason) {
  clearSessionId()
  onSessionLost(reason)
}

// The stored session goes with every request, and a body object is encoded as a form (as JSON when asked); a
// FormData or text goes as it is.
function prepare(config) {
  const out = { ...config, headers: { ...config.headers } }
  // Which refreshes had finished when the request first left: a refusal of it that arrives after a later one
  // finished was answered to the old session, so it is sent again without another refresh.
  out.refreshesBefore ??= refreshesDone
  const id = getSessionId()
  if (id) out.headers['X-Session-ID'] = id
  if (out.json) {
    out.headers['Content-Type'] = 'application/json'
    out.data = JSON.stringify(out.data ?? {})
  } else if (out.data && typeof out.data === 'object' && !(out.data instanceof FormData)) {
    out.data = stringify(out.data, { arrayFormat: out.repeatKeys ? 'repeat' : 'indices' })
  }
  if (out.data !== undefined && !(out.data instanceof FormData)) out.headers['Content-Type'] ??= FORM_TYPE
  return out
}

function keepSessionFrom(response) {
  const fromHeader = response.headers?.['x-session-id']
  const fromData = response.data?.data?.session_id
  const id = typeof fromHeader === 'string' && fromHeader ? fromHeader : fromData
  if (typeof id === 'string' && id) setSessionId(id)
}

// One refresh at a time: every request refused with 401 meanwhile waits for it and is then sent once more.
let refreshing = null
let refreshesDone = 0
function refreshOnce(lostReason) {
  if (!refreshing) {
    refreshing = request({ url: REFRESH_PATH, method: 'POST', isRefresh: true, lostReason })
      .then((r) => {
        refreshesDone++
        return r
      })
      .finally(() => {
        refreshing = null
      })
  }
  return refreshing
}

async function request(config) {
  const prepared = prepare(config)
  let response
  try {
    response = await send({ ...TRANSPORT, ...prepared })
  } catch (error) {
    return recover(error)
  }
  keepSessionFrom(response)
  const role = response.headers?.['x-user-role']
  if (typeof role === 'string' && role) onRoleSeen(role)
  return response
}

// A refused request: the session ends, the role is read again, or the session is refreshed and the request sent once
// more; anything else goes to the page.
async function recover(error) {
  const config = error.config
  const status = error.response?.status
  const message = error.response?.data?.message
  if (status === 403) {
    // The service ended the session of a disabled account; a refused administrator route means the role changed.
    if (message === MSG_DISABLED) sessionLost(MSG_DISABLED)
    else if (message === MSG_NOT_ADMIN) onRoleSeen(error.response.headers?.['x-user-role'] || null)
  }
  // Without a session there is nothing to refresh or to end: a signed-out visitor's refusal goes to the page.
  if (status !== 401 || !config || !config.headers?.['X-Session-ID']) throw error
  // The service removed the session of an account that no longer exists, or no longer knows it at all.
  const reason = message === MSG_ACCOUNT_GONE ? MSG_ACCOUNT_GONE : MSG_SESSION_ENDED
  if (config.isRefresh) {
    sessionLost(config.lostReason || reason)
    throw error
  }
  if (config.resent) throw error
  try {
    if (refreshesDone === config.refreshesBefore) await refreshOnce(reason)
  } catch (refused) {
    // A refresh refused with 401 has already ended the session with the first refusal's reason.
    if (refused?.response?.status !== 401) sessionLost(reason)
    throw error
  }
  // The body was encoded by the first send; the header takes the session as stored now.
  return request({ ...config, resent: true, json: false })
}

function fillPath(path, params) {
  return path.replace(/:([a-z_]+)/g, (_, name) => {
    const value = params?.[name]
    if (value === undefined || value === null || value === '') throw new Error(`缺少参数 ${name}`)
    return encodeURIComponent(value)
  })
}

// Calls an entry of the endpoint table and gives the reply envelope.
// opts: { params: path values, query, data, json, repeatKeys, signal }
export async function call(id, opts = {}) {
  const ep = endpoints[id]
  if (!ep) throw new Error(`unknown endpoint ${id}`)
  const url = fillPath(ep.path, opts.params)
  const res = await request({
    url,
    method: ep.method,
    params: opts.query,
    data: opts.data,
    json: opts.json ?? ep.json,
    repeatKeys: opts.repeatKeys,
    signal: opts.signal,
  })
  return res.data
}

// Address of a download the browser fetches itself; it carries the session as a query parameter.
export function downloadUrl(path, query = {}) {
  const params = { ...query }
  const id = getSessionId()
  if (id) params.session_id = id
  const text = stringify(params, { arrayFormat: 'repeat' })
  return API_BASE + path + (text ? `?${text}` : '')
}

export function logoutStreamUrl() {
  return `${API_BASE}auth/sso/logout/stream?${stringify({ session_id: getSessionId() })}`
}

// The envelope's message of a failed call, else the page's own text.
export function errorMessage(err, fallback) {
  const msg = err?.response?.data?.message
  return typeof msg === 'string' && msg ? msg : fallback
}

// As errorMessage, for pages that need a bound game database: a missing one points to the dashboard.
export function gameDbError(err, fallback) {
  const msg = errorMessage(err, fallback)
  return msg === '请先选择数据库' ? '请先在仪表盘选择数据库' : msg
}

// The text of a success message: the reply's own when it is written in Chinese, else the page's (some routes answer
// only "ok").
export function successText(reply, fallback) {
  const msg = reply?.message
  return typeof msg === 'string' && /[\u4e00-\u9fff]/.test(msg) ? msg : fallback
}
