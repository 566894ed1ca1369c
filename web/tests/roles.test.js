// Pages follow the account's role: a plain member meets no refused request, a changed role reaches the menu without
// a new sign-in, and a session the service ended for a disabled or removed account says so on the login page.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { bindGameDatabase, calls, enter, openPage, pauseSoon, settle, useStack } from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })

// Every page of the menu, the administrator's own included, as a member may reach them by address.
const PAGES = [
  '/',
  '/teamuser',
  '/memberhistory',
  '/landrecords',
  '/task',
  '/groupWu',
  '/points',
  '/leaderboard',
  '/team-query',
  '/battlefield-stats',
  '/forbidden-zone',
  '/packet-capture',
  '/chat-messages',
  '/manifesto',
  '/database',
  '/logs',
  '/users',
]
const ADMIN_PAGES = ['/forbidden-zone', '/packet-capture', '/users']
// Longer than the slowest poll of any page (the dashboard's 15 s).
const POLL_STRETCH_MS = 16000

const setRole = (role) => ctx.stack.sql(`UPDATE users SET role = '${role}' WHERE username = 'alice'`)
// Folded submenus keep their entries hidden in the page: they count too.
const menuItem = (page, name) => page.getByRole('menuitem', { name, exact: true, includeHidden: true })

let bound
async function member() {
  await (bound ??= bindGameDatabase(ctx.stack, ctx.admin, { name: 's1#roles', server: 's1', alliance_name: '甲盟' }))
  setRole('user')
  return ctx.stack.signIn()
}

// Runs the page's fake clock over stretchMs in one-second steps, so every poll it has goes out and is answered.
async function runClock(page, stretchMs) {
  await pauseSoon(page)
  for (let t = 0; t < stretchMs; t += 1000) {
    await page.clock.runFor(1000)
    await settle(page)
  }
  await page.clock.resume()
}

describe('a plain member', () => {
  test('meets no refused request on any page, and the administrator pages send it to the dashboard', async () => {
    const session = await member()
    const { context, page, record } = await openPage(ctx.browser)
    await page.clock.install()
    await enter(page, ctx.stack.base, session)
    await page.getByText('你好，').waitFor()
    for (const name of ['禁地', '数据包抓取', '用户管理']) assert.equal(await menuItem(page, name).count(), 0, name)
    assert.equal(await menuItem(page, '聊天消息').count(), 1)
    assert.equal(await page.getByRole('button', { name: '数据包抓取' }).count(), 0)

    for (const route of PAGES) {
      await page.goto(`${ctx.stack.base}/#${route}`)
      const want = ADMIN_PAGES.includes(route) ? '#/' : `#${route}`
      await page.waitForURL((u) => u.hash === want)
      await runClock(page, POLL_STRETCH_MS)
      assert.equal(await page.getByRole('button', { name: '开始抓包' }).count(), 0, route)
      assert.equal(await page.getByText('需要管理员权限').count(), 0, route)
    }
    for (const path of ['packet-capture/stats', 'packet-capture/packets', 'admin/users']) assert.equal(calls(record, path).length, 0, path)
    assert.deepEqual(record.problems, [])
    await context.close()
    setRole('admin')
  })
})

describe('a changed role', () => {
  test('a promoted member sees 管理 at the next reply, without signing in again', async () => {
    const session = await member()
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, session, '/logs')
    await page.locator('[data-test=log-lines]').waitFor()
    assert.equal(await page.locator('.el-menu-item-group__title', { hasText: '管理' }).count(), 0)
    setRole('admin')
    // The log page's next refresh names the new role.
    await menuItem(page, '用户管理').waitFor()
    await page.locator('.admin-badge').waitFor()
    await menuItem(page, '用户管理').click()
    await page.waitForURL((u) => u.hash === '#/users')
    await page.locator('[data-test=recycle]').waitFor()
    assert.equal(calls(record, 'auth/sso/device/start').length, 0)
    assert.ok(calls(record, 'user/info').length >= 2)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('an administrator demoted meanwhile loses 管理 on the refusal of an administrator route', async () => {
    setRole('admin')
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, ctx.admin, '/users')
    await page.locator('[data-test=recycle]').waitFor()
    setRole('user')
    record.allowErrors = true
    const status = await page.evaluate(() => window.rezoApi.call('users').then(() => 200, (e) => e.response?.status))
    assert.equal(status, 403)
    await page.waitForURL((u) => u.hash === '#/')
    await menuItem(page, '用户管理').waitFor({ state: 'detached' })
    // The badge leaves through its tag's transition.
    await page.locator('.admin-badge').waitFor({ state: 'detached' })
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('user-storage')))
    assert.equal(stored.userInfo.role, 'user')
    await context.close()
    setRole('admin')
  })
})

