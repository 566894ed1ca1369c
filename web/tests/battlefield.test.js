// The battlefield statistics page over battle reports put into the game database by direct inserts.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  calls,
  cellTexts,
  enter,
  expectNoPolling,
  gameSql,
  openPage,
  readWorkbook,
  screenshot,
  settle,
  useStack,
} from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })
const NOW = Math.floor(Date.now() / 1000)
const PRESETS_KEY = 'battlefield_range_presets_v2'

// 城A is stored in all three position forms (comma, padded, run-together); the others in the comma form.
const REPORTS = [
  [1, '100,200', '城A', '甲一', '我盟', '敌一', '敌盟'],
  [2, '1000200', '城A', '甲二', '我盟', '敌二', '敌盟'],
  [3, '100200', '城A', '乙一', '我盟', '敌一', '敌盟'],
  [4, '300,400', '城B', '甲一', '我盟', '敌三', '敌盟'],
  [5, '150,150', '城C', '敌一', '敌盟', '乙一', '我盟'],
  [6, '900,900', '城D', '敌二', '敌盟', '甲二', '我盟'],
]

let filled
async function fillDatabase() {
  const made = await ctx.stack.createDatabase(ctx.admin, { name: 's1#甲盟', server: 's1', alliance_name: '甲盟' })
  await ctx.stack.api('POST', 'user/selectDatabase', { session: ctx.admin, form: { database_id: String(made.id) } })
  // A first read opens the game database, which creates its tables.
  const first = await ctx.stack.api('GET', 'battle/battlefield-stats', { session: ctx.admin })
  assert.equal(first.status, 200, JSON.stringify(first))
  const rows = REPORTS.map(
    ([id, wid, name, atk, atkUnion, def, defUnion]) =>
      `(${id}, ${NOW - id * 60}, '${wid}', '${name}', '${atk}', '${atkUnion}', '${def}', '${defUnion}', ${id * 1000})`,
  )
  gameSql(ctx.stack, `
    INSERT INTO team_user (id, name, contribute_total, contribute_week, pos, power, wu, "group", join_time) VALUES
      (101, '甲一', 0, 0, 0, 0, 0, '一组', 0),
      (102, '甲二', 0, 0, 0, 0, 0, '一组', 0),
      (103, '乙一', 0, 0, 0, 0, 0, '二组', 0);
    INSERT INTO battle_report (battle_id, time, wid, wid_name, attack_name, attack_union_name, defend_name,
      defend_union_name, attack_hp) VALUES ${rows.join(',')};`)
}

async function open(opts = {}) {
  await (filled ??= fillDatabase())
  const p = await openPage(ctx.browser, opts)
  await p.page.clock.install()
  await enter(p.page, ctx.stack.base, ctx.admin, '/battlefield-stats')
  return p
}

const statsQueries = (record) => calls(record, 'battle/battlefield-stats', 'GET').map((r) => r.query)
const statsRow = (page, name) =>
  page.locator('[data-test=stats] .el-table__body-wrapper .el-table__row', { hasText: name })
const drawerRows = (page) => page.locator('.el-drawer .el-table__body-wrapper .el-table__row')
const confirm = (page) => page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
const storedPresets = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), PRESETS_KEY)

async function query(page, record, fields) {
  const before = statsQueries(record).length
  for (const [label, value] of Object.entries(fields)) await page.getByPlaceholder(label, { exact: true }).fill(value)
  await page.getByRole('button', { name: '查询' }).click()
  while (statsQueries(record).length === before) await settle(page)
  // Two loads close together can leave two masks fading out at once.
  const masks = page.locator('[data-test=stats] .el-loading-mask')
  for (const until = Date.now() + 20000; (await masks.count()) > 0; await settle(page)) {
    if (Date.now() > until) throw new Error('the statistics stayed loading')
  }
  return statsQueries(record).at(-1)
}

