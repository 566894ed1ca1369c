// Measures, in Chromium, the pages over a busy season's game database (2,000 members in 8 groups, 20,000 siege and
// 20,000 battle reports over 1,600 places, 500 tasks, a task over all 8 groups), at full speed and with the CPU
// slowed 4× through the DevTools protocol (as a mid-range phone runs). Per page: the time of its list reply, the
// time from the last list reply to the first frame that shows its rows, the longest main-thread block after that
// reply, the longest block of its start-up (a fresh document, before its list reply came) and the script it loaded
// (on the wire and unpacked). The task detail, its 刷新考勤 and 玩家统计 are timed from the click.
// A measurement, not a test:
//   cd web && node bench/busy_pages.js [runs]     (ONLY_PAGE=/points measures one page; ROLE=user as a member;
//                                                 RATES=1,4 the CPU slow-downs; PROFILE=dir writes a CPU
//                                                 profile of each run there, for DevTools' Performance panel;
//                                                 UI_DIR=dir serves the UI from a Vite build there instead of the
//                                                 embedded one, e.g. `vite build --minify false` for a readable
//                                                 profile)
// REZODAZEZO_BIN picks the service binary (default ../build/rezodazezo).
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { bindGameDatabase, enter, gameSql, openPage, Stack, launchBrowser } from '../tests/harness.js'
import { BUSY, fillBusySeason } from './busy_fill.js'

const RUNS = Number(process.argv[2] || 3)
const RATES = (process.env.RATES || '1,4').split(',').map(Number)
// Blocks shorter than this are not reported by the browser at all.
const LONG_TASK_MS = 50
// How long the page is watched for further blocks once its rows are shown.
const QUIET_MS = 1500
const GROUPS = 8
const PROFILE_DIR = process.env.PROFILE
const UI_DIR = process.env.UI_DIR
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml' }

