// Measures, in Chromium, the list pages over a busy season's game database (2,000 members, 20,000 siege and
// 20,000 battle reports over 1,600 places, 500 tasks): per page the time of its list replies, the time from the
// last of them to the first frame that shows its rows, and the longest main-thread block after that reply.
// A measurement, not a test:
//   cd web && node bench/busy_pages.js [runs]          (ONLY_PAGE=/points measures one page; ROLE=user as a member)
// REZODAZEZO_BIN picks the service binary (default ../build/rezodazezo).
import { bindGameDatabase, enter, openPage, Stack, launchBrowser } from '../tests/harness.js'
import { BUSY, fillBusySeason } from './busy_fill.js'

const RUNS = Number(process.argv[2] || 3)
// Blocks shorter than this are not reported by the browser at all.
const LONG_TASK_MS = 50
// How long the page is watched for further blocks once its rows are shown.
const QUIET_MS = 1500

// Each page with the routes whose replies fill its list (for an administrator).
const PAGES = [
  { route: '/teamuser', apis: ['/v1/getTeamUser'] },
  { route: '/task', apis: ['/v1/getTaskList'] },
  { route: '/points', apis: ['/v1/points/rank'], adminApis: ['/v1/getTeamUser'] },
  { route: '/battlefield-stats', apis: ['/v1/battle/battlefield-stats', '/v1/getTeamGroup'] },
  { route: '/groupWu', apis: ['/v1/wu/rank'] },
  { route: '/landrecords', apis: ['/v1/land/records'] },
]

async function measure(browser, stack, session, p, admin) {
  const { context, page } = await openPage(browser)
  const apis = admin ? [...p.apis, ...(p.adminApis ?? [])] : p.apis
  // The replies are timed by the browser's resource timing: an XHR's own loadend listener runs only after the page
  // has handled the reply, drawing included.
  await context.addInitScript(() => {
    const bench = (window.rezoBench = { blocks: [] })
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) bench.blocks.push({ start: e.startTime, end: e.startTime + e.duration })
    }).observe({ type: 'longtask', buffered: true })
    bench.replies = (watched) => {
      const out = {}
      for (const e of performance.getEntriesByType('resource')) {
        const path = new URL(e.name).pathname
        if (watched.includes(path) && e.responseEnd > 0) out[path] = { sent: e.startTime, done: e.responseEnd, bytes: e.decodedBodySize }
      }
      return out
    }
  })
  await enter(page, stack.base, session, p.route)
  const shown = await page.evaluate(
    (watched) =>
      new Promise((resolve, reject) => {
        const until = performance.now() + 60000
        const check = () => {
          const replies = window.rezoBench.replies(watched)
          const rows = document.querySelectorAll('.el-table__body-wrapper .el-table__row').length
          if (watched.every((a) => replies[a]) && rows > 0) requestAnimationFrame(() => resolve(performance.now()))
          else if (performance.now() > until) reject(new Error(`no rows shown; replies: ${Object.keys(replies)}`))
          else requestAnimationFrame(check)
        }
        check()
      }),
    apis,
  )
  await page.waitForTimeout(QUIET_MS)
  const { replies, blocks } = await page.evaluate((watched) => ({ ...window.rezoBench, replies: window.rezoBench.replies(watched) }), apis)
  await context.close()
  const last = Math.max(...apis.map((a) => replies[a].done))
  const main = replies[p.apis[0]]
  const after = blocks.filter((b) => b.end > last).map((b) => b.end - Math.max(b.start, last))
  return {
    reply: main.done - main.sent,
    kib: main.bytes / 1024,
    shown: shown - last,
    block: after.length ? Math.max(...after) : 0,
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const stack = await new Stack().start()
const browser = await launchBrowser()
try {
  const admin = await stack.signIn()
  await bindGameDatabase(stack, admin, { name: 'bench#busy', server: 'bench' })
  const filling = Date.now()
  fillBusySeason(stack)
  console.log(`filled ${BUSY.members} members, ${BUSY.sieges} siege and ${BUSY.battles} battle reports over ` +
    `${BUSY.places} places, ${BUSY.tasks} tasks in ${((Date.now() - filling) / 1000).toFixed(1)} s`)
  let session = admin
  const asMember = process.env.ROLE === 'user'
  if (asMember) {
    // A second account is a plain member; it takes the administrator's game database.
    session = await stack.signIn()
    stack.sql("UPDATE users SET role = 'user', database_id = (SELECT database_id FROM users WHERE role = 'admin' LIMIT 1) WHERE id = (SELECT MAX(id) FROM users)")
  }
  console.log(`${asMember ? 'member' : 'administrator'}, median of ${RUNS} runs; blocks of ${LONG_TASK_MS} ms or more are seen`)
  console.log('page               reply ms   reply KiB   reply→rows ms   longest block ms')
  const only = process.env.ONLY_PAGE
  for (const p of PAGES.filter((x) => !only || x.route === only)) {
    const runs = []
    for (let i = 0; i < RUNS; i++) runs.push(await measure(browser, stack, session, p, !asMember))
    const m = (k) => median(runs.map((r) => r[k]))
    console.log(`${p.route.padEnd(18)} ${m('reply').toFixed(0).padStart(8)} ${m('kib').toFixed(0).padStart(11)} ` +
      `${m('shown').toFixed(0).padStart(15)} ${m('block').toFixed(0).padStart(18)}`)
  }
} finally {
  await browser.close()
  await stack.stop()
}
