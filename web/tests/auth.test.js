// Sign-in, the shared session refresh, sign-out by event and by menu, the role menu and the mobile menu.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { answered, calls, enter, openPage, pauseSoon, screenshot, settle, useStack } from './harness.js'

const ctx = useStack({ before, after })

const storage = (page) =>
  page.evaluate(() => ({ session: localStorage.getItem('session_id'), user: JSON.parse(localStorage.getItem('user-storage') || 'null') }))

describe('login page', () => {
  test('before any account exists, the connection test sends the local settings as JSON', async () => {
    const { context, page, record } = await openPage(ctx.browser)
    await page.goto(`${ctx.stack.base}/#/login`)
    await page.getByText('已就绪').waitFor()
    await page.getByRole('button', { name: '测试连接' }).click()
    await page.getByText('连接测试成功').waitFor()
    const [sent] = calls(record, 'setup/database', 'POST')
    assert.deepEqual(JSON.parse(sent.body), { mode: 'local', test_only: true, driver: 'sqlite', path: `${ctx.stack.dir}/system.db` })
    await context.close()
  })

  test('opens with the system-database and sign-on settings, then signs in through the device flow', async () => {
    const { context, page, record } = await openPage(ctx.browser)
    await page.goto(`${ctx.stack.base}/#/login`)
    await page.getByText('账号登录').waitFor()
    await assert.doesNotReject(page.getByText('已就绪').waitFor())
    assert.equal(calls(record, 'setup/database', 'GET').length, 1)
    assert.equal(calls(record, 'auth/sso/config', 'GET').length, 1)
    assert.equal(await page.locator('input[name=path]').inputValue(), `${ctx.stack.dir}/system.db`)
    await screenshot(page, 'login')

    // The verification page opens in a window of its own.
    const popup = context.waitForEvent('page')
    await page.getByRole('button', { name: '通过统一认证登录' }).click()
    await page.locator('[data-test=user-code]').waitFor()
    assert.match((await popup).url(), /^http:\/\/127\.0\.0\.1:\d+\//)
    await page.getByRole('button', { name: '我已授权，立即登录' }).click()
    await page.waitForURL((u) => u.hash === '#/')
    await page.getByText('你好，').waitFor()
    const poll = calls(record, 'auth/sso/device/poll', 'GET')
    assert.equal(poll.length, 1)
    assert.ok(poll[0].query.flow_id)
    assert.equal(calls(record, 'user/info', 'GET').length, 1)
    const s = await storage(page)
    assert.match(s.session, /^[0-9a-f]{64}$/)
    assert.equal(s.user.userInfo.username, 'alice')
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('polls no sooner than the answered interval or 2 s, raises the wait on a pending answer and gives up at expiry', async () => {
    const { context, page, record } = await openPage(ctx.browser)
    await page.route('**/v1/auth/sso/device/start', (r) =>
      r.fulfill({
        json: { code: 200, message: '', data: { flow_id: 'flow-1', user_code: 'WXYZ', verification_uri_complete: `${ctx.stack.base}/favicon.svg`, interval: 1, expires_in: 30 } },
      }),
    )
    let polls = 0
    await page.route('**/v1/auth/sso/device/poll*', (r) => {
      polls += 1
      const data = polls === 1 ? { pending: true, interval: 7 } : { pending: true }
      return r.fulfill({ status: 202, json: { code: 202, message: '等待浏览器授权', data } })
    })
    await page.clock.install()
    await page.goto(`${ctx.stack.base}/#/login`)
    await page.getByText('已就绪').waitFor()
    await pauseSoon(page)
    await page.getByRole('button', { name: '通过统一认证登录' }).click()
    await page.locator('[data-test=user-code]').waitFor()
    const step = async (ms, want) => {
      await page.clock.runFor(ms)
      await settle(page)
      await answered(page)
      assert.equal(polls, want, `after ${ms} ms`)
    }
    await step(1900, 0) // the answered 1 s is raised to 2 s
    await step(100, 1) // pending, with interval 7
    await step(6900, 1)
    await step(100, 2)
    await step(6900, 2) // the raised wait stays
    await step(100, 3)
    // Past the 30 s expiry the next due poll gives up instead of asking.
    await step(7000, 4)
    await step(7000, 4)
    await page.getByText('登录超时，请重新登录').waitFor()
    assert.equal(polls, 4)
    assert.equal(calls(record, 'auth/sso/device/poll')[0].query.flow_id, 'flow-1')
    await context.close()
  })

  test('a session id after "#" signs in without the device flow', async () => {
    const session = await ctx.stack.signIn()
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, session)
    await page.getByText('你好，').waitFor()
    assert.equal(calls(record, 'auth/sso/device/start').length, 0)
    assert.equal((await storage(page)).session, session)
    await context.close()
  })
})

describe('session refresh', () => {
  test('ten requests refused with 401 at once share one refresh, a late refusal too, and are each sent once more', async () => {
    const session = await ctx.stack.signIn()
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, session, '/database')
    await page.getByText('暂无数据库').waitFor()
    record.allowErrors = true
    let refreshAnswered
    const refreshed = new Promise((resolve) => (refreshAnswered = resolve))
    page.on('response', (r) => r.url().includes('/v1/auth/sso/refresh') && refreshAnswered())
    let refused = 0
    await page.route('**/v1/logs*', async (r) => {
      if (refused < 10) {
        refused += 1
        // The last refusal arrives only after the refresh was answered, as a slow reply does on a busy machine.
        if (refused === 10) await refreshed
        return r.fulfill({ status: 401, json: { code: 401, message: '请先登录', data: null } })
      }
      return r.continue()
    })
    const results = await page.evaluate(async () => {
      const api = window.rezoApi
      const replies = await Promise.all(Array.from({ length: 10 }, (_, i) => api.call('logs', { query: { limit: 200 + i } })))
      return replies.map((r) => r.code)
    })
    assert.deepEqual(results, Array(10).fill(200))
    assert.equal(calls(record, 'auth/sso/refresh', 'POST').length, 1)
    const logs = calls(record, 'logs', 'GET')
    assert.equal(logs.length, 20)
    for (let i = 0; i < 10; i++) assert.equal(logs.filter((r) => r.query.limit === String(200 + i)).length, 2)
    await context.close()
  })

  test('after a service restart the refused refresh sends the page to the login route without the session', async () => {
    const session = await ctx.stack.signIn()
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, session, '/logs')
    await page.locator('[data-test=log-lines]').waitFor()
    await ctx.stack.restartService()
    record.allowErrors = true
    // The page's next poll meets the restarted service.
    await page.waitForURL((u) => u.hash.startsWith('#/login'))
    const s = await storage(page)
    assert.equal(s.session, null)
    assert.equal(s.user.userInfo, null)
    assert.equal(calls(record, 'auth/sso/refresh', 'POST').length, 1)
    await context.close()
  })
})