// Answers the page's own files from UI_DIR; the API still goes to the service.
async function serveUi(context, base) {
  await context.route(`${base}/**`, (route) => {
    const { pathname } = new URL(route.request().url())
    if (pathname.startsWith('/v1/')) return route.fallback()
    const file = path.join(UI_DIR, pathname === '/' ? 'index.html' : pathname)
    if (!existsSync(file)) return route.fallback()
    return route.fulfill({ body: readFileSync(file), contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' })
  })
}
// The profile's sampling interval, in µs: fine enough to tell one layout pass from the next.
const PROFILE_SAMPLE_US = 200
const BIG_TASK = '全盟攻城'

const rowsOf = (table) => `${table} .el-table__body-wrapper .el-table__row`
const bigTaskRow = (page) => page.locator('.el-table__row', { hasText: BIG_TASK })

// Each page with the routes whose replies fill its list (for an administrator); a page with act is timed from an
// action on the page already shown, and its rows are those of table.
function pages(tid) {
  const detail = async (page) => {
    await bigTaskRow(page).waitFor()
    await bigTaskRow(page).getByRole('button', { name: '详情' }).click()
  }
  return [
    { route: '/teamuser', apis: ['/v1/getTeamUser'] },
    { route: '/task', apis: ['/v1/getTaskList'] },
    { name: '/task 详情', route: '/task', apis: [`/v1/getTask/${tid}`], table: '[data-test=members]', act: detail },
    {
      name: '/task 刷新考勤',
      route: '/task',
      apis: [`/v1/statisticsReport/${tid}`],
      table: '[data-test=members]',
      admin: true,
      before: async (page) => {
        await detail(page)
        await page.locator(rowsOf('[data-test=members]')).first().waitFor()
      },
      act: (page) => page.getByRole('button', { name: '刷新考勤' }).click(),
    },
    { route: '/points', apis: ['/v1/points/rank'], adminApis: ['/v1/getTeamUser'] },
    { route: '/battlefield-stats', apis: ['/v1/battle/battlefield-stats', '/v1/getTeamGroup'] },
    { route: '/groupWu', apis: ['/v1/wu/rank'] },
    { route: '/landrecords', apis: ['/v1/land/records'] },
    {
      name: '/landrecords 玩家统计',
      route: '/landrecords',
      apis: ['/v1/land/records/stats'],
      table: '[data-test=player-stats]',
      act: (page) => page.getByText('玩家统计').click(),
    },
  ]
}

async function measure(browser, stack, session, p, admin, rate, run) {
  const { context, page } = await openPage(browser)
  if (UI_DIR) await serveUi(context, stack.base)
  const apis = admin ? [...p.apis, ...(p.adminApis ?? [])] : p.apis
  // The replies are timed by the browser's resource timing: an XHR's own loadend listener runs only after the page
  // has handled the reply, drawing included.
  await context.addInitScript(() => {
    const bench = (window.rezoBench = { blocks: [] })
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) bench.blocks.push({ start: e.startTime, end: e.startTime + e.duration })
    }).observe({ type: 'longtask', buffered: true })
    bench.replies = (watched, after) => {
      const out = {}
      for (const e of performance.getEntriesByType('resource')) {
        const path = new URL(e.name).pathname
        if (watched.includes(path) && e.responseEnd > 0 && e.startTime >= after) out[path] = { sent: e.startTime, done: e.responseEnd, bytes: e.decodedBodySize }
      }
      return out
    }
    bench.scripts = () => {
      const js = performance.getEntriesByType('resource').filter((e) => /\.js$/.test(new URL(e.name).pathname))
      return { wire: js.reduce((n, e) => n + e.encodedBodySize, 0), unpacked: js.reduce((n, e) => n + e.decodedBodySize, 0) }
    }
  })
  await enter(page, stack.base, session, p.route)
  // A fresh document at the page, as a visitor opening it: its start-up is part of what is timed.
  const cdp = await context.newCDPSession(page)
  await cdp.send('Emulation.setCPUThrottlingRate', { rate })
  if (PROFILE_DIR) {
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: PROFILE_SAMPLE_US })
    await cdp.send('Profiler.start')
  }
  await page.reload()
  if (p.before) await p.before(page)
  const from = await page.evaluate(() => performance.now())
  if (p.act) await p.act(page)
  const shown = await page.evaluate(
    ([watched, rows, after]) =>
      new Promise((resolve, reject) => {
        const until = performance.now() + 60000
        const check = () => {
          const replies = window.rezoBench.replies(watched, after)
          const drawn = document.querySelectorAll(rows).length
          const busy = document.querySelector('.el-button.is-loading')
          if (watched.every((a) => replies[a]) && drawn > 0 && !busy) requestAnimationFrame(() => resolve(performance.now()))
          else if (performance.now() > until) reject(new Error(`no rows shown; replies: ${Object.keys(replies)}`))
          else requestAnimationFrame(check)
        }
        check()
      }),
    [apis, rowsOf(p.table ?? ''), p.act ? from : 0],
  )
  await page.waitForTimeout(QUIET_MS)
  if (PROFILE_DIR) {
    const { profile } = await cdp.send('Profiler.stop')
    const file = `${(p.name ?? p.route).replace(/[^\w\u4e00-\u9fff]+/g, '_')}-${rate}x-${run}.cpuprofile`
    mkdirSync(PROFILE_DIR, { recursive: true })
    writeFileSync(path.join(PROFILE_DIR, file), JSON.stringify(profile))
  }
  const { replies, blocks, scripts } = await page.evaluate(
    ([watched, after]) => ({ ...window.rezoBench, replies: window.rezoBench.replies(watched, after), scripts: window.rezoBench.scripts() }),
    [apis, p.act ? from : 0],
  )
  await context.close()
  const last = Math.max(...apis.map((a) => replies[a].done))
  const main = replies[p.apis[0]]
  const after = blocks.filter((b) => b.end > last).map((b) => b.end - Math.max(b.start, last))
  const startup = blocks.filter((b) => b.start < (p.act || p.before ? from : last)).map((b) => b.end - b.start)
  return {
    reply: main.done - main.sent,
    kib: main.bytes / 1024,
    shown: shown - last,
    // From the page's opening (or the click) to its rows: what a user waits, wherever the reply lands in it.
    opened: shown - (p.act ? from : 0),
    block: after.length ? Math.max(...after) : 0,
    startup: startup.length ? Math.max(...startup) : 0,
    wire: scripts.wire / 1024,
    unpacked: scripts.unpacked / 1024,
  }
}

