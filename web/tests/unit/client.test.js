import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, beforeEach, describe, test } from 'node:test'

// The API client against a real HTTP server on loopback. The pages' origin is the server's: relative addresses are
// resolved against it, and the stored session lives in a stand-in for the browser's localStorage.
const store = new Map()
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => store.set(k, String(v)),
  removeItem: (k) => store.delete(k),
}
const api = await import('../../src/api/client.js')

let server
let origin
let answer // (request, body) => { status, json | text, headers }
let seen // requests as the server read them
const nodeFetch = globalThis.fetch

before(async () => {
  server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', async () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body })
      const r = await answer(req, body)
      const text = r.text ?? JSON.stringify(r.json ?? { code: 200, message: 'ok', data: null })
      res.writeHead(r.status ?? 200, { 'Content-Type': r.text ? 'text/plain' : 'application/json', ...r.headers })
      res.end(text)
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  origin = `http://127.0.0.1:${server.address().port}`
  globalThis.fetch = (url, init) => nodeFetch(new URL(url, origin), init)
})
after(() => {
  globalThis.fetch = nodeFetch
  server.close()
})

let lost
let roles
beforeEach(() => {
  seen = []
  store.clear()
  lost = []
  roles = []
  api.setSessionLostHandler((reason) => lost.push(reason))
  api.setRoleSeenHandler((role) => roles.push(role))
  answer = () => ({})
})

const refusal = (status, message, headers) => ({ status, json: { code: status, message, data: null }, headers })
const paths = (method, path) => seen.filter((r) => r.method === method && r.url.split('?')[0] === `/v1/${path}`)

describe('requests', () => {
  test('a query sends an array as repeated names, the session in its header, and no body type', async () => {
    api.setSessionId('s1')
    await api.call('teamUser', { query: { group: ['1组', '2组'], page: 2, none: undefined } })
    assert.equal(seen[0].url, '/v1/getTeamUser?group=1%E7%BB%84&group=2%E7%BB%84&page=2')
    assert.equal(seen[0].headers['x-session-id'], 's1')
    assert.equal(seen[0].headers['content-type'], undefined)
  })

  test('a path value is filled in and escaped; a missing one is refused before sending', async () => {
    await api.call('task', { params: { tid: 'a/b' } })
    assert.equal(seen[0].url, '/v1/getTask/a%2Fb')
    await assert.rejects(api.call('task', { params: {} }), /缺少参数 tid/)
    assert.equal(seen.length, 1)
  })

  const bodies = [
    ['a form with the indices of its arrays', { data: { pos: [1, 2], name: 'a b' } }, 'application/x-www-form-urlencoded', 'pos%5B0%5D=1&pos%5B1%5D=2&name=a%20b'],
    ['a form with repeated names', { data: { pos: [1, 2] }, repeatKeys: true }, 'application/x-www-form-urlencoded', 'pos=1&pos=2'],
    ['JSON where the route takes it', { data: { pos: [1, 2] }, json: true }, 'application/json', '{"pos":[1,2]}'],
  ]
  for (const [name, opts, type, body] of bodies) {
    test(`a body: ${name}`, async () => {
      await api.call('createTask', opts)
      assert.equal(seen[0].method, 'POST')
      assert.equal(seen[0].headers['content-type'], type)
      assert.equal(seen[0].body, body)
    })
  }

  test('the session a reply hands over is kept, from its header first, else from its data', async () => {
    answer = () => ({ headers: { 'X-Session-ID': 'from-header' }, json: { code: 200, data: { session_id: 'from-data' } } })
    await api.call('userInfo')
    assert.equal(api.getSessionId(), 'from-header')
    answer = () => ({ json: { code: 200, data: { session_id: 'from-data' } } })
    await api.call('userInfo')
    assert.equal(api.getSessionId(), 'from-data')
  })

  test('the role a reply names is passed on', async () => {
    answer = () => ({ headers: { 'X-User-Role': 'admin' } })
    const reply = await api.call('userInfo')
    assert.deepEqual(reply, { code: 200, message: 'ok', data: null })
    assert.deepEqual(roles, ['admin'])
  })
})

describe('refusals', () => {
  test('the envelope message of a refusal, else the page text', async () => {
    answer = () => refusal(400, '名称不能为空')
    const e = await api.call('createDatabase', { data: {} }).catch((x) => x)
    assert.equal(e.response.status, 400)
    assert.equal(api.errorMessage(e, '创建失败'), '名称不能为空')
    answer = () => ({ status: 502, text: 'Bad Gateway' })
    const plain = await api.call('databases').catch((x) => x)
    assert.equal(plain.response.data, 'Bad Gateway')
    assert.equal(api.errorMessage(plain, '加载失败'), '加载失败')
    answer = () => refusal(400, '请先选择数据库')
    assert.equal(api.gameDbError(await api.call('logs').catch((x) => x), '加载失败'), '请先在仪表盘选择数据库')
  })

  test('a request that gets no reply fails with the page text', async () => {
    const down = http.createServer()
    await new Promise((resolve) => down.listen(0, '127.0.0.1', resolve))
    const closed = `http://127.0.0.1:${down.address().port}`
    await new Promise((resolve) => down.close(resolve))
    globalThis.fetch = (url, init) => nodeFetch(new URL(url, closed), init)
    try {
      const e = await api.call('databases').catch((x) => x)
      assert.equal(e.response, undefined)
      assert.equal(e.code, 'ERR_NETWORK')
      assert.equal(api.errorMessage(e, '加载失败'), '加载失败')
    } finally {
      globalThis.fetch = (url, init) => nodeFetch(new URL(url, origin), init)
    }
  })

  test('an aborted request fails as cancelled', async () => {
    answer = () => new Promise((resolve) => setTimeout(() => resolve({}), 200))
    const stop = new AbortController()
    const pending = api.call('databases', { signal: stop.signal })
    setTimeout(() => stop.abort(), 20)
    assert.equal((await pending.catch((x) => x)).code, 'ERR_CANCELED')
  })

  test('a disabled account loses its session; a refused administrator route has the role read again', async () => {
    api.setSessionId('s1')
    answer = () => refusal(403, '账号已被禁用')
    await assert.rejects(api.call('users'))
    assert.deepEqual(lost, ['账号已被禁用'])
    assert.equal(api.getSessionId(), '')
    api.setSessionId('s1')
    answer = () => refusal(403, '需要管理员权限', { 'X-User-Role': 'user' })
    await assert.rejects(api.call('users'))
    answer = () => refusal(403, '需要管理员权限')
    await assert.rejects(api.call('users'))
    assert.deepEqual(roles, ['user', null])
    assert.deepEqual(lost, ['账号已被禁用'])
  })
})

