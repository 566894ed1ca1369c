// The member roster and line-up query pages over a game database filled by direct inserts.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { bindGameDatabase, bodyRows, calls, cellTexts, enter, expectNoPolling, gameSql, openPage, readWorkbook, screenshot, settle, useStack } from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })
// 2026-03-01 10:00 and 2026-03-02 10:00, Shanghai time.
const DAY1 = Date.parse('2026-03-01T10:00:00+08:00') / 1000
const DAY2 = Date.parse('2026-03-02T10:00:00+08:00') / 1000
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')

let filled
async function fillDatabase() {
  await bindGameDatabase(ctx.stack, ctx.admin, { name: 's1#甲盟', server: 's1', alliance_name: '甲盟' })
  gameSql(ctx.stack, `
    INSERT INTO team_user (id, name, contribute_total, contribute_week, pos, power, wu, "group", join_time) VALUES
      (101, '甲一', 1200, 300, 1230045, 90000, 5000, '一组', ${DAY1}),
      (102, '甲二', 800, 0, 0, 80000, 3000, '一组', 0),
      (103, '乙一', 500, 50, 2000300, 70000, 8000, '二组', ${DAY2}),
      (104, '散人', 0, 0, 0, 1000, 0, '', 0);
    INSERT INTO battle_report (battle_id, time, wid, wid_name, attack_name, attack_union_name, attack_idu,
        defend_name, defend_union_name, defend_idu,
        attack_hero1_id, attack_hero2_id, attack_hero3_id, attack_hero1_level, attack_hero2_level, attack_hero3_level,
        attack_hero1_star, attack_hero2_star, attack_hero3_star, attack_total_star,
        defend_hero1_id, defend_hero2_id, defend_hero3_id, defend_hero1_level, defend_hero2_level, defend_hero3_level,
        defend_hero1_star, defend_hero2_star, defend_hero3_star, defend_total_star,
        attack_hp, defend_hp, npc, all_skill_info, attacker_gear_info, defender_gear_info) VALUES
      (1, ${DAY2}, '123,45', '铁矿', '队长甲', '甲盟', 'T-01', '队长乙', '乙盟', 'T-02',
        101, 102, 103, 50, 49, 48, 5, 4, 3, 12, 201, 202, 203, 40, 40, 40, 1, 1, 1, 3,
        30000, 20000, 0, '301,302,303|311,312,313|321,322,323', '9001,9002', '无'),
      (2, ${DAY1}, '123,45', '铁矿', '队长乙', '乙盟', 'T-02', '守军', '', 'N-1',
        201, 202, 203, 40, 40, 40, 1, 1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        18000, 0, 0, '', '', ''),
      (3, ${DAY1 + 60}, '9,9', '城', '机器', '', 'X', '队长甲', '甲盟', 'T-01',
        1, 2, 3, 1, 1, 1, 0, 0, 0, 0, 101, 102, 103, 50, 49, 48, 5, 4, 3, 12, 0, 0, 0, '', '', ''),
      (4, ${DAY2 + 60}, '9,9', '城', '队长丙', '', 'X', '守军', '', 'N-1',
        1, 2, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, '', '', '');
  `)
}

async function open(route, opts = {}) {
  await (filled ??= fillDatabase())
  const p = await openPage(ctx.browser, opts.size)
  if (opts.clock) await p.page.clock.install()
  await enter(p.page, ctx.stack.base, ctx.admin, route)
  return p
}

async function download(page, button) {
  const waiting = page.waitForEvent('download')
  await button.click()
  const file = await waiting
  return { name: file.suggestedFilename(), book: readWorkbook(await file.path()) }
}

