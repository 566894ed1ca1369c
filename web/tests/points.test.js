// The points page over a game database filled by direct inserts: ranking, rules, adjustment, ledger and roles.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { asked, bindGameDatabase, calls, enter, expectNoPolling, gameSql, holdBack, openPage, screenshot, scriptWith, settle, useStack } from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })
const NOW = Math.floor(Date.now() / 1000)
const form = (body) => Object.fromEntries(new URLSearchParams(body))
const rankRows = (page) => page.locator('.el-card .el-table__body-wrapper .el-table__row')
const rankColumn = (page, col) => rankRows(page).locator(`td:nth-child(${col})`).allInnerTexts()
const ledgerRows = (page) => page.locator('.el-dialog .el-table__body-wrapper .el-table__row')
// The ranking's columns: name 2, level 4 (the default level table is on), total 5.
const NAME = 2
const LEVEL = 4
const TOTAL = 5
// The member picker's virtualised select, loaded at its first use.
const SELECT = 'ElSelectV2Injection'
const SELECT_CHUNK = /\/assets\/select-v2-[\w-]+\.js$/

// Members 101 and 102 went to one siege (3 and 1 attacks); 101 holds a +5 ledger row, 103 fifty-five of 0.1.
let filled
async function fillDatabase() {
  await bindGameDatabase(ctx.stack, ctx.admin, { name: 's1#甲盟', server: 's1', alliance_name: '甲盟' }, 'points/rank')
  const users = JSON.stringify({
    101: { id: 101, name: '甲一', group: '一组', atk_num: 3 },
    102: { id: 102, name: '甲二', group: '一组', atk_num: 1 },
  })
  const small = Array.from(
    { length: 55 },
    (_, i) => `(103, '乙一', '二组', 1, '活动奖励${i}', 'batch', '奖励', 'alice', 0, 0, '', ${NOW - 7200 + i})`,
  )
  gameSql(ctx.stack, `
    INSERT INTO team_user (id, name, contribute_total, contribute_week, pos, power, wu, "group", join_time) VALUES
      (101, '甲一', 0, 0, 0, 90000, 25000, '一组', 0),
      (102, '甲二', 0, 0, 0, 80000, 9999, '一组', 0),
      (103, '乙一', 0, 0, 0, 70000, 100000, '二组', 0);
    INSERT INTO task (status, name, time, end_time, pos, target_user_num, complete_user_num, leave_user_num, user_list,
      created_at)
      VALUES (1, '攻城一', ${NOW - 86400}, ${NOW - 82800}, 0, 2, 2, 0, '${users}', ${NOW - 86400});
    INSERT INTO points_ledger (player_id, player_name, group_name, delta_tenths, reason, source, category, operator,
      related_id, reversed, season_key, created_at)
      VALUES (101, '甲一', '一组', 50, '攻城先锋', 'manual', '奖励', 'alice', 0, 0, '', ${NOW - 3600}), ${small.join(',')};
  `)
}

async function open(session, route = '/points', opts = {}) {
  const p = await openPage(ctx.browser, opts)
  await p.page.clock.install()
  await enter(p.page, ctx.stack.base, session, route)
  return p
}

// Restores the default conversion, so each test starts from the same ranking.
async function defaultRules() {
  const defaults = { wu_unit: '10000', siege_points: '0.5' }
  const r = await ctx.stack.api('POST', 'points/rules', { session: ctx.admin, form: defaults })
  assert.equal(r.status, 200, JSON.stringify(r))
  return r.body.data
}

async function setNumber(page, label, value) {
  const input = page.getByLabel(label, { exact: true })
  await input.fill(value)
  await input.press('Tab')
}