describe('the system-database settings', () => {
  test('a visitor is told why they are refused once accounts exist', async () => {
    const { context, page, record } = await openPage(ctx.browser)
    await page.goto(`${ctx.stack.base}/#/login`)
    await page.locator('[data-test=setup-hint]').waitFor()
    record.allowErrors = true
    await page.getByRole('button', { name: '保存并使用' }).click()
    const line = page.locator('[data-test=setup-line]')
    await line.filter({ hasText: '只有管理员' }).waitFor()
    assert.match(await line.innerText(), /请先登录，再从右上角账号菜单打开「系统数据库」/)
    assert.equal(calls(record, 'auth/sso/refresh').length, 0)
    assert.equal(await page.evaluate(() => localStorage.getItem('session_id')), null)
    await context.close()
  })

  test('administrators reach them from the account menu, members do not', async () => {
    setRole('admin')
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, ctx.admin)
    await page.locator('.user-name').click()
    await page.getByRole('menuitem', { name: '系统数据库' }).click()
    const dialog = page.locator('[data-test=setup-dialog]')
    await dialog.getByText('已就绪').waitFor()
    assert.equal(await dialog.locator('[data-test=setup-hint]').count(), 0)
    await dialog.getByRole('button', { name: '测试连接' }).click()
    await dialog.getByText('连接测试成功').waitFor()
    assert.equal(JSON.parse(calls(record, 'setup/database', 'POST')[0].body).test_only, true)
    assert.deepEqual(record.problems, [])
    await context.close()

    const session = await member()
    const second = await openPage(ctx.browser)
    await enter(second.page, ctx.stack.base, session)
    await second.page.locator('.user-name').click()
    await second.page.getByRole('menuitem', { name: '退出登录' }).waitFor()
    assert.equal(await second.page.getByRole('menuitem', { name: '系统数据库' }).count(), 0)
    await second.context.close()
    setRole('admin')
  })
})

describe('the browser tab', () => {
  test("names the product, then the page", async () => {
    const { context, page } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, ctx.admin)
    await page.waitForFunction(() => document.title === 'Mirovane - 仪表盘')
    await page.goto(`${ctx.stack.base}/#/teamuser`)
    await page.waitForFunction(() => document.title === 'Mirovane - 同盟成员')
    await context.close()
  })
})

describe('a session the service ended', () => {
  // Each case ends the one account's session; the removal comes last, since the account is gone after it.
  const cases = [
    { name: 'disabled', change: "UPDATE users SET status = 0 WHERE username = 'alice'", line: '账号已被禁用', undo: "UPDATE users SET status = 1 WHERE username = 'alice'" },
    { name: 'removed', change: "DELETE FROM users WHERE username = 'alice'", line: '账号不存在或登录已失效' },
  ]
  for (const c of cases) {
    test(`an account ${c.name} while signed in: the login page says why`, async () => {
      const session = await ctx.stack.signIn()
      const { context, page, record } = await openPage(ctx.browser)
      await enter(page, ctx.stack.base, session, '/logs')
      await page.locator('[data-test=log-lines]').waitFor()
      record.allowErrors = true
      ctx.stack.sql(c.change)
      await page.waitForURL((u) => u.hash.startsWith('#/login'))
      await page.locator('[data-test=signin-line]', { hasText: c.line }).waitFor()
      const stored = await page.evaluate(() => ({ session: localStorage.getItem('session_id'), user: JSON.parse(localStorage.getItem('user-storage')) }))
      assert.equal(stored.session, null)
      assert.equal(stored.user.userInfo, null)
      // The reason is kept in memory only: the login page opened afresh shows none.
      await page.reload()
      await page.getByText('账号登录').waitFor()
      assert.equal(await page.locator('[data-test=signin-line]').count(), 0)
      await context.close()
      if (c.undo) ctx.stack.sql(c.undo)
    })
  }
})
