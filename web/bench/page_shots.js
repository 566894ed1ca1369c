// Screenshots of every page at 1280, 768 and 390 px wide, as an administrator over an alliance of 120 members, into
// build/ui-shots/page-<route>-<width>.png, for looking at the layout by eye:
//   cd web && node bench/page_shots.js
import { mkdirSync } from 'node:fs'
import { bindGameDatabase, enter, openPage, screenshot, settle, SHOTS_DIR, Stack, launchBrowser } from '../tests/harness.js'
import { fillAlliance } from './alliance_fill.js'

const WIDTHS = [1280, 768, 390]
const HEIGHT = 800
const MEMBERS = 120

// The menu's pages, in its order.
const routes = ['/', '/teamuser', '/memberhistory', '/landrecords', '/task', '/groupWu', '/points', '/leaderboard',
  '/team-query', '/battlefield-stats', '/forbidden-zone', '/packet-capture', '/chat-messages', '/manifesto',
  '/database', '/logs', '/users']

const stack = await new Stack().start()
const browser = await launchBrowser()
try {
  const session = await stack.signIn()
  await bindGameDatabase(stack, session, { name: 'shots#甲盟', server: 's1', alliance_name: '甲盟' })
  fillAlliance(stack, MEMBERS)
  mkdirSync(SHOTS_DIR, { recursive: true })
  for (const width of WIDTHS) {
    const { context, page } = await openPage(browser, { width, height: HEIGHT })
    await enter(page, stack.base, session)
    for (const route of routes) {
      await page.goto(`${stack.base}/#${route}`)
      await page.waitForLoadState('networkidle').catch(() => {})
      await settle(page)
      await page.waitForTimeout(400)
      const name = route === '/' ? 'dashboard' : route.slice(1)
      // The viewport alone shows what fits an 800 px high screen; the full page is taken too.
      await page.screenshot({ path: `${SHOTS_DIR}/page-${name}-${width}-view.png` })
      await screenshot(page, `page-${name}-${width}`)
    }
    await context.close()
  }
} finally {
  await browser.close()
  await stack.stop()
}
