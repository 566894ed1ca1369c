// The member history, wu ranking and leaderboard pages over a game database filled by direct inserts.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import {
  bindGameDatabase,
  bodyRows,
  calls,
  cellTexts,
  enter,
  expectNoPolling,
  gameSql,
  holdBack,
  openPage,
  pollsOver,
  readWorkbook,
  screenshot,
  scriptWith,
  useStack,
} from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })
const NOW = Math.floor(Date.now() / 1000)
// The service's local day (the harness runs it on Asia/Shanghai time).
const yesterday = new Date(Date.now() - 86400000).toLocaleDateString('sv-SE', { timeZone: 'Asia/Shanghai' })

// Filled once, by the first test that opens a page.
let filled
async function fillDatabase() {
  await bindGameDatabase(ctx.stack, ctx.admin, { name: 's1#甲盟', server: 's1', alliance_name: '甲盟' })
  gameSql(ctx.stack, `
    INSERT INTO team_user (id, name, contribute_total, contribute_week, pos, power, wu, "group", join_time) VALUES
      (101, '甲一', 0, 0, 1230045, 90000, 5000, '一组', 0),
      (102, '甲二', 0, 0, 0, 80000, 3000, '一组', 0),
      (103, '乙一', 0, 0, 0, 70000, 8000, '二组', 0);
    INSERT INTO wu_snapshot (player_id, player_name, group_name, wu, power, snapshot_date, captured_at) VALUES
      (101, '甲一', '一组', 1000, 0, '${yesterday}', 0),
      (102, '甲二', '一组', 3000, 0, '${yesterday}', 0),
      (103, '乙一', '二组', 7000, 0, '${yesterday}', 0);
    INSERT INTO union_leaderboard (rank, union_id, name, power, total_member, total_npc_city, region, refresh_time, source_cmd, capture_time) VALUES
      (1, 9001, '龙腾', 5000000, 150, 12, 3, 0, 0, ${NOW}),
      (2, 9002, '虎啸', 4000000, 140, 9, 5, 0, 0, ${NOW});
    INSERT INTO personal_leaderboard (rank, user_id, name, power, area, region, force, land_count, fort_count, branch_city_count, shu_cheng_count, role_id, show_info, refresh_time, source_cmd, capture_time) VALUES
      (1, 501, '独孤', 300000, 0, 3, 0, 88, 2, 1, 0, '', '', 0, 0, ${NOW});
    INSERT INTO player_territory_rank (rank, player_pos, alliance_id, territory_ids, territory_count, source_cmd, capture_time) VALUES
      (1, 1230045, 9001, '', 42, 0, ${NOW});
  `)
  const rows = []
  for (let i = 0; i < 25; i++) {
    const action = i % 5 === 0 ? 'leave' : 'join'
    rows.push(`('成员${String(i).padStart(2, '0')}', ${1000 + i}, '${action}', ${NOW - 3600 * (25 - i)}, '三组', ${i * 100}, '2026-01-01 00:00:00')`)
  }
  // Land captures on 2026-03-01 and 03-02 (Shanghai time), one by a player outside the alliance.
  const day1 = Date.parse('2026-03-01T10:00:00+08:00') / 1000
  const day2 = Date.parse('2026-03-02T10:00:00+08:00') / 1000
  gameSql(ctx.stack, `INSERT INTO land_record (player_id, player_name, land_pos, land_name, land_level, attack_time, battle_id, is_success, defender_name, created_at) VALUES
    (101, '甲一', 1230045, '铁矿', 6, ${day1}, 1, 1, '守军', '2026-03-01 10:00:00'),
    (101, '甲一', 1230046, '铁矿', 7, ${day2}, 2, 0, '守军', '2026-03-02 10:00:00'),
    (102, '甲二', 1230047, '石料', 5, ${day2 + 60}, 3, 1, '守军', '2026-03-02 10:01:00'),
    (999, '路人', 1230048, '木材', 4, ${day2 + 120}, 4, 1, '守军', '2026-03-02 10:02:00');`)
  gameSql(ctx.stack, `INSERT INTO member_history (name, player_id, action, action_time, group_name, power, created_at) VALUES ${rows.join(',')};`)
}

async function open(route, opts = {}) {
  await (filled ??= fillDatabase())
  const p = await openPage(ctx.browser, { width: opts.width })
  if (opts.clock) await p.page.clock.install()
  await enter(p.page, ctx.stack.base, ctx.admin, route)
  return p
}

