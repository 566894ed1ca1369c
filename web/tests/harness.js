// Starts the real service with the stand-in sign-on service and drives Debian's chromium against it.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { randomBytes } from 'node:crypto'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

const SERVICE_BIN = path.resolve(process.env.REZODAZEZO_BIN || '../build/rezodazezo')
const STANDIN_BIN = path.resolve(process.env.SSO_STANDIN_BIN || '../build/sso_standin')
export const SHOTS_DIR = process.env.UI_SHOTS_DIR || path.resolve('../build/ui-shots')
const START_TIMEOUT_MS = 20000

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// A child process whose output is kept, so a test can wait for a line.
class Child {
  constructor(cmd, args, opts) {
    this.output = ''
    this.waiters = []
    this.proc = spawn(cmd, args, { ...opts, stdio: ['pipe', 'pipe', 'pipe'] })
    const take = (chunk) => {
      this.output += chunk.toString()
      this.waiters = this.waiters.filter((w) => !w.check())
    }
    this.proc.stdout.on('data', take)
    this.proc.stderr.on('data', take)
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve))
  }

  // Resolves when the output after `from` holds text.
  waitFor(text, timeoutMs = START_TIMEOUT_MS, from = 0) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          if (!this.output.slice(from).includes(text)) return false
          clearTimeout(w.timer)
          resolve()
          return true
        },
      }
      w.timer = setTimeout(() => reject(new Error(`timed out waiting for "${text}"; output:\n${this.output.slice(-2000)}`)), timeoutMs)
      if (!w.check()) this.waiters.push(w)
    })
  }

  async command(line, answer) {
    const from = this.output.length
    this.proc.stdin.write(`${line}\n`)
    await this.waitFor(answer, START_TIMEOUT_MS, from)
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode) return
    this.proc.kill('SIGTERM')
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000)
    await this.exited
    clearTimeout(t)
  }
}

async function waitHttp(url) {
  const until = Date.now() + START_TIMEOUT_MS
  for (;;) {
    try {
      const r = await fetch(url)
      if (r.ok) return
    } catch {
      // not listening yet
    }
    if (Date.now() > until) throw new Error(`service did not answer ${url}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// The service and the stand-in in a temporary folder of their own.
export class Stack {
  async start() {
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'rezo-ui-'))
    // The setup page writes the first .env it finds; one here keeps it off the build folder's.
    writeFileSync(path.join(this.dir, '.env'), '')
    const ssoPort = await freePort()
    this.sso = new Child(STANDIN_BIN, ['--port', String(ssoPort)], {})
    await this.sso.waitFor('every device sign-in is granted')
    this.port = await freePort()
    this.capturePort = await freePort()
    this.base = `http://127.0.0.1:${this.port}`
    this.env = { ...process.env }
    for (const k of Object.keys(this.env)) if (k.startsWith('DB_') || k.startsWith('VELK_') || k.startsWith('SSO_')) delete this.env[k]
    Object.assign(this.env, {
      SERVER_PORT: String(this.port),
      VELK_DATA_DIR: this.dir,
      VELK_CAPTURE_PORT: String(this.capturePort),
      SSO_ISSUER: `http://127.0.0.1:${ssoPort}`,
      SSO_CLIENT_ID: 'client_test',
      SSO_JWT_SIGNING_KEY: 'stand-in-signing-key',
      SSO_ENCRYPTION_KEY: randomBytes(24).toString('hex'),
      TZ: 'Asia/Shanghai',
    })
    await this.startService()
    return this
  }

  async startService() {
    this.service = new Child(SERVICE_BIN, [], { cwd: this.dir, env: this.env })
    try {
      await waitHttp(`${this.base}/v1/auth/sso/config`)
    } catch (e) {
      throw new Error(`${e.message}; output:\n${this.service.output.slice(-3000)}`, { cause: e })
    }
  }

  async restartService() {
    await this.service.stop()
    await this.startService()
  }

  async stop() {
    await this.service?.stop()
    await this.sso?.stop()
    if (this.dir) rmSync(this.dir, { recursive: true, force: true })
  }

  async api(method, route, { session, form, query } = {}) {
    const url = new URL(`${this.base}/v1/${route}`)
    for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, v)
    const headers = {}
    if (session) headers['X-Session-ID'] = session
    let body
    if (form) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded'
      body = new URLSearchParams(form).toString()
    }
    const r = await fetch(url, { method, headers, body })
    return { status: r.status, body: await r.json().catch(() => null) }
  }

  // A session through the device flow, as the login page gets it.
  async signIn() {
    const start = await this.api('POST', 'auth/sso/device/start')
    const flow = start.body?.data?.flow_id
    if (!flow) throw new Error(`device start failed: ${JSON.stringify(start)}`)
    for (let i = 0; i < 50; i++) {
      const r = await this.api('GET', 'auth/sso/device/poll', { query: { flow_id: flow } })
      if (r.status === 200) return r.body.data.session_id
      if (r.status !== 202) throw new Error(`device poll failed: ${JSON.stringify(r)}`)
    }
    throw new Error('device login stayed pending')
  }

  sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(this.dir, 'system.db'), statement]).toString()
  }

  async createDatabase(session, fields) {
    const r = await this.api('POST', 'databases/create', { session, form: fields })
    if (r.status !== 200) throw new Error(`create database failed: ${JSON.stringify(r)}`)
    return r.body.data
  }
}