describe('a session that ended', () => {
  // The login page names why on each way there: a page's request, a reload, and a session handed over in the address
  // at start-up, which replaces the stored one.
  const ways = [
    ['a page asks', async (page, base) => page.goto(`${base}/#/logs`)],
    ['the page is reloaded', async (page) => page.reload()],
    ['the address hands it over', async (page, base, session) => page.goto(`${base}/#/login?session_id=${session}`)],
  ]
  for (const [name, arrive] of ways) {
    test(`the login page says so when ${name}`, async () => {
      const session = await ctx.stack.signIn()
      const { context, page, record } = await openPage(ctx.browser)
      await enter(page, ctx.stack.base, session, '/database')
      await page.getByText('暂无数据库').waitFor()
      await ctx.stack.restartService()
      record.allowErrors = true
      await arrive(page, ctx.stack.base, session)
      await page.waitForURL((u) => u.hash.startsWith('#/login'))
      await page.locator('[data-test=signin-line]', { hasText: '登录已失效，请重新登录' }).waitFor()
      assert.equal((await storage(page)).session, null)
      await context.close()
    })
  }
})

describe('signing out', () => {
  test('a logout event on the stream sends the page to the login route', async () => {
    const session = await ctx.stack.signIn()
    const { context, page, record } = await openPage(ctx.browser)
    const stream = page.waitForRequest((r) => r.url().includes('/v1/auth/sso/logout/stream'))
    await enter(page, ctx.stack.base, session)
    await page.locator('[data-test=game-db]').waitFor()
    assert.equal(new URL((await stream).url()).searchParams.get('session_id'), session)
    await ctx.stack.sso.command('wait-streams 1', 'streams 1')
    await ctx.stack.sso.command('logout', 'pushed')
    await page.waitForURL((u) => u.hash.startsWith('#/login'))
    assert.equal((await storage(page)).user.userInfo, null)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('退出登录 posts the logout and forgets the session', async () => {
    const session = await ctx.stack.signIn()
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, session)
    await page.locator('.user-name').click()
    await page.getByText('退出登录').click()
    await page.waitForURL((u) => u.hash.startsWith('#/login'))
    assert.equal(calls(record, 'auth/logout', 'POST').length, 1)
    const s = await storage(page)
    assert.equal(s.session, null)
    assert.equal(s.user.userInfo, null)
    const after = await ctx.stack.api('GET', 'user/info', { session })
    assert.equal(after.status, 401)
    await context.close()
  })

  test('a visitor without a stored user is sent to the login route', async () => {
    const { context, page } = await openPage(ctx.browser)
    await page.goto(`${ctx.stack.base}/#/logs`)
    await page.waitForURL((u) => u.hash.startsWith('#/login'))
    await context.close()
  })
})

describe('main layout', () => {
  const groups = ['概览', '同盟', '战场', '协议']
  test('the menu shows the 管理 group and the badge to administrators only', async () => {
    // The first account is the administrator; then the database makes it a plain user.
    const admin = await ctx.stack.signIn()
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, admin)
    for (const g of [...groups, '管理']) await page.locator('.el-menu-item-group__title', { hasText: g }).waitFor()
    await page.getByText('管理员', { exact: true }).waitFor()
    await page.getByRole('menuitem', { name: '用户管理' }).waitFor()
    assert.equal(await page.locator('.db-tag').innerText(), '未选择')
    await screenshot(page, 'dashboard-admin')
    assert.deepEqual(record.problems, [])
    await context.close()

    ctx.stack.sql("UPDATE users SET role = 'user' WHERE username = 'alice'")
    const user = await ctx.stack.signIn()
    const second = await openPage(ctx.browser)
    await enter(second.page, ctx.stack.base, user)
    await second.page.getByText('你好，').waitFor()
    const titles = await second.page.locator('.el-menu-item-group__title').allInnerTexts()
    assert.deepEqual(titles, groups)
    assert.equal(await second.page.getByText('管理员', { exact: true }).count(), 0)
    assert.equal(await second.page.getByRole('menuitem', { name: '用户管理' }).count(), 0)
    assert.deepEqual(second.record.problems, [])
    await second.context.close()
    ctx.stack.sql("UPDATE users SET role = 'admin' WHERE username = 'alice'")
  })

  test('at 768 px the menu folds into a drawer', async () => {
    const session = await ctx.stack.signIn()
    const { context, page } = await openPage(ctx.browser, { width: 768, height: 900 })
    await enter(page, ctx.stack.base, session)
    await page.getByText('你好，').waitFor()
    assert.equal(await page.locator('.aside').count(), 0)
    await page.getByRole('button', { name: '菜单' }).click()
    await page.getByRole('menuitem', { name: '运行日志' }).click()
    await page.waitForURL((u) => u.hash === '#/logs')
    await page.locator('[data-test=log-lines]').waitFor()
    await screenshot(page, 'logs-768')
    await context.close()
  })
})