describe('member roster page', () => {
  test('without a bound database it points to the dashboard', async () => {
    // Runs first: no game database exists yet, so the dashboard binds none.
    assert.equal(filled, undefined)
    const { context, page, record } = await openPage(ctx.browser)
    record.allowErrors = true
    await enter(page, ctx.stack.base, ctx.admin, '/teamuser')
    await page.getByText('请先在仪表盘选择数据库').waitFor()
    assert.equal(await page.getByText('暂无成员').count(), 1)
    await screenshot(page, 'team-user-no-db')
    await context.close()
  })

  test('lists the members by group, searches by name, filters by group and exports what it shows', async () => {
    const { context, page, record } = await open('/teamuser', { clock: true })
    await page.getByText('乙一').waitFor()
    assert.deepEqual(calls(record, 'getTeamUser').map((r) => `${r.method} ${JSON.stringify(r.query)}`), ['GET {}'])
    assert.equal(calls(record, 'getTeamGroup', 'GET').length, 1)
    assert.deepEqual(await cellTexts(page, 1), ['散人', '甲一', '甲二', '乙一'])
    assert.deepEqual(await cellTexts(page, 2), ['未分组', '一组', '一组', '二组'])
    const first = await page.locator('.el-table__body-wrapper .el-table__row').nth(1).locator('td').allInnerTexts()
    assert.deepEqual(first, ['甲一', '一组', '90,000', '5,000', '1,200', '300', '123,45', '2026-03-01 10:00:00'])
    await page.getByText('共 4 人').waitFor()
    await screenshot(page, 'team-user')

    // The name search works on the loaded list.
    await page.getByPlaceholder('搜索名字').fill('甲')
    await page.getByText('共 2 人').waitFor()
    assert.deepEqual(await cellTexts(page, 1), ['甲一', '甲二'])
    await page.getByPlaceholder('搜索名字').fill('无此人')
    await page.getByText('没有匹配的成员').waitFor()
    await page.getByPlaceholder('搜索名字').fill('')
    await settle(page)
    assert.equal(calls(record, 'getTeamUser').length, 1)

    // The group list offers the named groups (the open menu's: the pager's closed size menu is in the page too); a
    // group is asked of the service.
    await page.locator('.filters .el-select').click()
    const shown = page.locator('.el-select-dropdown__item:visible')
    await shown.first().waitFor()
    const options = await shown.allInnerTexts()
    assert.deepEqual(options, ['全部分组', '一组', '二组'])
    await page.locator('.el-select-dropdown__item', { hasText: '二组' }).click()
    await page.getByText('共 1 人').waitFor()
    assert.deepEqual(calls(record, 'getTeamUser', 'GET').at(-1).query, { group: '二组' })
    assert.deepEqual(await cellTexts(page, 1), ['乙一'])

    await page.locator('.filters .el-select').click()
    await page.locator('.el-select-dropdown__item', { hasText: '全部分组' }).click()
    await page.getByText('共 4 人').waitFor()
    assert.deepEqual(calls(record, 'getTeamUser', 'GET').at(-1).query, {})
    await page.getByPlaceholder('搜索名字').fill('一')
    await page.getByText('共 2 人').waitFor()
    // The page's clock is installed, so "now" is the page's own.
    const stamp = () => page.evaluate(() => new Date().toLocaleString('sv-SE').replace(/\D/g, ''))
    const from = await stamp()
    const { name, book } = await download(page, page.locator('[data-test=export]'))
    const m = /^(\d{14})同盟成员表\.xlsx$/.exec(name)
    assert.ok(m && m[1] >= from && m[1] <= (await stamp()), `${name} is named by the local time from ${from}`)
    assert.deepEqual(book.names, ['Sheet1'])
    assert.deepEqual(book.sheets[0], [
      ['名字', '分组', '势力', '本周武勋', '总贡献', '周贡献', '位置', '进盟时间'],
      ['甲一', '一组', '90000', '5000', '1200', '300', '123,45', '2026-03-01 10:00:00'],
      ['乙一', '二组', '70000', '8000', '500', '50', '200,300', '2026-03-02 10:00:00'],
    ])
    await expectNoPolling(page, 'getTeamUser', 60000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('line-up query page', () => {
  const teamQueries = (record) => calls(record, 'velk/player/team/get', 'GET').map((r) => r.query)
  const groupHeads = (page) => page.locator('[data-test=player] .player-head strong').allInnerTexts()

  test('asks for a filter, groups the line-ups by player and exports them', async () => {
    const { context, page, record } = await open('/team-query', { clock: true })
    await page.getByText('输入玩家、同盟或队伍 ID 后查询').waitFor()
    await page.getByRole('button', { name: '查询' }).click()
    await page.getByText('请至少填写玩家、同盟或队伍 ID 之一').waitFor()
    await settle(page)
    assert.deepEqual(teamQueries(record), [])
    assert.ok(await page.locator('[data-test=export]').isDisabled())

    await page.getByPlaceholder('玩家').fill(' 队长 ')
    await page.getByRole('button', { name: '查询' }).click()
    await page.getByText('2 名玩家，4 支队伍').waitFor()
    assert.deepEqual(teamQueries(record), [{ name: '队长', limit: '100' }])
    // Newest first, grouped by player; 丙 fought an npc battle only, which is left out.
    assert.deepEqual(await groupHeads(page), ['队长甲', '队长乙'])
    const jia = page.locator('[data-test=player]').first()
    assert.deepEqual(await jia.locator('.el-table__body-wrapper .el-table__row td:nth-child(1)').allInnerTexts(), ['进攻', '防守'])
    const slot = jia.locator('[data-test=slot-2]').first()
    assert.equal(await slot.locator('.game-name').innerText(), '102')
    assert.equal(await slot.locator('.slot-line').innerText(), 'Lv49 ★4')
    assert.deepEqual(await slot.locator('.skill').allInnerTexts(), ['311', '312', '313'])
    assert.equal(await page.locator('img.game-pic').count(), 0)
    await page.getByText('9001,9002').waitFor()
    await screenshot(page, 'team-query')

    const { name, book } = await download(page, page.locator('[data-test=export]'))
    const today = new Date().toLocaleDateString('sv-SE', { timeZone: 'Asia/Shanghai' }).replaceAll('-', '')
    assert.equal(name, `队伍查询_${today}.xlsx`)
    assert.deepEqual(book.names, ['队伍查询'])
    const [header, ...rows] = book.sheets[0]
    const slots = [1, 2, 3].flatMap((k) => ['武将', '等级', '星级', '技能1', '技能2', '技能3'].map((c) => `位置${k}${c}`))
    assert.deepEqual(header, ['玩家', 'ID', '攻防', '时间', '红度', '兵力', ...slots])
    assert.equal(rows.length, 4)
    assert.deepEqual(rows[0], ['队长甲', 'T-01', '进攻', '2026-03-02 10:00:00', '12', '30000',
      '101', '50', '5', '301', '302', '303', '102', '49', '4', '311', '312', '313', '103', '48', '3', '321', '322', '323'])
    assert.deepEqual(rows.map((r) => `${r[0]} ${r[2]}`), ['队长甲 进攻', '队长甲 防守', '队长乙 防守', '队长乙 进攻'])
    assert.deepEqual(rows[2].slice(6, 12), ['201', '40', '1', '', '', ''])

    // By alliance and by team id, each alone.
    await page.getByPlaceholder('玩家').fill('')
    await page.getByPlaceholder('同盟').fill('乙盟')
    await page.getByPlaceholder('同盟').press('Enter')
    await page.getByText('1 名玩家，2 支队伍').waitFor()
    assert.deepEqual(teamQueries(record).at(-1), { uname: '乙盟', limit: '100' })
    await page.getByPlaceholder('同盟').fill('')
    await page.getByPlaceholder('队伍 ID').fill('T-01')
    await page.getByRole('button', { name: '查询' }).click()
    await page.getByText('1 名玩家，2 支队伍').waitFor()
    assert.deepEqual(teamQueries(record).at(-1), { idu: 'T-01', limit: '100' })
    assert.deepEqual(await groupHeads(page), ['队长甲'])
    await page.getByPlaceholder('队伍 ID').fill('无此队')
    await page.getByRole('button', { name: '查询' }).click()
    await page.getByText('未找到队伍数据').waitFor()
    await expectNoPolling(page, 'velk/player/team/get', 60000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('shows pictures from the configured image address and the name where one does not load', async () => {
    const { context, page, record } = await open('/team-query', { size: { width: 768, height: 900 } })
    const asked = []
    await context.route('http://img.test/**', (r) => {
      const path = new URL(r.request().url()).pathname
      asked.push(path)
      if (path === '/game/hero/101.png' || path === '/game/gear/9001.png') return r.fulfill({ status: 200, contentType: 'image/png', body: PNG })
      return r.fulfill({ status: 404, body: '' })
    })
    await page.locator('[data-test=image-settings]').click()
    await page.locator('input[data-test=image-base]').fill('javascript:alert(1)')
    await page.getByRole('button', { name: '保存' }).click()
    await page.getByText('图片地址须以 http://、https:// 或 / 开头').waitFor()
    await page.locator('input[data-test=image-base]').fill(' http://img.test/game/ ')
    await page.getByRole('button', { name: '保存' }).click()
    await page.locator('.el-dialog').waitFor({ state: 'hidden' })
    assert.equal(await page.evaluate(() => localStorage.getItem('team_query_image_base')), 'http://img.test/game/')

    record.allowErrors = true
    await page.getByPlaceholder('队伍 ID').fill('T-01')
    await page.getByRole('button', { name: '查询' }).click()
    await page.getByText('1 名玩家，2 支队伍').waitFor()
    const attack = page.locator('[data-test=player] .el-table__body-wrapper .el-table__row').first()
    await attack.locator('[data-test=slot-1] img.game-pic').waitFor()
    // 102 and 103 have no picture: their ids stand in, and no broken image stays.
    await attack.locator('[data-test=slot-2] .game-name', { hasText: '102' }).waitFor()
    await attack.locator('[data-test=slot-3] .game-name', { hasText: '103' }).waitFor()
    await attack.locator('.gears .game-name', { hasText: '9002' }).waitFor()
    assert.equal(await attack.locator('.gears img').count(), 1)
    assert.ok(await attack.locator('[data-test=slot-1] img').evaluate((img) => img.complete && img.naturalWidth > 0))
    assert.ok(asked.includes('/game/hero/101.png') && asked.includes('/game/hero/102.png') && asked.includes('/game/gear/9001.png'), asked.join())
    // Only the missing pictures failed.
    assert.deepEqual(record.problems.filter((p) => !/404|img\.test/.test(p)), [])
    await screenshot(page, 'team-query-768')

    // The address outlives the page; clearing it brings back the names.
    await page.reload()
    await page.getByPlaceholder('队伍 ID').fill('T-01')
    await page.getByRole('button', { name: '查询' }).click()
    await page.locator('[data-test=slot-1] img.game-pic').first().waitFor()
    await page.locator('[data-test=image-settings]').click()
    assert.equal(await page.locator('input[data-test=image-base]').inputValue(), 'http://img.test/game/')
    await page.locator('input[data-test=image-base]').fill('')
    await page.getByRole('button', { name: '保存' }).click()
    await page.locator('.el-dialog').waitFor({ state: 'hidden' })
    assert.equal(await page.locator('img.game-pic').count(), 0)
    assert.equal(await page.evaluate(() => localStorage.getItem('team_query_image_base')), null)
    assert.equal(await bodyRows(page).count(), 2)
    await context.close()
  })
})