describe('points page', () => {
  test('without a bound database it points to the dashboard', async () => {
    const { context, page, record } = await open(ctx.admin)
    record.allowErrors = true
    await page.getByText('请先在仪表盘选择数据库').waitFor()
    await settle(page)
    // One line for the ranking and the member list both refused.
    assert.equal(await page.getByText('请先在仪表盘选择数据库').count(), 1)
    assert.equal(calls(record, 'points/rank').length + calls(record, 'getTeamUser').length, 2)
    await screenshot(page, 'points-no-database')
    assert.deepEqual(record.problems.filter((p) => !/status of 400|reply 400/.test(p)), [])
    await context.close()
  })

  test('ranks the members by total with the rule formula, searches by name and does not poll', async () => {
    await (filled ??= fillDatabase())
    const rules = await defaultRules()
    const { context, page, record } = await open(ctx.admin)
    await page.getByText('甲二').first().waitFor()
    await settle(page)
    // Everything but the sign-in and the dashboard that the harness passes through.
    const shell = (path) => path.startsWith('auth/') || path === 'user/info' || path === 'dashboard/overview'
    const api = record.requests.filter((r) => !shell(r.path))
    assert.deepEqual(
      api.map((r) => [r.method, r.path, r.query]),
      [
        ['GET', 'points/rank', { limit: '500' }],
        ['GET', 'getTeamUser', {}],
      ],
    )
    assert.deepEqual(await rankColumn(page, NAME), ['乙一', '甲一', '甲二'])
    // 10 wu points plus 55 tenths; 2 wu points, 3 attacks at 0.5 and +5; one attack.
    assert.deepEqual(await rankColumn(page, TOTAL), ['15.5', '8.5', '0.5'])
    const served = await ctx.stack.api('GET', 'points/rank', { session: ctx.admin, query: { limit: '500' } })
    assert.deepEqual(await rankColumn(page, LEVEL), served.body.data.items.map((r) => r.level_name))
    assert.equal(await page.locator('[data-test=formula]').innerText(), rules.formula)
    assert.match(rules.formula, /floor\(武勋\/10000\).*攻城\*0\.5/)
    await page.getByText(rules.siege).waitFor()
    assert.equal(await page.getByLabel('每积分武勋', { exact: true }).inputValue(), '10000')
    assert.equal(await page.getByLabel('每次攻城积分', { exact: true }).inputValue(), '0.5')
    await screenshot(page, 'points')

    await page.getByPlaceholder('搜索名字').fill('甲')
    await page.getByPlaceholder('搜索名字').press('Enter')
    await rankRows(page).filter({ hasText: '乙一' }).waitFor({ state: 'detached' })
    assert.deepEqual(calls(record, 'points/rank').at(-1).query, { limit: '500', name: '甲' })
    assert.deepEqual(await rankColumn(page, NAME), ['甲一', '甲二'])
    await expectNoPolling(page, 'points/rank', 60000)
    assert.equal(calls(record, 'getTeamUser').length, 1)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('saves the conversion settings and ranks by them, refusing a blank wu unit', async () => {
    await (filled ??= fillDatabase())
    await defaultRules()
    const { context, page, record } = await open(ctx.admin)
    await page.getByText('甲二').first().waitFor()

    await page.getByLabel('每积分武勋', { exact: true }).fill('')
    await page.getByLabel('每积分武勋', { exact: true }).press('Tab')
    await page.getByRole('button', { name: '保存规则' }).click()
    await page.getByText('每积分武勋需为正整数').waitFor()
    assert.equal(calls(record, 'points/rules', 'POST').length, 0)

    await setNumber(page, '每积分武勋', '5000')
    await setNumber(page, '每次攻城积分', '1')
    await page.getByRole('button', { name: '保存规则' }).click()
    await page.getByText('积分规则已保存').waitFor()
    assert.deepEqual(form(calls(record, 'points/rules', 'POST')[0].body), { wu_unit: '5000', siege_points: '1' })
    // 20 wu points plus 5.5; 5 wu points, 3 attacks at 1 and +5; 1 wu point and one attack.
    await page.locator('[data-test=formula]', { hasText: 'floor(武勋/5000)' }).waitFor()
    await rankRows(page).first().filter({ hasText: '25.5' }).waitFor()
    assert.deepEqual(await rankColumn(page, TOTAL), ['25.5', '13', '2'])
    assert.equal(calls(record, 'points/rank').length, 2)
    const stored = await ctx.stack.api('GET', 'points/rules', { session: ctx.admin })
    assert.equal(stored.body.data.wu_unit, 5000)
    assert.equal(stored.body.data.siege_points, 1)
    assert.deepEqual(record.problems, [])
    await context.close()
    await defaultRules()
  })

  test('adjusts a picked member by a non-zero step with the default reason, refusing zero', async () => {
    await (filled ??= fillDatabase())
    await defaultRules()
    const { context, page, record } = await open(ctx.admin)
    await page.getByText('甲二').first().waitFor()
    assert.equal(await page.getByLabel('原因', { exact: true }).inputValue(), '特殊任务')

    await page.getByRole('button', { name: '提交调整' }).click()
    await page.getByText('请选择成员').waitFor()
    await page.locator('[data-test=adjust] .el-select').click()
    await page.keyboard.type('甲二')
    await page.locator('.el-select-dropdown__item', { hasText: '甲二（一组）' }).click()
    await setNumber(page, '积分变动', '0')
    await page.getByRole('button', { name: '提交调整' }).click()
    await page.getByText('积分变动不能为 0').waitFor()
    await settle(page)
    assert.equal(calls(record, 'points/adjust').length, 0)

    await setNumber(page, '积分变动', '-1.5')
    await page.getByRole('button', { name: '提交调整' }).click()
    await page.getByText('积分调整成功').waitFor()
    const adjusts = () => calls(record, 'points/adjust', 'POST').map((r) => form(r.body))
    assert.deepEqual(adjusts(), [{ player_id: '102', delta: '-1.5', reason: '特殊任务' }])
    await rankRows(page).last().filter({ hasText: '-1' }).waitFor()
    assert.deepEqual(await rankColumn(page, TOTAL), ['15.5', '8.5', '-1'])

    // The up button moves by 0.5.
    await page.locator('[data-test=adjust] .el-input-number__increase').click()
    assert.equal(await page.getByLabel('积分变动', { exact: true }).inputValue(), '-1.0')
    await page.getByLabel('原因', { exact: true }).fill('违反盟规')
    const answered = page.waitForResponse((r) => r.url().endsWith('/v1/points/adjust'))
    await page.getByRole('button', { name: '提交调整' }).click()
    assert.equal((await answered).status(), 200)
    assert.deepEqual(adjusts()[1], { player_id: '102', delta: '-1', reason: '违反盟规' })
    await screenshot(page, 'points-adjust')

    const ledger = await ctx.stack.api('GET', 'points/ledger', { session: ctx.admin, query: { player_id: '102' } })
    assert.deepEqual(
      ledger.body.data.list.map((r) => [r.delta, r.reason, r.source, r.category]),
      [
        [-1, '违反盟规', 'manual', '惩罚'],
        [-1.5, '特殊任务', 'manual', '惩罚'],
      ],
    )
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  // Held back until the field has been used, so that the use lands on the stand-in. A press on its arrow puts the
  // caret in its input too.
  const PICKING = [
    { name: 'typed into', press: '.el-select__caret', typed: '甲二', shown: ['甲二（一组）'] },
    { name: 'pressed', press: '.el-select__input', typed: '', shown: ['甲一（一组）', '甲二（一组）', '乙一（二组）'] },
  ]
  for (const c of PICKING) {
    test(`loads the member picker when it is first ${c.name}, then filters and picks as before`, async () => {
      await (filled ??= fillDatabase())
      const { context, page, record } = await open(ctx.admin)
      await page.getByText('甲二').first().waitFor()
      await asked(page, record, 'getTeamUser')
      assert.equal(await scriptWith(page, record, SELECT), null)
      const held = await holdBack(page, SELECT_CHUNK)
      await page.locator(`[data-test=adjust] ${c.press}`).click()
      if (c.typed) await page.keyboard.type(c.typed)
      assert.equal(held.asked(), 1)
      assert.equal(await page.getByLabel('成员', { exact: true }).inputValue(), c.typed)
      held.release()
      const options = page.locator('.el-select-dropdown__item')
      await options.first().waitFor()
      assert.ok(await scriptWith(page, record, SELECT))
      assert.deepEqual(await options.allInnerTexts(), c.shown)
      await options.filter({ hasText: '甲二（一组）' }).click()
      await page.locator('[data-test=adjust] .el-select__placeholder', { hasText: '甲二（一组）' }).waitFor()
      await page.getByRole('button', { name: '提交调整' }).click()
      await page.getByText('积分调整成功').waitFor()
      assert.equal(form(calls(record, 'points/adjust', 'POST').at(-1).body).player_id, '102')
      assert.deepEqual(record.problems, [])
      await context.close()
      await defaultRules()
    })
  }

  test("shows a member's ledger, newest first, at most 50 rows", async () => {
    await (filled ??= fillDatabase())
    const { context, page, record } = await open(ctx.admin)
    await page.getByText('甲一').first().waitFor()
    await rankRows(page).filter({ hasText: '甲一' }).getByRole('button', { name: '流水' }).click()
    await page.getByText('甲一 的积分流水').waitFor()
    await ledgerRows(page).first().waitFor()
    assert.deepEqual(calls(record, 'points/ledger')[0].query, { player_id: '101', page: '1', page_size: '50' })
    assert.deepEqual(await ledgerRows(page).first().locator('td').allInnerTexts(), [
      new Date((NOW - 3600) * 1000).toLocaleString('sv-SE', { timeZone: 'Asia/Shanghai' }),
      '+5',
      '攻城先锋',
      '奖励',
      '手动',
      'alice',
      '',
    ])
    await page.keyboard.press('Escape')
    await page.locator('.el-dialog').waitFor({ state: 'hidden' })

    await rankRows(page).filter({ hasText: '乙一' }).getByRole('button', { name: '流水' }).click()
    await page.getByText('共 55 条，显示最近 50 条').waitFor()
    assert.deepEqual(calls(record, 'points/ledger').at(-1).query, { player_id: '103', page: '1', page_size: '50' })
    assert.equal(await ledgerRows(page).count(), 50)
    assert.equal((await ledgerRows(page).first().locator('td').nth(2).innerText()), '活动奖励54')
    await screenshot(page, 'points-ledger')
    await expectNoPolling(page, 'points/ledger', 30000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('a plain user sees the ranking and formula but neither the settings nor the adjustment', async () => {
    await (filled ??= fillDatabase())
    ctx.stack.sql("UPDATE users SET role = 'user' WHERE username = 'alice'")
    try {
      const session = await ctx.stack.signIn()
      const { context, page, record } = await open(session, '/points', { width: 768, height: 1000 })
      await page.getByText('甲二').first().waitFor()
      await page.locator('[data-test=formula]', { hasText: '总积分 =' }).waitFor()
      await settle(page)
      assert.equal(await page.locator('[data-test=rules-form]').count(), 0)
      assert.equal(await page.locator('[data-test=adjust]').count(), 0)
      assert.equal(await page.getByRole('button', { name: '保存规则' }).count(), 0)
      assert.equal(calls(record, 'getTeamUser').length, 0)
      assert.equal(await scriptWith(page, record, SELECT), null)
      assert.deepEqual(calls(record, 'points/rank').map((r) => r.query), [{ limit: '500' }])
      await screenshot(page, 'points-user-768')
      await rankRows(page).filter({ hasText: '甲一' }).getByRole('button', { name: '流水' }).click()
      await ledgerRows(page).first().waitFor()
      assert.deepEqual(record.problems, [])
      await context.close()
    } finally {
      ctx.stack.sql("UPDATE users SET role = 'admin' WHERE username = 'alice'")
    }
  })
})
