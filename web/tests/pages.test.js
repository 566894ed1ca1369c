// The dashboard, database, log and user pages against the real service.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import {
  bindGameDatabase,
  calls,
  enter,
  expectInterval,
  gameSql,
  openPage,
  pauseSoon,
  screenshot,
  settle,
  useStack,
} from './harness.js'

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

  test('the header follows a binding made elsewhere at the next poll', async () => {
    const other = await ctx.stack.createDatabase(ctx.admin, { name: 's1#beta', server: 's1' })
    const { context, page, record } = await adminPage('/', { clock: true })
    const shown = await page.locator('.db-tag').innerText()
    assert.notEqual(shown, `DB ${other.id}`)
    await pauseSoon(page)
    await ctx.stack.api('POST', 'user/selectDatabase', { session: ctx.admin, form: { database_id: String(other.id) } })
    await page.clock.runFor(15000)
    await page.locator('.db-tag', { hasText: `DB ${other.id}` }).waitFor()
    await ctx.stack.api('POST', 'user/clearDatabase', { session: ctx.admin })
    await page.clock.runFor(15000)
    await page.locator('.db-tag', { hasText: '未选择' }).waitFor()
    await page.clock.resume()
    assert.deepEqual(record.problems, [])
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
    // The filter reads the whole registry first.
    await page.locator('.el-pagination', { hasText: '共 1 条' }).waitFor()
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
    assert.deepEqual(sent, { name: 's9#S2#乙盟', display_name: 's9 · S2 · 乙盟', server: 's9', season: 'S2', alliance_name: '乙盟', state: '' })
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

describe('log page follows the end', () => {
  // Refused requests are logged with their query, so each marker makes one known line.
  const logLines = async (marker, n) => {
    for (let i = 0; i < n; i++) await ctx.stack.api('GET', 'logs', { query: { marker: `${marker}-${i}` } })
  }
  // Where the view stands, and whether the text (by default the last line) shows inside it.
  const view = (page, marker) =>
    page.locator('[data-test=log-lines]').evaluate((el, mark) => {
      const node = el.firstChild
      const text = mark ?? node.data.trimEnd().split('\n').at(-1)
      const at = node.data.lastIndexOf(text)
      const range = document.createRange()
      range.setStart(node, at)
      range.setEnd(node, at + text.length)
      const line = range.getBoundingClientRect()
      const box = el.getBoundingClientRect()
      return {
        atEnd: el.scrollHeight - el.scrollTop - el.clientHeight <= 2,
        scrolls: el.scrollHeight > el.clientHeight,
        top: el.scrollTop,
        shown: at >= 0 && line.top >= box.top && line.bottom <= box.bottom,
      }
    }, marker)

  test('opens at the newest line, keeps it in view through refreshes, and stays put once scrolled up', async () => {
    await logLines('first', 60)
    const { context, page, record } = await openPage(ctx.browser, { width: 1280, height: 600 })
    await enter(page, ctx.stack.base, ctx.admin, '/logs')
    await page.locator('[data-test=log-lines]', { hasText: 'marker=first-59' }).waitFor()
    let seen = await view(page)
    assert.ok(seen.scrolls, 'the lines fit without scrolling')
    assert.ok(seen.atEnd, JSON.stringify(seen))
    assert.ok(seen.shown, 'the newest line is out of view')
    await screenshot(page, 'logs-end')

    await logLines('second', 5)
    await page.locator('[data-test=log-lines]', { hasText: 'marker=second-4' }).waitFor()
    seen = await view(page, 'marker=second-4')
    assert.ok(seen.atEnd, JSON.stringify(seen))
    assert.ok(seen.shown, 'marker=second-4 is out of view')

    // Scrolled up by the reader: the next refreshes leave the view where it is.
    await page.locator('[data-test=log-lines]').evaluate((el) => (el.scrollTop = 40))
    await logLines('third', 5)
    await page.locator('[data-test=log-lines]', { hasText: 'marker=third-4' }).waitFor()
    seen = await view(page, 'marker=third-4')
    assert.equal(seen.top, 40)
    assert.ok(!seen.atEnd && !seen.shown)

    // Back at the end, it follows again.
    await page.locator('[data-test=log-lines]').evaluate((el) => (el.scrollTop = el.scrollHeight))
    await logLines('fourth', 5)
    await page.locator('[data-test=log-lines]', { hasText: 'marker=fourth-4' }).waitFor()
    seen = await view(page, 'marker=fourth-4')
    assert.ok(seen.atEnd, JSON.stringify(seen))
    assert.ok(seen.shown, 'marker=fourth-4 is out of view')
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

// After the log page: the many registry changes here would push the opening lines out of its 500.
describe('database page filter and names', () => {
  test('the filter searches the whole registry, not only the page shown', async () => {
    await ctx.stack.createDatabase(ctx.admin, { name: 'far-away', server: 'f1', alliance_name: '远盟' })
    for (let i = 0; i < 13; i++) await ctx.stack.createDatabase(ctx.admin, { name: `filler-${i}` })
    const { context, page, record } = await adminPage('/database')
    const rows = page.locator('.el-table__body-wrapper .el-table__row')
    await rows.first().waitFor()
    assert.equal(await page.locator('.el-table__body-wrapper', { hasText: 'far-away' }).count(), 0)
    const box = page.getByPlaceholder('筛选名称、区服、同盟')
    await box.fill('远盟')
    await rows.filter({ hasText: 'far-away' }).waitFor()
    assert.equal(await rows.count(), 1)
    await page.locator('.el-pagination', { hasText: '共 1 条' }).waitFor()
    // The whole registry came in one page as large as its count.
    const whole = calls(record, 'databases').at(-1).query
    const { total } = (await ctx.stack.api('GET', 'databases', { session: ctx.admin })).body.data
    assert.deepEqual(whole, { page: '1', page_size: String(total) })

    // Matches beyond twelve are paged on the page.
    await box.fill('filler')
    await page.locator('.el-pagination', { hasText: '共 13 条' }).waitFor()
    assert.equal(await rows.count(), 12)
    await page.locator('.el-pagination .number', { hasText: '2' }).click()
    await rows.filter({ hasText: 'filler-0' }).waitFor()
    assert.equal(await rows.count(), 1)
    await screenshot(page, 'databases-filtered')
    // Without a filter the service's own page shows again.
    await box.fill('')
    await page.locator('.el-pagination', { hasText: `共 ${total} 条` }).waitFor()
    await rows.nth(11).waitFor()
    assert.ok((await rows.first().innerText()).includes('filler-12'))
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('fills an empty display name from the name typed, else from server, season and alliance', async () => {
    const cases = [
      [{ server: 's7', season: 'S1', alliance_name: '丁盟' }, 's7#S1#丁盟', 's7 · S1 · 丁盟'],
      [{ name: ' 自定名 ', server: 's7' }, '自定名', '自定名'],
      [{ display_name: '戊盟库', season: 'S4' }, 'S4#戊盟库', '戊盟库'],
      [{ alliance_name: '己盟', state: '荆州' }, '己盟', '己盟'],
    ]
    const { context, page, record } = await adminPage('/database')
    await page.locator('.el-table__row').first().waitFor()
    for (const [fields, name, display] of cases) {
      await page.getByRole('button', { name: '新建数据库' }).click()
      for (const [key, value] of Object.entries(fields)) await page.locator(`input[name=${key}]`).fill(value)
      await page.getByRole('button', { name: '创建并绑定' }).click()
      await page.locator('.el-dialog', { hasText: '新建数据库' }).waitFor({ state: 'hidden' })
      const sent = form(calls(record, 'databases/create', 'POST').at(-1).body)
      assert.deepEqual([sent.name, sent.display_name], [name, display], JSON.stringify(fields))
      const { list } = (await ctx.stack.api('GET', 'databases', { session: ctx.admin, query: { page_size: '1' } })).body.data
      assert.deepEqual([list[0].name, list[0].display_name], [name, display])
    }
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('clean-up on the user page', () => {
  const DAY = 86400
  const now = () => Math.floor(Date.now() / 1000)
  const OK = (page) => page.locator('.el-message-box').getByRole('button', { name: '确定' })

  // An expired task with its reports, old orphans of both kinds, a fresh siege report and a comma-form battle report.
  async function fill() {
    const made = await bindGameDatabase(ctx.stack, ctx.admin, { name: 'cleanup' }, 'getTaskList')
    const old = now() - 40 * DAY
    gameSql(ctx.stack, `
      INSERT INTO task (status, name, time, end_time, pos, target, target_user_num, complete_user_num, leave_user_num,
        user_list, created_at) VALUES (0, '旧任务', 0, 0, 1230456, '[]', 0, 0, 0, '{}', ${old});
      INSERT INTO reports (battle_id, attack_name, wid, time) VALUES
        (1, '甲', 1230456, ${old}), (2, '乙', 9990999, ${old}), (3, '丙', 5550555, ${now()});
      INSERT INTO battle_report (battle_id, time, wid, wid_name) VALUES
        (11, ${old}, '1230456', '城'), (12, ${old}, '7770777', '城'), (13, ${old}, '1,2', '城');`, made.name)
  }

  test('runs the retention kind, then all reports, each after a confirmation naming what goes, and shows the counts', async () => {
    await fill()
    const { context, page, record } = await adminPage('/users')
    const result = page.locator('[data-test=cleanup-result]')
    await page.locator('[data-test=cleanup]').waitFor()

    await page.getByRole('button', { name: '按保留期限清理' }).click()
    const box = page.locator('.el-message-box')
    await box.getByText('创建早于7 天前的攻城任务').waitFor()
    // A cancelled confirmation runs nothing.
    await box.getByRole('button', { name: '取消' }).click()
    await box.waitFor({ state: 'hidden' })
    assert.equal(calls(record, 'admin/cleanup/execute').length, 0)

    const kinds = [
      ['按保留期限清理', 'auto', '按当前配置清理完成', (r) => `保留 7 天：删除任务 ${r.deleted_tasks} 个，删除战报 ${r.deleted_reports} 条，清理数据库 ${r.database_count} 个`],
      ['清理全部战报', 'all_reports', '所有战报清理完成', (r) => `删除战报 ${r.deleted_reports} 条，清理数据库 ${r.database_count} 个`],
    ]
    const replies = []
    for (const [button, type, message, counts] of kinds) {
      const reply = page.waitForResponse((r) => r.url().endsWith('/v1/admin/cleanup/execute'))
      await page.getByRole('button', { name: button }).click()
      await box.waitFor()
      if (type === 'all_reports') await box.getByText('删除所有启用的数据库中的全部考勤战报和详细战报，攻城任务保留').waitFor()
      await OK(page).click()
      const r = (await (await reply).json()).data.result
      replies.push(r)
      await result.getByText(message).waitFor()
      await result.getByText(counts(r)).waitFor()
      assert.deepEqual(form(calls(record, 'admin/cleanup/execute', 'POST').at(-1).body), { type })
    }
    await screenshot(page, 'users-cleanup')
    const { total } = (await ctx.stack.api('GET', 'databases', { session: ctx.admin })).body.data
    // Retention: the expired task; the old orphans 9990999 and 7770777 (the task's own reports go uncounted).
    assert.deepEqual(replies[0], { retention_days: 7, deleted_tasks: 1, deleted_reports: 2, database_count: total })
    // All reports: the fresh siege report and the comma-form battle report the retention run keeps.
    assert.deepEqual(replies[1], { retention_days: 0, deleted_tasks: 0, deleted_reports: 2, database_count: total })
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

describe('embedded UI files', () => {
  test('the entry script goes out Brotli-encoded (the browser offers it on loopback) with a lasting cache, index.html uncached', async () => {
    const { context, page, record } = await openPage(ctx.browser)
    const replies = new Map()
    page.on('response', (r) => {
      const { pathname } = new URL(r.url())
      if (!pathname.startsWith('/v1/')) replies.set(pathname, r)
    })
    await page.goto(`${ctx.stack.base}/`)
    await page.waitForURL((u) => u.hash.startsWith('#/login'))
    const html = replies.get('/')
    assert.equal(html.headers()['cache-control'], 'no-cache')
    const entry = [...replies.keys()].find((p) => /^\/assets\/index-[\w-]{8}\.js$/.test(p))
    assert.ok(entry, [...replies.keys()].join(' '))
    const js = replies.get(entry)
    const headers = js.headers()
    assert.equal(headers['content-encoding'], 'br')
    assert.equal(headers['cache-control'], 'public, max-age=31536000, immutable')
    assert.equal(headers.vary, 'Accept-Encoding')
    // What crossed the wire is well under half of the script the page ran.
    const { responseBodySize } = await js.request().sizes()
    const script = await js.body()
    assert.ok(responseBodySize > 0 && responseBodySize < script.length / 2, `${responseBodySize} of ${script.length}`)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})