describe('member history page', () => {
  test('shows 20 a page, newest first, pages and filters by join or leave', async () => {
    const { context, page, record } = await open('/memberhistory', { clock: true })
    await page.getByText('成员24').waitFor()
    assert.deepEqual(calls(record, 'member/history')[0].query, { page: '1', page_size: '20' })
    assert.equal(await bodyRows(page).count(), 20)
    assert.equal((await cellTexts(page, 3))[0], '成员24')
    await page.getByText('共 25 条').waitFor()
    await screenshot(page, 'member-history')

    await page.locator('.el-pager li', { hasText: '2' }).click()
    await page.getByText('成员04').waitFor()
    assert.deepEqual(calls(record, 'member/history').at(-1).query, { page: '2', page_size: '20' })
    assert.equal(await bodyRows(page).count(), 5)

    await page.locator('.el-radio-button', { hasText: '退出' }).click()
    await page.getByText('共 5 条').waitFor()
    assert.deepEqual(calls(record, 'member/history').at(-1).query, { page: '1', page_size: '20', action: 'leave' })
    assert.deepEqual(await cellTexts(page, 3), ['成员20', '成员15', '成员10', '成员05', '成员00'])
    await expectNoPolling(page, 'member/history', 60000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('wu ranking page', () => {
  const wuQueries = (record) => calls(record, 'wu/rank', 'GET').map((r) => r.query)

  test('ranks groups, then alliance members and one group, for the current value and the day gain', async () => {
    const { context, page, record } = await open('/groupWu', { clock: true })
    await page.getByText('二组').waitFor()
    assert.deepEqual(wuQueries(record)[0], { period: 'current', scope: 'group', limit: '200' })
    assert.deepEqual(await cellTexts(page, 2), ['一组', '二组'])
    assert.deepEqual(await cellTexts(page, 4), ['8,000', '8,000'])
    await screenshot(page, 'wu-groups')

    await page.locator('.el-radio-button', { hasText: '今日增量' }).click()
    await page.getByRole('columnheader', { name: '增量' }).waitFor()
    assert.deepEqual(wuQueries(record).at(-1), { period: 'day', scope: 'group', limit: '200' })
    await page.getByText(`对比 ${yesterday}`).waitFor()
    assert.deepEqual(await cellTexts(page, 2), ['一组', '二组'])
    assert.deepEqual(await cellTexts(page, 7), ['4,000', '1,000'])

    await page.getByRole('tab', { name: '同盟成员' }).click()
    await page.getByText('甲二').waitFor()
    assert.deepEqual(wuQueries(record).at(-1), { period: 'day', scope: 'alliance', limit: '500' })
    assert.deepEqual(await cellTexts(page, 2), ['甲一', '乙一', '甲二'])
    await page.getByPlaceholder('搜索名字').fill('乙')
    await page.getByPlaceholder('搜索名字').press('Enter')
    await page.locator('.el-table__body-wrapper .el-table__row', { hasText: '甲一' }).waitFor({ state: 'detached' })
    assert.deepEqual(wuQueries(record).at(-1), { period: 'day', scope: 'alliance', limit: '500', name: '乙' })
    await screenshot(page, 'wu-members')

    await page.locator('.el-radio-button', { hasText: '当前' }).click()
    await page.getByRole('tab', { name: '分组成员' }).click()
    await page.getByText('甲二').waitFor()
    assert.deepEqual(wuQueries(record).at(-1), { period: 'current', scope: 'group', group: '一组', limit: '500' })
    assert.deepEqual(await cellTexts(page, 2), ['甲一', '甲二'])
    assert.equal(await page.getByRole('columnheader', { name: '增量' }).count(), 0)
    await page.locator('.filters .el-select').click()
    await page.locator('.el-select-dropdown__item', { hasText: '二组' }).click()
    await page.locator('.el-table__body-wrapper .el-table__row', { hasText: '乙一' }).waitFor()
    assert.deepEqual(wuQueries(record).at(-1), { period: 'current', scope: 'group', group: '二组', limit: '500' })

    await expectNoPolling(page, 'wu/rank', 60000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('leaderboard page', () => {
  test('shows the union, personal and territory rankings and refreshes only the territory one, every 5 s', async () => {
    const { context, page, record } = await open('/leaderboard', { clock: true })
    await page.getByText('龙腾').waitFor()
    assert.deepEqual(calls(record, 'velk/leaderboard/union')[0].query, { limit: '200' })
    assert.deepEqual(await cellTexts(page, 3), ['5,000,000', '4,000,000'])
    await page.getByPlaceholder('搜索名称').fill('虎')
    await page.getByPlaceholder('搜索名称').press('Enter')
    await page.locator('.el-table__body-wrapper .el-table__row', { hasText: '龙腾' }).waitFor({ state: 'detached' })
    assert.deepEqual(calls(record, 'velk/leaderboard/union').at(-1).query, { limit: '200', name: '虎' })
    await expectNoPolling(page, 'velk/leaderboard/union', 30000)
    await screenshot(page, 'leaderboard-union')

    await page.getByPlaceholder('搜索名称').fill('')
    await page.getByRole('tab', { name: '个人排行' }).click()
    await page.getByText('独孤').waitFor()
    assert.deepEqual(calls(record, 'velk/leaderboard/personal')[0].query, { limit: '500' })

    await page.getByRole('tab', { name: '领地排行' }).click()
    await page.getByText('甲一').waitFor()
    assert.deepEqual(calls(record, 'velk/leaderboard/territory')[0].query, { limit: '200' })
    await page.getByText('123,45').waitFor()
    // An answer can land between two steps of the fake clock, so the count is allowed one short.
    const polls = await pollsOver(page, 'velk/leaderboard/territory', 30000)
    assert.ok(polls === 5 || polls === 6, `${polls} territory polls in 30 s`)
    await screenshot(page, 'leaderboard-territory')
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('land record page', () => {
  const landQueries = (record) => calls(record, 'land/records').map((r) => r.query)

  // The date picker's script comes at the first use of a date field. What is typed while it comes is handed to it:
  // the chunk is held back until the typing is done. A focus opens the picker, as it does the picker's own field.
  const PICKER = 'ElDatePickerPanel'
  const PICKER_CHUNK = /\/assets\/date-picker-[\w-]+\.js$/
  const DAY = '2026-03-01'
  const from = (page) => page.getByPlaceholder('开始日期')
  const to = (page) => page.getByPlaceholder('结束日期')
  const DATE_TYPING = [
    {
      name: 'the range, ended by Enter',
      width: 1280,
      type: async (page) => {
        await from(page).fill(DAY)
        await to(page).fill(DAY)
        await to(page).press('Enter')
      },
    },
    {
      name: 'the range, left by Tab',
      width: 1280,
      left: true,
      type: async (page) => {
        await from(page).fill(DAY)
        await to(page).fill(DAY)
        await to(page).press('Tab')
      },
    },
    {
      name: "a phone's two fields, each ended by Enter",
      width: 390,
      type: async (page) => {
        await from(page).fill(DAY)
        await from(page).press('Enter')
        await to(page).fill(DAY)
        await to(page).press('Enter')
      },
    },
  ]
  for (const c of DATE_TYPING) {
    test(`loads the date picker at the first use of a date field and keeps what was typed meanwhile: ${c.name}`, async () => {
      const { context, page, record } = await open('/landrecords', { width: c.width })
      await page.getByText('石料').waitFor()
      assert.equal(await scriptWith(page, record, PICKER), null)
      const held = await holdBack(page, PICKER_CHUNK)
      await c.type(page)
      assert.equal(held.asked(), 1)
      assert.deepEqual([await from(page).inputValue(), await to(page).inputValue()], [DAY, DAY])
      held.release()
      await page.getByText('共 1 条').waitFor()
      const start = String(Date.parse(`${DAY}T00:00:00+08:00`) / 1000)
      const end = String(Date.parse('2026-03-02T00:00:00+08:00') / 1000 - 1)
      assert.deepEqual(landQueries(record).at(-1), { page: '1', page_size: '50', only_members: '1', start_time: start, end_time: end })
      assert.ok(await scriptWith(page, record, PICKER))
      assert.deepEqual([await from(page).inputValue(), await to(page).inputValue()], [DAY, DAY])
      await page.locator('.el-picker__popper').last().waitFor({ state: 'hidden' })
      // Tab's focus is given back where it went.
      if (c.left) assert.equal(await page.evaluate(() => document.activeElement.className), 'el-checkbox__original')
      assert.deepEqual(record.problems, [])
      await context.close()
    })
  }

  test("a date picker that failed to load keeps what was typed, and the field's next use loads it", async () => {
    const { context, page, record } = await open('/landrecords')
    await page.getByText('石料').waitFor()
    let asked = 0
    await page.route(PICKER_CHUNK, (route) => (asked++ === 0 ? route.abort() : route.continue()))
    await from(page).fill(DAY)
    // The failure reaches the console.
    for (const until = Date.now() + 5000; !record.problems.some((p) => p.includes('dynamically imported')); ) {
      assert.ok(Date.now() < until, 'the failed load was not reported')
      await page.waitForTimeout(50)
    }
    assert.equal(await from(page).inputValue(), DAY)
    await page.getByPlaceholder('玩家名称').focus()
    await to(page).fill(DAY)
    await to(page).press('Enter')
    await page.getByText('共 1 条').waitFor()
    assert.equal(asked, 2)
    assert.deepEqual([await from(page).inputValue(), await to(page).inputValue()], [DAY, DAY])
    assert.ok(record.problems.every((p) => p.includes('date-picker') || p.includes('Failed to load resource')), record.problems.join('\n'))
    await context.close()
  })

  test('a press on a date field opens its picker once it has come', async () => {
    const { context, page, record } = await open('/landrecords')
    await page.getByText('石料').waitFor()
    const held = await holdBack(page, PICKER_CHUNK)
    await from(page).click()
    assert.equal(held.asked(), 1)
    held.release()
    await page.locator('.el-date-range-picker').waitFor()
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), '开始日期')
    await page.locator('.el-date-range-picker td.available', { hasText: /^\s*1\s*$/ }).first().waitFor()
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('lists 50 a page with members only, filters by result and day range, shows statistics and exports', async () => {
    const { context, page, record } = await open('/landrecords', { clock: true })
    await page.getByText('石料').waitFor()
    assert.deepEqual(landQueries(record)[0], { page: '1', page_size: '50', only_members: '1' })
    assert.equal(await bodyRows(page).count(), 3)
    assert.deepEqual(await cellTexts(page, 3), ['123,47', '123,46', '123,45'])
    await screenshot(page, 'land-records')

    await page.getByText('仅同盟成员').click()
    await page.getByText('路人').waitFor()
    assert.deepEqual(landQueries(record).at(-1), { page: '1', page_size: '50', only_members: '0' })
    await page.getByText('仅同盟成员').click()
    await page.locator('.el-table__body-wrapper .el-table__row', { hasText: '路人' }).waitFor({ state: 'detached' })

    await page.locator('.filters .el-select').click()
    await page.locator('.el-select-dropdown__item', { hasText: '失败' }).click()
    await page.getByText('共 1 条').waitFor()
    assert.deepEqual(landQueries(record).at(-1), { page: '1', page_size: '50', only_members: '1', is_success: '0' })
    await page.locator('.filters .el-select').click()
    await page.locator('.el-select-dropdown__item', { hasText: '全部结果' }).click()
    await page.getByText('共 3 条').waitFor()

    await page.getByPlaceholder('开始日期').fill('2026-03-01')
    await page.getByPlaceholder('结束日期').fill('2026-03-01')
    await page.getByPlaceholder('结束日期').press('Enter')
    await page.getByText('共 1 条').waitFor()
    const start = String(Date.parse('2026-03-01T00:00:00+08:00') / 1000)
    const end = String(Date.parse('2026-03-02T00:00:00+08:00') / 1000 - 1)
    assert.deepEqual(landQueries(record).at(-1), { page: '1', page_size: '50', only_members: '1', start_time: start, end_time: end })

    const download = page.waitForEvent('download')
    await page.locator('[data-test=export]').click()
    const file = await download
    assert.match(file.suggestedFilename(), /^翻地记录_.*\.xlsx$/)
    const href = new URL(await page.locator('[data-test=export]').getAttribute('href'), ctx.stack.base)
    assert.equal(href.pathname, '/v1/land/records/export')
    const sent = Object.fromEntries(href.searchParams)
    assert.deepEqual(sent, { only_members: '1', start_time: start, end_time: end, session_id: ctx.admin })
    const xml = execFileSync('unzip', ['-p', await file.path()]).toString()
    assert.match(xml, /<sheet name="翻地记录"/)
    assert.ok(xml.includes('玩家名称') && xml.includes('土地位置'), 'header row')
    // The workbook writes each position as the page shows it.
    assert.deepEqual(readWorkbook(await file.path()).sheets[0].slice(1).map((row) => row[1]), await cellTexts(page, 3))
    assert.deepEqual(await cellTexts(page, 3), ['123,45'])

    await page.locator('.el-radio-button', { hasText: '玩家统计' }).click()
    await page.getByText('50.0%').waitFor()
    assert.equal(calls(record, 'land/records/stats').length, 1)
    const names = await cellTexts(page, 1)
    assert.equal(names[0], '甲一')
    assert.deepEqual(names.slice(1).sort(), ['甲二', '路人'].sort())
    assert.deepEqual((await cellTexts(page, 5)).slice(1), ['100.0%', '100.0%'])
    await screenshot(page, 'land-stats')
    await expectNoPolling(page, 'land/records/stats', 60000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})