describe('401 and the refresh', () => {
  test('refusals meanwhile share one refresh and are each sent once more with the new session', async () => {
    api.setSessionId('old')
    answer = (req) => {
      if (req.url === '/v1/auth/sso/refresh') return { json: { code: 200, data: { session_id: 'new' } } }
      if (req.headers['x-session-id'] === 'old') return refusal(401, '请先登录')
      return { json: { code: 200, data: req.url } }
    }
    const replies = await Promise.all([1, 2, 3].map((i) => api.call('logs', { query: { limit: i } })))
    assert.deepEqual(replies.map((r) => r.data), ['/v1/logs?limit=1', '/v1/logs?limit=2', '/v1/logs?limit=3'])
    assert.equal(paths('POST', 'auth/sso/refresh').length, 1)
    assert.equal(paths('POST', 'auth/sso/refresh')[0].headers['x-session-id'], 'old')
    assert.deepEqual(paths('GET', 'logs').map((r) => r.headers['x-session-id']).sort(), ['new', 'new', 'new', 'old', 'old', 'old'])
    assert.equal(api.getSessionId(), 'new')
    assert.deepEqual(lost, [])
  })

  test('a resent form goes with the body it was first sent with', async () => {
    api.setSessionId('old')
    answer = (req) => {
      if (req.url === '/v1/auth/sso/refresh') return { json: { code: 200, data: { session_id: 'new' } } }
      return req.headers['x-session-id'] === 'old' ? refusal(401, '请先登录') : {}
    }
    await api.call('createTask', { data: { targetgroup: ['1组', '2组'] }, repeatKeys: true })
    const sent = paths('POST', 'createTask')
    assert.equal(sent.length, 2)
    for (const r of sent) {
      assert.equal(r.body, 'targetgroup=1%E7%BB%84&targetgroup=2%E7%BB%84')
      assert.equal(r.headers['content-type'], 'application/x-www-form-urlencoded')
    }
  })

  test('a second 401 after the refresh goes to the page', async () => {
    api.setSessionId('old')
    answer = (req) => (req.url === '/v1/auth/sso/refresh' ? { json: { code: 200, data: { session_id: 'new' } } } : refusal(401, '请先登录'))
    const e = await api.call('logs').catch((x) => x)
    assert.equal(e.response.status, 401)
    assert.equal(paths('GET', 'logs').length, 2)
    assert.equal(paths('POST', 'auth/sso/refresh').length, 1)
  })

  const ends = [
    ['a session the service no longer knows', '请先登录', '登录已失效，请重新登录'],
    ['an account that no longer exists', '账号不存在或登录已失效', '账号不存在或登录已失效'],
  ]
  for (const [name, message, reason] of ends) {
    test(`a refused refresh ends the session once: ${name}`, async () => {
      api.setSessionId('old')
      answer = (req) => refusal(401, req.url === '/v1/auth/sso/refresh' ? '请先登录' : message)
      const e = await api.call('logs').catch((x) => x)
      assert.equal(e.response.status, 401)
      assert.deepEqual(lost, [reason])
      assert.equal(api.getSessionId(), '')
      assert.equal(paths('GET', 'logs').length, 1)
    })
  }

  test('a refresh that fails otherwise ends the session too', async () => {
    api.setSessionId('old')
    answer = (req) => (req.url === '/v1/auth/sso/refresh' ? refusal(500, '内部错误') : refusal(401, '请先登录'))
    await assert.rejects(api.call('logs'))
    assert.deepEqual(lost, ['登录已失效，请重新登录'])
  })

  test('without a session a 401 goes to the page, with no refresh', async () => {
    answer = () => refusal(401, '请先登录')
    const e = await api.call('logs').catch((x) => x)
    assert.equal(e.response.status, 401)
    assert.equal(paths('POST', 'auth/sso/refresh').length, 0)
    assert.deepEqual(lost, [])
  })
})

describe('addresses the browser fetches itself', () => {
  test('a download carries the query and the session', () => {
    api.setSessionId('s 1')
    assert.equal(api.downloadUrl('land/records/export', { name: ['a', 'b'] }), '/v1/land/records/export?name=a&name=b&session_id=s%201')
    assert.equal(api.logoutStreamUrl(), '/v1/auth/sso/logout/stream?session_id=s%201')
    store.clear()
    assert.equal(api.downloadUrl('packet-capture/export/csv'), '/v1/packet-capture/export/csv')
  })
})
