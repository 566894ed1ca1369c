// The dashboard, database, log and user pages against the real service.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { calls, enter, expectInterval, openPage, pauseSoon, screenshot, settle, useStack } from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })

async function adminPage(route, opts = {}) {
  const p = await openPage(ctx.browser)
  if (opts.clock) await p.page.clock.install()
  await enter(p.page, ctx.stack.base, ctx.admin, route)
  return p
}

const form = (body) => Object.fromEntries(new URLSearchParams(body))

describe('dashboard', () => {
  test('binds the first database when none is bound, then shows the overview every 15 s', async () => {
    const made = await ctx.stack.createDatabase(ctx.admin, { name: 's1#alpha', display_name: '一服 甲盟', server: 's1', season: 'S3', alliance_name: '甲盟' })
    await ctx.stack.api('POST', 'user/clearDatabase', { session: ctx.admin })
    const { context, page, record } = await openPage(ctx.browser)
    await page.clock.install()
    await enter(page, ctx.stack.base, ctx.admin)
    await page.locator('[data-test=game-db]', { hasText: '一服 甲盟' }).waitFor()
    const order = record.requests.map((r) => `${r.method} ${r.path}`).filter((r) => !r.includes('user/info') && !r.includes('logout/stream'))
    assert.deepEqual(order.slice(0, 3), ['GET databases', 'POST user/selectDatabase', 'GET dashboard/overview'])
    assert.deepEqual(calls(record, 'databases')[0].query, { page: '1', page_size: '10' })
    assert.deepEqual(form(calls(record, 'user/selectDatabase')[0].body), { database_id: String(made.id) })
    assert.equal(await page.locator('.db-tag').innerText(), `DB ${made.id}`)
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('user-storage')))
    assert.equal(stored.userInfo.database_id, made.id)
    await page.locator('[data-test=system-db]', { hasText: '本地' }).waitFor()
    await expectInterval(page, 'dashboard/overview', 15000)
    assert.deepEqual(record.problems, [])
    await screenshot(page, 'dashboard')
    await context.close()
  })

  test('the capture cards switch through their routes', async () => {
    const { context, page, record } = await adminPage('/')
    const card = (key) => page.locator(`[data-test=capture-${key}]`)
    await card('leaderboard').getByText('运行中').waitFor()
    await card('leaderboard').getByRole('button', { name: '停止' }).click()
    await card('leaderboard').getByText('已停止').waitFor()
    await card('chat_message').getByRole('button', { name: '开始' }).click()
    await card('chat_message').getByText('运行中').waitFor()
    await card('chat_message').getByRole('button', { name: '停止' }).click()
    await card('chat_message').getByText('已停止').waitFor()
    await card('leaderboard').getByRole('button', { name: '开始' }).click()
    await card('leaderboard').getByText('运行中').waitFor()
    const switches = record.requests.filter((r) => /^(enable|disable)\//.test(r.path)).map((r) => `${r.method} ${r.path}`)
    assert.deepEqual(switches, ['GET disable/getLeaderboard', 'POST enable/getChatMessage', 'GET disable/getChatMessage', 'GET enable/getLeaderboard'])
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('database page', () => {
  test('lists 12 a page, filters, creates with derived names and binds the new database', async () => {
    for (let i = 0; i < 13; i++) await ctx.stack.createDatabase(ctx.admin, { name: `bulk-${i}`, server: `b${i}` })
    const { context, page, record } = await adminPage('/database')
    await page.locator('.el-table__row').first().waitFor()
    assert.deepEqual(calls(record, 'databases')[0].query, { page: '1', page_size: '12' })
    assert.equal(await page.locator('.el-table__body-wrapper .el-table__row').count(), 12)
    await page.getByPlaceholder('筛选名称、区服、同盟').fill('bulk-12')
    assert.equal(await page.locator('.el-table__body-wrapper .el-table__row').count(), 1)
    await page.getByPlaceholder('筛选名称、区服、同盟').fill('')
    await screenshot(page, 'databases')

    await page.getByRole('button', { name: '新建数据库' }).click()
    await page.locator('input[name=server]').fill(' s9 ')
    await page.locator('input[name=season]').fill('S2')
    await page.locator('input[name=alliance_name]').fill('乙盟')
    await page.getByRole('button', { name: '创建并绑定' }).click()
    await page.getByText('数据库选择成功').waitFor()
    const sent = form(calls(record, 'databases/create', 'POST')[0].body)
    assert.deepEqual(sent, { name: 's9#S2#乙盟', display_name: 's9#S2#乙盟', server: 's9', season: 'S2', alliance_name: '乙盟', state: '' })
    const bound = form(calls(record, 'user/selectDatabase', 'POST').at(-1).body).database_id
    await page.locator('.db-tag', { hasText: `DB ${bound}` }).waitFor()

    // An empty form names nothing and is refused on the page.
    await page.getByRole('button', { name: '新建数据库' }).click()
    await page.getByRole('button', { name: '创建并绑定' }).click()
    await page.getByText('请至少填写名称、显示名、区服、赛季或同盟之一').waitFor()
    assert.equal(calls(record, 'databases/create').length, 1)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('administrators claim, release and set the bind IPs and priority', async () => {
    const made = await ctx.stack.createDatabase(ctx.admin, { name: 'claims' })
    await ctx.stack.api('POST', `databases/${made.id}/release`, { session: ctx.admin })
    const { context, page, record } = await adminPage('/database')
    const row = page.locator('.el-table__body-wrapper .el-table__row', { hasText: 'claims' })
    await row.getByRole('button', { name: '认领' }).click()
    await row.getByRole('button', { name: '释放' }).waitFor()
    await row.getByRole('button', { name: '释放' }).click()
    await row.getByRole('button', { name: '认领' }).waitFor()
    await row.getByRole('button', { name: 'IP / 优先级' }).click()
    await page.locator('input[name=bind_ip]').fill('10.0.0.1,10.0.0.2')
    await page.locator('.el-dialog .el-input-number input').fill('5')
    await page.getByRole('button', { name: '保存' }).click()
    await row.getByText('10.0.0.1,10.0.0.2').waitFor()
    assert.equal(calls(record, `databases/${made.id}/claim`, 'POST').length, 1)
    assert.equal(calls(record, `databases/${made.id}/release`, 'POST').length, 1)
    assert.deepEqual(form(calls(record, `databases/${made.id}`, 'PUT')[0].body), { bind_ip: '10.0.0.1,10.0.0.2', priority: '5' })
    await row.getByRole('button', { name: '绑定' }).click()
    await page.locator('.db-tag', { hasText: `DB ${made.id}` }).waitFor()
    await page.getByRole('button', { name: '解除绑定' }).click()
    await page.locator('.db-tag', { hasText: '未选择' }).waitFor()
    assert.equal(calls(record, 'user/clearDatabase', 'POST').length, 1)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('log page', () => {
  test('shows the newest 500 lines, filters, pauses its 2 s refresh, downloads and clears', async () => {
    const { context, page, record } = await adminPage('/logs', { clock: true })
    await page.locator('[data-test=log-lines]').waitFor()
    assert.deepEqual(calls(record, 'logs')[0].query, { limit: '500' })
    await page.locator('[data-test=log-stats]', { hasText: 'rezodazezo.log' }).waitFor()
    assert.match(await page.locator('[data-test=log-lines]').innerText(), /rezoDazezo started/)
    await screenshot(page, 'logs')
    await expectInterval(page, 'logs', 2000)

    await page.getByPlaceholder('关键字').fill('started')
    await page.getByPlaceholder('关键字').press('Enter')
    await settle(page)
    assert.deepEqual(calls(record, 'logs').at(-1).query, { limit: '500', q: 'started' })

    await page.getByRole('button', { name: '暂停刷新' }).click()
    const paused = calls(record, 'logs').length
    await pauseSoon(page)
    await page.clock.runFor(10000)
    await settle(page)
    assert.equal(calls(record, 'logs').length, paused)
    await page.clock.resume()
    await page.getByRole('button', { name: '继续刷新' }).click()

    const download = page.waitForEvent('download')
    await page.getByRole('button', { name: '下载' }).click()
    const file = await download
    assert.match(file.suggestedFilename(), /^rezodazezo-logs-\d{13}\.txt$/)
    assert.match(readFileSync(await file.path(), 'utf8'), /rezoDazezo started/)

    await page.getByRole('button', { name: '清空内存日志' }).click()
    await page.getByRole('button', { name: 'OK' }).or(page.getByRole('button', { name: '确定' })).click()
    await page.getByText('内存日志已清空').waitFor()
    assert.equal(calls(record, 'logs', 'DELETE').length, 1)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('user page', () => {
  test('lists 10 a page with the id note, changes role and status and deletes', async () => {
    for (const [id, name] of [[7, 'bob'], [9, 'carol']]) {
      // Times copied from the signed-in account keep the stored format.
      ctx.stack.sql(
        `INSERT INTO users (id, username, password, nickname, role, status, created_at, updated_at, database_id) ` +
          `SELECT ${id}, '${name}', '', '${name.toUpperCase()}', 'user', 1, created_at, updated_at, 0 FROM users WHERE username = 'alice'`,
      )
    }
    const { context, page, record } = await adminPage('/users')
    const row = (name) => page.locator('.el-table__body-wrapper .el-table__row', { hasText: name })
    await row('bob').waitFor()
    assert.deepEqual(calls(record, 'admin/users')[0].query, { page: '1', page_size: '10' })
    await page.locator('[data-test=recycle]').waitFor()
    await screenshot(page, 'users')

    await row('bob').locator('.el-select').click()
    await page.getByRole('option', { name: '管理员' }).click()
    await page.getByText('角色更新成功').waitFor()
    await row('bob').locator('.el-switch').click()
    await page.getByText('状态更新成功').waitFor()
    await row('carol').getByRole('button', { name: '删除' }).click()
    await page.getByRole('button', { name: 'OK' }).or(page.getByRole('button', { name: '确定' })).click()
    await page.getByText('删除成功').waitFor()
    await row('carol').waitFor({ state: 'detached' })

    assert.deepEqual(form(calls(record, 'admin/users/role', 'POST')[0].body), { user_id: '7', role: 'admin' })
    assert.deepEqual(form(calls(record, 'admin/users/status', 'POST')[0].body), { user_id: '7', status: '0' })
    assert.equal(calls(record, 'admin/users/9', 'DELETE').length, 1)
    assert.equal(ctx.stack.sql("SELECT role || ',' || status FROM users WHERE id = 7").trim(), 'admin,0')
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})
