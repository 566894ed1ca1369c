// Measures, in Chromium, how long the member, points, wu and leaderboard pages take to show their rows after the
// reply of their list route arrives, for an alliance of 500 members. A measurement, not a test:
//   cd web && node bench/list_render.js [members] [runs]     (ONLY_PAGE=/points measures one page)
// REZODAZEZO_BIN picks the service binary (default ../build/rezodazezo).
import { bindGameDatabase, enter, openPage, Stack, launchBrowser } from '../tests/harness.js'
import { fillAlliance } from './alliance_fill.js'

const MEMBERS = Number(process.argv[2] || 500)
const RUNS = Number(process.argv[3] || 5)

// Each page with the route whose reply fills its list.
const PAGES = [
  { route: '/teamuser', api: '/v1/getTeamUser' },
  { route: '/points', api: '/v1/points/rank' },
  { route: '/groupWu', api: '/v1/wu/rank', tab: '同盟成员' },
  { route: '/leaderboard', api: '/v1/velk/leaderboard/personal', tab: '个人排行' },
]

// Milliseconds from the end of the list reply to the first frame that shows its rows.
async function measure(browser, stack, session, p) {
  const { context, page } = await openPage(browser)
  // The reply counts as arrived once its body has been read whole.
  await context.addInitScript((api) => {
    const prior = window.fetch
    window.fetch = async function (input, init) {
      const res = await prior.call(this, input, init)
      if (new URL(input instanceof Request ? input.url : input, location.href).pathname === api) {
        const text = res.text.bind(res)
        res.text = () => text().finally(() => (window.rezoReplied = performance.now()))
      }
      return res
    }
  }, p.api)
  await enter(page, stack.base, session, p.route)
  if (p.tab) {
    await page.getByRole('tab', { name: p.tab }).click()
    await page.waitForFunction(() => window.rezoReplied)
    await page.evaluate(() => (window.rezoReplied = 0))
    await page.getByRole('tab', { name: p.tab === '同盟成员' ? '分组排名' : '同盟排行' }).click()
    await page.getByRole('tab', { name: p.tab }).click()
  }
  const ms = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const check = () => {
          const rows = document.querySelectorAll('.el-table__body-wrapper .el-table__row, .el-table-v2__row').length
          if (window.rezoReplied && rows > 0) requestAnimationFrame(() => resolve(performance.now() - window.rezoReplied))
          else requestAnimationFrame(check)
        }
        check()
      }),
  )
  await context.close()
  return ms
}

const stack = await new Stack().start()
const browser = await launchBrowser()
try {
  const session = await stack.signIn()
  await bindGameDatabase(stack, session, { name: 'bench#render', server: 'bench' })
  fillAlliance(stack, MEMBERS)
  const only = process.env.ONLY_PAGE
  for (const p of PAGES.filter((x) => !only || x.route === only)) {
    const times = []
    for (let i = 0; i < RUNS; i++) times.push(await measure(browser, stack, session, p))
    times.sort((a, b) => a - b)
    const median = times[Math.floor(times.length / 2)]
    console.log(`${p.route.padEnd(14)} ${MEMBERS} members: median ${median.toFixed(0)} ms, min ${times[0].toFixed(0)}, max ${times.at(-1).toFixed(0)}`)
  }
} finally {
  await browser.close()
  await stack.stop()
}