describe('battlefield statistics page', () => {
  test('opens with every battlefield and the groups, then narrows by bounds, centre and radius and group', async () => {
    const { context, page, record } = await open()
    await statsRow(page, '城D').waitFor()
    assert.deepEqual(statsQueries(record), [{}])
    assert.deepEqual(calls(record, 'getTeamGroup').map((r) => [r.method, r.query]), [['GET', {}]])
    // The three forms of 城A make one battlefield.
    assert.deepEqual(await cellTexts(page, 1), ['城A', '城B', '城C', '城D'])
    assert.deepEqual(await cellTexts(page, 2), ['100,200', '300,400', '150,150', '900,900'])
    assert.deepEqual(await cellTexts(page, 3), ['3', '1', '1', '1'])
    assert.deepEqual(await cellTexts(page, 5), ['3', '1', '1', '1'])
    await page.getByText('共 4 个战场，6 条战报').waitFor()
    await screenshot(page, 'battlefield-all')

    const bounds = await query(page, record, { 最小X: '50', 最大X: '350', 最小Y: '100', 最大Y: '450' })
    assert.deepEqual(bounds, { min_x: '50', max_x: '350', min_y: '100', max_y: '450' })
    assert.deepEqual(await cellTexts(page, 1), ['城A', '城B', '城C'])

    await page.locator('.el-radio-button', { hasText: '中心半径' }).click()
    assert.equal(await page.getByPlaceholder('半径').inputValue(), '20')
    const around = await query(page, record, { 中心X: '100', 中心Y: '200' })
    assert.deepEqual(around, { min_x: '80', max_x: '120', min_y: '180', max_y: '220' })
    assert.deepEqual(await cellTexts(page, 1), ['城A'])
    const wider = await query(page, record, { 中心X: '120', 中心Y: '180', 半径: '60' })
    assert.deepEqual(wider, { min_x: '60', max_x: '180', min_y: '120', max_y: '240' })
    assert.deepEqual(await cellTexts(page, 1), ['城A', '城C'])

    // Only the members of the group count: 城C had none of them.
    await page.locator('[data-test=group]').click()
    await page.locator('.el-select-dropdown__item', { hasText: '一组' }).click()
    await statsRow(page, '城C').waitFor({ state: 'detached' })
    assert.deepEqual(statsQueries(record).at(-1), { ...wider, group_name: '一组' })
    assert.deepEqual(await cellTexts(page, 3), ['2'])
    assert.deepEqual(await cellTexts(page, 4), ['0'])
    // The group's clear button, shown on the field pointed at, counts every member again.
    await page.locator('[data-test=group]').hover()
    await page.locator('[data-test=group] .el-select__clear').click()
    await statsRow(page, '城C').waitFor()
    assert.deepEqual(statsQueries(record).at(-1), wider)
    assert.equal(await page.locator('[data-test=group] .el-select__placeholder').innerText(), '全部分组')

    await query(page, record, { 中心X: '1500', 中心Y: '1500' })
    await page.getByText('范围内暂无战场').waitFor()
    await screenshot(page, 'battlefield-empty')
    await expectNoPolling(page, 'battle/battlefield-stats', 60000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('saves ranges in local storage; they survive a reload and apply as bounds', async () => {
    const { context, page, record } = await open()
    await statsRow(page, '城D').waitFor()
    await page.getByRole('button', { name: '保存范围' }).click()
    await page.getByText('请先填写坐标范围').waitFor()

    await query(page, record, { 最小X: '50', 最大X: '350', 最小Y: '100', 最大Y: '450' })
    await page.getByRole('button', { name: '保存范围' }).click()
    await page.locator('.el-message-box input').fill(' 南线 ')
    await confirm(page)
    await page.getByText('范围已保存').waitFor()
    await page.locator('.el-radio-button', { hasText: '中心半径' }).click()
    await query(page, record, { 中心X: '100', 中心Y: '200' })
    await page.getByRole('button', { name: '保存范围' }).click()
    await page.locator('.el-message-box input').fill('城A周边')
    await confirm(page)
    await page.locator('.el-message-box').waitFor({ state: 'hidden' })
    assert.deepEqual(await storedPresets(page), [
      { name: '南线', minX: 50, maxX: 350, minY: 100, maxY: 450 },
      { name: '城A周边', minX: 80, maxX: 120, minY: 180, maxY: 220 },
    ])

    await page.reload()
    await statsRow(page, '城D').waitFor()
    const before = statsQueries(record).length
    await page.locator('[data-test=presets]').click()
    await page.locator('.el-select-dropdown__item', { hasText: '南线' }).click()
    await statsRow(page, '城D').waitFor({ state: 'detached' })
    assert.equal(statsQueries(record).length, before + 1)
    assert.deepEqual(statsQueries(record).at(-1), { min_x: '50', max_x: '350', min_y: '100', max_y: '450' })
    assert.equal(await page.getByPlaceholder('最大Y').inputValue(), '450')
    assert.deepEqual(await cellTexts(page, 1), ['城A', '城B', '城C'])
    await screenshot(page, 'battlefield-preset')

    // Edited bounds are no longer the saved range; choosing it again applies it again.
    await query(page, record, { 最大Y: '250' })
    assert.equal(await page.locator('[data-test=presets] .el-select__placeholder').innerText(), '已保存的范围')
    await page.locator('[data-test=presets]').click()
    await page.locator('.el-select-dropdown__item', { hasText: '南线' }).click()
    await statsRow(page, '城B').waitFor()
    assert.deepEqual(statsQueries(record).at(-1), { min_x: '50', max_x: '350', min_y: '100', max_y: '450' })
    assert.equal(await page.getByPlaceholder('最大Y').inputValue(), '450')

    await page.getByRole('button', { name: '删除范围' }).click()
    assert.deepEqual(await storedPresets(page), [{ name: '城A周边', minX: 80, maxX: 120, minY: 180, maxY: 220 }])
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('downloads the workbook of the shown range with the chosen sheets', async () => {
    const { context, page, record } = await open()
    await statsRow(page, '城D').waitFor()
    const link = page.locator('[data-test=export]')
    const href = async () => {
      const u = new URL(await link.getAttribute('href'), ctx.stack.base)
      return [u.pathname, Object.fromEntries(u.searchParams)]
    }
    const path = '/v1/battle/battlefield-stats/export'
    assert.deepEqual(await href(), [path, { sheets: 'summary,detail,dispatch', session_id: ctx.admin }])
    const download = async () => {
      const wait = page.waitForEvent('download')
      await link.click()
      const file = await wait
      assert.match(file.suggestedFilename(), /^战场人数统计_.*\.xlsx$/)
      return readWorkbook(await file.path())
    }
    const all = await download()
    assert.deepEqual(all.names, ['战场汇总', '成员到场明细', '出征次数统计'])
    const summary = ['战场名称', '坐标', 'X', 'Y', '进攻方人数', '防守方人数', '战报数']
    assert.deepEqual(all.sheets[0][0], [...summary, '进攻方同盟', '防守方同盟', '进攻方人员', '防守方人员'])
    assert.deepEqual(all.sheets[1][0], ['分组', '玩家名称', '同盟', '战场名称', '坐标', 'X', 'Y', '到场次数', '进攻次数', '防守次数'])
    assert.deepEqual(all.sheets[2][0], ['同盟', '分组', '名字', '出征几次'])
    // The workbook counts alliance members only; an empty last cell is not written.
    assert.deepEqual(all.sheets[0][1], ['城A', '100,200', '100', '200', '3', '0', '3', '我盟', '', '乙一,甲一,甲二'])
    assert.deepEqual(all.sheets[0].slice(1).map((r) => r[0]), ['城A', '城B', '城C', '城D'])

    await page.getByText('成员到场明细', { exact: true }).click()
    await page.getByText('出征次数统计', { exact: true }).click()
    await query(page, record, { 最小X: '50', 最大X: '350', 最小Y: '100', 最大Y: '450' })
    await page.locator('[data-test=group]').click()
    await page.locator('.el-select-dropdown__item', { hasText: '一组' }).click()
    await statsRow(page, '城C').waitFor({ state: 'detached' })
    const range = { min_x: '50', max_x: '350', min_y: '100', max_y: '450', group_name: '一组' }
    assert.deepEqual(await href(), [path, { ...range, sheets: 'summary', session_id: ctx.admin }])
    const one = await download()
    assert.deepEqual(one.names, ['战场汇总'])
    assert.deepEqual(one.sheets[0].slice(1).map((r) => [r[0], r[6]]), [['城A', '2'], ['城B', '1']])

    await page.getByText('战场汇总', { exact: true }).click()
    // No sheet chosen: no link, since the service would answer every sheet.
    assert.equal(await link.getAttribute('href'), null)
    assert.match(await link.getAttribute('class'), /is-disabled/)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test("drills into one battlefield's reports and deletes the selected ones, then all of them", async () => {
    const { context, page, record } = await open({ width: 768, height: 900 })
    await statsRow(page, '城D').waitFor()
    await screenshot(page, 'battlefield-768')
    await statsRow(page, '城A').getByRole('button', { name: '战报' }).click()
    await page.locator('.el-drawer').getByText('城A（100,200）的战报').waitFor()
    await drawerRows(page).nth(2).waitFor()
    const opened = calls(record, 'battle/reports').map((r) => r.query)
    assert.deepEqual(opened, [{ page: '1', page_size: '20', wid: '100,200' }])
    assert.deepEqual(await drawerRows(page).locator('td:nth-child(3)').allInnerTexts(), ['甲一', '甲二', '乙一'])
    await screenshot(page, 'battlefield-reports')

    const list = await ctx.stack.api('GET', 'battle/reports', { session: ctx.admin, query: { wid: '100,200' } })
    const third = list.body.data.list.find((r) => r.battle_id === 3).id
    await drawerRows(page).filter({ hasText: '乙一' }).locator('.el-checkbox').click()
    await page.getByRole('button', { name: '删除所选' }).click()
    await page.getByText('删除选中的 1 条战报？').waitFor()
    await confirm(page)
    await page.getByText('成功删除 1 条战报').waitFor()
    const deletes = () => calls(record, 'battle/reports', 'DELETE')
    assert.deepEqual(deletes().map((r) => [r.query, r.body]), [[{ ids: String(third) }, '']])
    await drawerRows(page).filter({ hasText: '乙一' }).waitFor({ state: 'detached' })
    await statsRow(page, '城A').locator('td:nth-child(5)', { hasText: '2' }).waitFor()

    await page.getByRole('button', { name: '删除该战场全部战报' }).click()
    await confirm(page)
    await page.getByText('成功删除 2 条战报').waitFor()
    assert.deepEqual(deletes().at(-1).query, { wid: '100,200' })
    await page.locator('.el-drawer').getByText('暂无战报').waitFor()
    await statsRow(page, '城A').waitFor({ state: 'detached' })
    await screenshot(page, 'battlefield-reports-deleted')
    const left = await ctx.stack.api('GET', 'battle/reports', { session: ctx.admin, query: { page_size: '100' } })
    assert.deepEqual(left.body.data.list.map((r) => r.battle_id).sort(), [4, 5, 6])
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('with a group filter the drawer and its confirmation say the list and the deletion take every report of the place', async () => {
    await (filled ??= fillDatabase())
    // 城F: one report with a member of 一组, two without.
    gameSql(ctx.stack, `INSERT INTO battle_report (battle_id, time, wid, wid_name, attack_name, defend_name) VALUES
      (21, ${NOW}, '610,620', '城F', '甲一', '敌一'), (22, ${NOW}, '610,620', '城F', '乙一', '敌一'),
      (23, ${NOW}, '6100620', '城F', '敌二', '敌三');`)
    const { context, page, record } = await open()
    await statsRow(page, '城F').waitFor()
    const scope = page.locator('[data-test=reports-scope]')

    // Without a group the drawer lists the place's reports and says so.
    await statsRow(page, '城F').getByRole('button', { name: '战报' }).click()
    await drawerRows(page).nth(2).waitFor()
    assert.equal(await scope.innerText(), '列出城F（610,620）的全部战报，不分同盟与分组。')
    await page.locator('.el-drawer__close-btn').click()
    await page.locator('[data-test=reports]').waitFor({ state: 'hidden' })

    await page.locator('[data-test=group]').click()
    await page.locator('.el-select-dropdown__item', { hasText: '一组' }).click()
    await statsRow(page, '城C').waitFor({ state: 'detached' })
    assert.equal(await statsRow(page, '城F').locator('td:nth-child(5)').innerText(), '1')
    await statsRow(page, '城F').getByRole('button', { name: '战报' }).click()
    await drawerRows(page).nth(2).waitFor()
    assert.equal(
      await scope.innerText(),
      '列出城F（610,620）的全部战报，不分同盟与分组。分组筛选「一组」不作用于此列表：统计表中的 1 条只计有该组成员参与的战报。',
    )
    assert.deepEqual(calls(record, 'battle/reports', 'GET').at(-1).query, { page: '1', page_size: '20', wid: '610,620' })
    await screenshot(page, 'battlefield-reports-group')

    // A report captured after the drawer opened is counted in the question too.
    gameSql(ctx.stack, `INSERT INTO battle_report (battle_id, time, wid, wid_name, attack_name, defend_name) VALUES
      (24, ${NOW}, '610,620', '城F', '敌四', '敌五');`)
    await page.getByRole('button', { name: '删除该战场全部战报' }).click()
    const question = '删除城F（610,620）的全部 4 条战报（所有同盟与分组，不只统计表中有「一组」成员参与的 1 条）？此操作不可撤销。'
    await page.locator('.el-message-box').getByText(question).waitFor()
    await confirm(page)
    await page.getByText('成功删除 4 条战报').waitFor()
    assert.deepEqual(calls(record, 'battle/reports', 'DELETE').at(-1).query, { wid: '610,620' })
    await statsRow(page, '城F').waitFor({ state: 'detached' })
    const left = await ctx.stack.api('GET', 'battle/reports', { session: ctx.admin, query: { page_size: '100' } })
    assert.deepEqual(left.body.data.list.filter((r) => r.battle_id >= 21 && r.battle_id <= 24), [])
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('rewrites positions without a comma to the comma form', async () => {
    await (filled ??= fillDatabase())
    // The run-together and padded texts of a place also stored in the comma form, and one placed by its digits.
    gameSql(ctx.stack, `INSERT INTO battle_report (battle_id, time, wid, wid_name, attack_name, defend_name) VALUES
      (7, ${NOW}, '300400', '城B', '甲一', '敌三'), (8, ${NOW}, '123456', '城E', '甲二', '敌三'),
      (9, ${NOW}, '3000400', '城B', '乙一', '敌三');`)
    const { context, page, record } = await open()
    await statsRow(page, '城E').waitFor()
    const opened = statsQueries(record).length
    await page.locator('[data-test=migrate]').click()
    await confirm(page)
    await page.getByText('已修复 3 个坐标').waitFor()
    assert.deepEqual(calls(record, 'battle/migrate-wid').map((r) => r.method), ['POST'])
    assert.equal(statsQueries(record).length, opened + 1)
    const list = await ctx.stack.api('GET', 'battle/reports', { session: ctx.admin, query: { page_size: '100' } })
    const wids = Object.fromEntries(list.body.data.list.map((r) => [r.battle_id, r.wid]))
    assert.deepEqual(wids, { 4: '300,400', 5: '150,150', 6: '900,900', 7: '300,400', 8: '123,456', 9: '300,400' })
    assert.deepEqual(await cellTexts(page, 2), ['300,400', '150,150', '900,900', '123,456'])
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('without the administrator role the page offers neither the repair nor deletion', async () => {
    await (filled ??= fillDatabase())
    ctx.stack.sql("UPDATE users SET role = 'user'")
    try {
      const session = await ctx.stack.signIn()
      const { context, page, record } = await openPage(ctx.browser)
      await enter(page, ctx.stack.base, session, '/battlefield-stats')
      await statsRow(page, '城D').waitFor()
      assert.equal(await page.locator('[data-test=migrate]').count(), 0)
      await statsRow(page, '城B').getByRole('button', { name: '战报' }).click()
      await drawerRows(page).nth(1).waitFor()
      assert.equal(await page.locator('.el-drawer .el-checkbox').count(), 0)
      assert.equal(await page.locator('.el-drawer').getByRole('button', { name: /删除/ }).count(), 0)
      assert.deepEqual(record.problems, [])
      await context.close()
    } finally {
      ctx.stack.sql("UPDATE users SET role = 'admin'")
    }
  })
})