export async function launchBrowser() {
  // Chromium names a download "download" when the locale can't carry the characters of its name.
  const locale = process.env.LC_ALL || process.env.LC_CTYPE || process.env.LANG || ''
  const env = /utf-?8/i.test(locale) ? process.env : { ...process.env, LC_ALL: 'C.UTF-8' }
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, env })
}

// A page that records its API requests and every console error, failed request and error reply.
export async function openPage(browser, { width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    acceptDownloads: true,
  })
  // Every API call with the page's own (possibly fake) times of sending and of its answer, read whole.
  await context.addInitScript(() => {
    window.rezoTrace = []
    const nativeFetch = window.fetch
    window.fetch = async function (input, init) {
      const path = new URL(input instanceof Request ? input.url : input, location.href).pathname
      if (!path.startsWith('/v1/')) return nativeFetch.call(this, input, init)
      const entry = { path, sent: Date.now(), done: null }
      window.rezoTrace.push(entry)
      const finish = () => {
        entry.done = Date.now()
      }
      try {
        const res = await nativeFetch.call(this, input, init)
        const text = res.text.bind(res)
        res.text = () => text().finally(finish)
        return res
      } catch (e) {
        finish()
        throw e
      }
    }
  })
  const page = await context.newPage()
  page.setDefaultTimeout(20000)
  const record = { requests: [], scripts: [], problems: [] }
  page.on('console', (m) => {
    if (m.type() === 'error') record.problems.push(`console: ${m.text()}`)
  })
  page.on('pageerror', (e) => record.problems.push(`page error: ${e.message}`))
  page.on('requestfailed', (r) => {
    // A closed event stream or a download the browser takes over is not a failure of the page.
    if (r.url().includes('/logout/stream') || r.failure()?.errorText === 'net::ERR_ABORTED') return
    record.problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`)
  })
  page.on('response', (r) => {
    if (r.status() >= 400 && !record.allowErrors) record.problems.push(`reply ${r.status()}: ${r.request().method()} ${r.url()}`)
  })
  page.on('request', (r) => {
    const u = new URL(r.url())
    if (u.pathname.endsWith('.js') && !record.scripts.includes(u.pathname)) record.scripts.push(u.pathname)
    if (!u.pathname.startsWith('/v1/')) return
    record.requests.push({ method: r.method(), path: u.pathname.slice(4), query: Object.fromEntries(u.searchParams), body: r.postData() || '' })
  })
  return { context, page, record }
}

export function calls(record, route, method) {
  return record.requests.filter((r) => r.path === route && (!method || r.method === method))
}

// Waits until the page has asked for route: a page can show its opening state before its first requests leave.
export async function asked(page, record, route, method) {
  for (const until = Date.now() + 20000; calls(record, route, method).length === 0; await settle(page)) {
    if (Date.now() > until) throw new Error(`the page never asked for ${route}`)
  }
}

// Signs the browser in through a session id in the address, as the service's links do.
export async function enter(page, base, session, route = '/') {
  await page.goto(`${base}/#/login?session_id=${session}`)
  await page.waitForURL((u) => !u.hash.startsWith('#/login'))
  if (route !== '/') await page.goto(`${base}/#${route}`)
}

// A round trip from the page: every request the page's scripts issued before it has been seen by then.
export async function settle(page) {
  await page.evaluate(() => fetch('/favicon.svg').then((r) => r.status))
}

// The path of the first script the page has asked for that holds text (a component's name, which minifying keeps),
// or null.
export async function scriptWith(page, record, text) {
  return page.evaluate(
    async ([paths, t]) => {
      for (const p of paths) if ((await (await fetch(p)).text()).includes(t)) return p
      return null
    },
    [record.scripts, text],
  )
}

// Holds back the page's requests for url (a pattern) until release() is called; asked() counts them.
export async function holdBack(page, url) {
  let release
  const held = new Promise((resolve) => (release = resolve))
  let asked = 0
  await page.route(url, async (route) => {
    asked++
    await held
    await route.continue()
  })
  return { release, asked: () => asked }
}

export async function screenshot(page, name) {
  mkdirSync(SHOTS_DIR, { recursive: true })
  await page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`), fullPage: true })
}

// Pauses the page's fake clock a little ahead of its present time.
export async function pauseSoon(page) {
  for (let margin = 200; ; margin *= 2) {
    try {
      const now = await page.evaluate(() => Date.now())
      await page.clock.pauseAt(now + margin)
      return now + margin
    } catch (e) {
      if (!/past/.test(e.message) || margin > 30000) throw e
    }
  }
}

const pageTrace = (page) => page.evaluate(() => window.rezoTrace)

// Waits until every API call the page made has its answer handled.
export async function answered(page) {
  const until = Date.now() + 20000
  while ((await pageTrace(page)).some((e) => e.done === null)) {
    if (Date.now() > until) throw new Error('an API call stayed unanswered')
    await new Promise((r) => setTimeout(r, 20))
  }
}

// Proves that the page asks for routes (together, as one batch) exactly intervalMs of fake time after the
// previous batch was answered, for `polls` batches in a row.
export async function expectInterval(page, routes, intervalMs, polls = 2) {
  const paths = (Array.isArray(routes) ? routes : [routes]).map((r) => `/v1/${r}`)
  const paused = await pauseSoon(page)
  const batches = (trace) => {
    const mine = trace.filter((e) => paths.includes(e.path))
    const out = []
    // One poll's requests leave together, but a loaded machine can start them apart: a few ms, or, while the fake
    // clock still runs, until the first of them is answered. The next poll leaves only an interval after the answers.
    const joins = (b, e) => Math.abs(b.sent - e.sent) <= 25 || b.entries.some((x) => x.done === null || e.sent <= x.done)
    for (const e of mine) {
      const b = out.at(-1)
      if (b && joins(b, e)) b.entries.push(e)
      else out.push({ sent: e.sent, entries: [e] })
    }
    return out.map((b) => ({ ...b, done: b.entries.some((e) => e.done === null) ? null : Math.max(...b.entries.map((e) => e.done)) }))
  }
  // Only batches sent on the paused clock are timed exactly; the first of them answers the poll before.
  const fresh = async () => batches(await pageTrace(page)).filter((b) => b.sent >= paused)
  let list = []
  for (let i = 0; i < 8 * (polls + 2); i++) {
    list = await fresh()
    if (list.length > polls && list.every((b) => b.done !== null)) break
    await page.clock.runFor(intervalMs / 4)
    await settle(page)
  }
  assert.ok(list.length > polls, `${paths[0]}: ${list.length} polls on the fake clock`)
  for (let k = 1; k < list.length; k++) {
    // An answer can land between two steps of the fake clock: allow a few ms, far less than any two intervals differ.
    const gap = list[k].sent - list[k - 1].done
    // The batches go into the message: a failure seen once on a loaded machine should show what was sent when.
    const seen = JSON.stringify(list.map((b) => b.entries))
    assert.ok(Math.abs(gap - intervalMs) <= 50, `${paths[0]}: time from one answer to the next poll: ${gap} ms; ${seen}`)
  }
  for (const b of list) assert.deepEqual(b.entries.map((e) => e.path).sort(), [...paths].sort())
  await page.clock.resume()
}

// Proves that the page does not ask for route over a long stretch of the fake clock.
export async function expectNoPolling(page, route, stretchMs) {
  const paused = await pauseSoon(page)
  await page.clock.runFor(stretchMs)
  await settle(page)
  const later = (await pageTrace(page)).filter((e) => e.path === `/v1/${route}` && e.sent >= paused)
  assert.deepEqual(later, [], `${route} was polled`)
  await page.clock.resume()
}

// One service, stand-in and browser for the tests of a file; admin holds the first account's session when asked.
export function useStack(node, { signIn = false } = {}) {
  const ctx = {}
  node.before(async () => {
    ctx.stack = new Stack()
    await ctx.stack.start()
    ctx.browser = await launchBrowser()
    if (signIn) ctx.admin = await ctx.stack.signIn()
  })
  node.after(async () => {
    await ctx.browser?.close()
    await ctx.stack?.stop()
  })
  return ctx
}

// Runs SQL on the one game database file of the stack's SQLite data folder, or on the one of the named database
// (its file is the name, a dash and a hash). The statement goes in on standard input: a busy season's rows are
// more than one argument may hold.
export function gameSql(stack, statement, name) {
  const dir = path.join(stack.dir, 'game')
  const [file] = readdirSync(dir).filter((f) => f.endsWith('.db') && (!name || f.startsWith(`${name}-`)))
  execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', path.join(dir, file)], { input: statement })
}

// Counts the polls of route over stretchMs of the paused fake clock, run in one-second steps.
export async function pollsOver(page, route, stretchMs) {
  const polls = async () => (await pageTrace(page)).filter((e) => e.path === `/v1/${route}`).length
  await pauseSoon(page)
  const before = await polls()
  for (let t = 0; t < stretchMs; t += 1000) {
    await page.clock.runFor(1000)
    await settle(page)
  }
  const n = (await polls()) - before
  await page.clock.resume()
  return n
}

export const bodyRows = (page) => page.locator('.el-table__body-wrapper .el-table__row')
export const cellTexts = async (page, col) =>
  page.locator(`.el-table__body-wrapper .el-table__row td:nth-child(${col})`).allInnerTexts()

// Reads a workbook's sheet names and each sheet's rows of cell texts (shared, inline and number cells) with unzip.
export function readWorkbook(file) {
  const part = (name) => execFileSync('unzip', ['-p', file, name], { stdio: ['ignore', 'pipe', 'ignore'] }).toString()
  const unescape = (t) => t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&')
  const texts = (xml) => [...xml.matchAll(/<t[^>]*>([^<]*)<\/t>/g)].map((m) => unescape(m[1])).join('')
  let shared = []
  try {
    shared = [...part('xl/sharedStrings.xml').matchAll(/<si>([\s\S]*?)<\/si>/g)].map((m) => texts(m[1]))
  } catch {
    // a workbook of inline strings has no shared-string part
  }
  const names = [...part('xl/workbook.xml').matchAll(/<sheet [^>]*name="([^"]*)"/g)].map((m) => unescape(m[1]))
  const column = (ref) => [...ref.replace(/\d+$/, '')].reduce((n, ch) => n * 26 + ch.charCodeAt(0) - 64, 0) - 1
  const sheet = (i) =>
    [...part(`xl/worksheets/sheet${i + 1}.xml`).matchAll(/<row[^>]*>([\s\S]*?)<\/row>/g)].map((row) => {
      const out = []
      for (const c of row[1].matchAll(/<c r="([A-Z]+\d+)"([^>]*?)(?:\/>|>([\s\S]*?)<\/c>)/g)) {
        const body = c[3] || ''
        const v = /<v>([^<]*)<\/v>/.exec(body)?.[1]
        let text = ''
        if (/t="s"/.test(c[2])) text = shared[Number(v)]
        else if (/t="inlineStr"/.test(c[2])) text = texts(body)
        else if (v !== undefined) text = unescape(v)
        out[column(c[1])] = text
      }
      return Array.from(out, (x) => x ?? '')
    })
  return { names, sheets: names.map((_, i) => sheet(i)) }
}

// Creates a game database, binds the session's account to it and opens it once with a read of route, which creates
// its tables.
export async function bindGameDatabase(stack, session, fields, route = 'member/history') {
  const made = await stack.createDatabase(session, fields)
  await stack.api('POST', 'user/selectDatabase', { session, form: { database_id: String(made.id) } })
  const first = await stack.api('GET', route, { session })
  assert.equal(first.status, 200, JSON.stringify(first))
  return made
}