// Pads to a width in columns, a Chinese character taking two.
const padTo = (text, n) => text + ' '.repeat(Math.max(0, n - [...text].reduce((w, ch) => w + (ch > '\u2e80' ? 2 : 1), 0)))

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

// A task over every group of the alliance, its reports counted: the detail lists all 2,000 members.
async function bigTask(stack, session) {
  gameSql(stack, `UPDATE team_user SET "group" = ((id - 100000) % ${GROUPS} + 1) || '组';`)
  const start = Math.floor(Date.now() / 1000) - 3600
  const body = [['taskname', BIG_TASK], ['tasktime', String(start - 7200)], ['taskendtime', String(start)]]
  for (let g = 1; g <= GROUPS; g++) body.push(['targetgroup', `${g}组`])
  body.push(['taskpos', '3000'], ['taskpos', '3000'])
  const r = await stack.api('POST', 'createTask', { session, form: body })
  if (r.status !== 200) throw new Error(`createTask: ${JSON.stringify(r)}`)
  const tid = r.body.data.id
  // The sieges of fillSieges fall at the other tasks' places; these at this one, by half the members.
  gameSql(stack, `INSERT INTO reports (battle_id, attack_name, wid, time, garrison, attack_base_heroid)
    SELECT 900000 + id, name, 30003000, ${start - 3600}, id % 2, 1 FROM team_user WHERE id % 2 = 0;`)
  await stack.api('GET', `statisticsReport/${tid}`, { session, query: { refresh: 1 } })
  return tid
}

const stack = await new Stack().start()
const browser = await launchBrowser()
try {
  const admin = await stack.signIn()
  await bindGameDatabase(stack, admin, { name: 'bench#busy', server: 'bench' })
  const filling = Date.now()
  fillBusySeason(stack)
  const tid = await bigTask(stack, admin)
  console.log(`filled ${BUSY.members} members in ${GROUPS} groups, ${BUSY.sieges} siege and ${BUSY.battles} battle reports over ` +
    `${BUSY.places} places, ${BUSY.tasks + 1} tasks in ${((Date.now() - filling) / 1000).toFixed(1)} s`)
  let session = admin
  const asMember = process.env.ROLE === 'user'
  if (asMember) {
    // A second account is a plain member; it takes the administrator's game database.
    session = await stack.signIn()
    stack.sql("UPDATE users SET role = 'user', database_id = (SELECT database_id FROM users WHERE role = 'admin' LIMIT 1) WHERE id = (SELECT MAX(id) FROM users)")
  }
  console.log(`${asMember ? 'member' : 'administrator'}, median of ${RUNS} runs; blocks of ${LONG_TASK_MS} ms or more are seen`)
  console.log('page                    CPU  reply ms  reply KiB  reply→rows ms  longest block ms  start-up block ms  script KiB wire/unpacked  open→rows ms')
  const only = process.env.ONLY_PAGE
  for (const rate of RATES) {
    for (const p of pages(tid).filter((x) => (!only || x.route === only) && !(asMember && x.admin))) {
      const runs = []
      for (let i = 0; i < RUNS; i++) runs.push(await measure(browser, stack, session, p, !asMember, rate, i))
      const m = (k) => median(runs.map((r) => r[k])).toFixed(0)
      console.log(`${padTo(p.name ?? p.route, 22)} ${`${rate}×`.padStart(4)} ${m('reply').padStart(9)} ${m('kib').padStart(10)} ` +
        `${m('shown').padStart(14)} ${m('block').padStart(17)} ${m('startup').padStart(18)} ${`${m('wire')}/${m('unpacked')}`.padStart(16)} ${m('opened').padStart(13)}`)
    }
  }
} finally {
  await browser.close()
  await stack.stop()
}
