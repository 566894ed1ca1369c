// The lists an alliance of 2,000 members fills at once: a task's detail over all eight groups and the players'
// land statistics draw a page of rows at a time and page through every member; a recount updates the figures shown.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { bindGameDatabase, enter, gameSql, openPage, screenshot, settle, useStack } from './harness.js'
import { fillAlliance } from '../bench/alliance_fill.js'

const ctx = useStack({ before, after }, { signIn: true })
const MEMBERS = 2000
const GROUPS = Array.from({ length: 8 }, (_, i) => `${i + 1}组`)
const at = (clock) => Date.parse(`2026-03-01T${clock}+08:00`) / 1000
const START = at('10:00:00')
const END = at('12:00:00')
const POS = [500, 5]
const WID = POS[0] * 10000 + POS[1]

let nextBattle = 1
// One siege report at the task's place for each member from..to.
function reportsFor(from, to) {
  const rows = []
  for (let i = from; i <= to; i++) rows.push(`(${nextBattle++}, '成员${i}', ${WID}, ${START + i}, 0, 1)`)
  gameSql(ctx.stack, `INSERT INTO reports (battle_id, attack_name, wid, time, garrison, attack_base_heroid) VALUES ${rows.join(',')};`)
}

let filled
async function fillDatabase() {
  const session = ctx.admin
  await bindGameDatabase(ctx.stack, session, { name: 's1#大盟', server: 's1' }, 'getTaskList')
  fillAlliance(ctx.stack, MEMBERS)
  gameSql(ctx.stack, `UPDATE team_user SET "group" = ((id - 100000) % 8 + 1) || '组';`)
  const body = [['taskname', '全盟攻城'], ['tasktime', String(START)], ['taskendtime', String(END)]]
  for (const g of GROUPS) body.push(['targetgroup', g])
  body.push(['taskpos', String(POS[0])], ['taskpos', String(POS[1])])
  const r = await ctx.stack.api('POST', 'createTask', { session, form: body })
  assert.equal(r.status, 200, JSON.stringify(r))
  reportsFor(1, 600)
  const counted = await ctx.stack.api('GET', `statisticsReport/${r.body.data.id}`, { session, query: { refresh: 1 } })
  assert.equal(counted.status, 200, JSON.stringify(counted))
  return r.body.data.id
}

async function open(route) {
  await (filled ??= fillDatabase())
  const p = await openPage(ctx.browser, { width: 1280, height: 900 })
  await enter(p.page, ctx.stack.base, ctx.admin, route)
  return p
}

const rows = (page, table) => page.locator(`${table} .el-table__body-wrapper .el-table__row`)
const column = (page, table, col) => rows(page, table).locator(`td:nth-child(${col})`).allInnerTexts()
const pager = (page, scope) => page.locator(`${scope} .table-pager`)

async function untilEqual(read, want) {
  for (const until = Date.now() + 20000; ; await new Promise((r) => setTimeout(r, 50))) {
    const seen = await read()
    if (JSON.stringify(seen) === JSON.stringify(want) || Date.now() > until) return assert.deepEqual(seen, want)
  }
}

// Picks 100 rows a page, then reads the names of every page, checking that no page draws more than its rows.
async function everyName(page, scope, table) {
  await pager(page, scope).locator('.el-pagination__sizes .el-select').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: '100' }).click()
  const names = []
  for (let n = 1; ; n++) {
    await untilEqual(() => pager(page, scope).locator('.is-active').innerText(), String(n))
    const first = await rows(page, table).first().innerText()
    for (;;) {
      const count = await rows(page, table).count()
      assert.ok(count <= 100, `${count} rows drawn at once`)
      // The rows of the page before are gone once the first row changed (or on the first page, once it is full).
      if (count === 100 || (await pager(page, scope).locator('.btn-next').isDisabled())) break
      await settle(page)
    }
    names.push(...(await column(page, table, 1)))
    if (await pager(page, scope).locator('.btn-next').isDisabled()) return names
    await pager(page, scope).locator('.btn-next').click()
    while ((await rows(page, table).first().innerText()) === first) await settle(page)
  }
}

const stat = (page, label) => page.locator('.el-drawer .stat', { hasText: label }).locator('.value')

describe('an alliance of 2,000 members', () => {
  test('the task detail draws a page of members, pages through all of them, and its recount updates the figures', async () => {
    const { context, page, record } = await open('/task')
    const table = '[data-test=members]'
    await page.locator('.el-table__row', { hasText: '全盟攻城' }).getByRole('button', { name: '详情' }).click()
    await rows(page, table).first().waitFor()
    await page.locator('[data-test=member-count]', { hasText: '共 2,000 人' }).waitFor()
    assert.equal(await rows(page, table).count(), 20)
    assert.equal(await stat(page, '已出勤').innerText(), '600')
    // Present members come first, so the first page shows attendance.
    assert.deepEqual(new Set(await column(page, table, 7)), new Set(['已出勤']))

    // Sorted by name over all members, not the rows of the page.
    const all = await ctx.stack.api('GET', `getTask/${(await filled)}`, { session: ctx.admin })
    const byName = Object.values(all.body.data.user_list).map((m) => m.name).sort((a, b) => a.localeCompare(b, 'zh-CN'))
    await page.locator(`${table} th`, { hasText: '名字' }).click()
    await untilEqual(() => column(page, table, 1), byName.slice(0, 20))
    await page.locator(`${table} th`, { hasText: '名字' }).click()
    await page.locator(`${table} th`, { hasText: '名字' }).click()

    const names = await everyName(page, '.el-drawer', table)
    assert.equal(names.length, MEMBERS)
    assert.equal(new Set(names).size, MEMBERS)

    // A recount shows the new figures, in the stat cards and in the rows, on the page being read.
    await pager(page, '.el-drawer').locator('.el-pager li').first().click()
    await untilEqual(() => pager(page, '.el-drawer').locator('.is-active').innerText(), '1')
    reportsFor(601, 900)
    await page.getByRole('button', { name: '刷新考勤' }).click()
    await untilEqual(() => stat(page, '已出勤').innerText(), '900')
    await untilEqual(() => stat(page, '未到').innerText(), String(MEMBERS - 900))
    await page.getByPlaceholder('搜索名字').fill('成员900')
    await untilEqual(async () => (await column(page, table, 7)).slice(0, 1), ['已出勤'])
    assert.equal((await column(page, table, 1))[0], '成员900')
    await screenshot(page, 'season-task-detail')

    // The group filter (its options made only while open) picks over the whole list and names the group chosen.
    await page.getByPlaceholder('搜索名字').fill('')
    await page.locator('.el-drawer .el-select', { hasText: '全部分组' }).click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: '3组' }).click()
    await page.locator('[data-test=member-count]', { hasText: '共 250 人' }).waitFor()
    await page.locator('.el-drawer .el-select', { hasText: '3组' }).waitFor()
    assert.deepEqual(new Set(await column(page, table, 2)), new Set(['3组']))
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('玩家统计 draws a page of players, pages through all of them and sorts the whole list', async () => {
    const { context, page, record } = await open('/landrecords')
    const table = '[data-test=player-stats]'
    await page.getByText('玩家统计').click()
    await rows(page, table).first().waitFor()
    assert.equal(await rows(page, table).count(), 20)

    const r = await ctx.stack.api('GET', 'land/records/stats', { session: ctx.admin })
    const reply = r.body.data.list
    assert.equal(reply.length, MEMBERS)
    const want = [...reply].sort((a, b) => a.fail_count - b.fail_count).slice(0, 20).map((s) => s.player_name)
    assert.notDeepEqual(want, reply.slice(0, 20).map((s) => s.player_name))
    await page.locator(`${table} th`, { hasText: '失败' }).click()
    await untilEqual(() => column(page, table, 1), want)

    const names = await everyName(page, '.el-card', table)
    assert.equal(names.length, MEMBERS)
    assert.equal(new Set(names).size, MEMBERS)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test("a long list's pager: numbered pages, quick jumps, and the page-size menu by mouse and by keyboard", async () => {
    const { context, page, record } = await open('/teamuser')
    const bar = pager(page, '.el-card')
    const numbers = () => bar.locator('.el-pager .number').allInnerTexts()
    const active = () => bar.locator('.el-pager .is-active').innerText()
    const menu = page.locator('.el-select-dropdown__item:visible')
    await untilEqual(numbers, ['1', '2', '3', '4', '5', '6', '100'])
    await bar.getByText(`共 ${MEMBERS} 条`).waitFor()
    assert.ok(await bar.locator('.btn-prev').isDisabled())

    // The jump over the pages left out goes five on (pager-count 7 less its two ends), and back.
    await bar.locator('.btn-quicknext').click()
    await untilEqual(active, '6')
    assert.deepEqual(await numbers(), ['1', '4', '5', '6', '7', '8', '100'])
    await bar.locator('.btn-quickprev').click()
    await untilEqual(active, '1')
    await bar.locator('.number', { hasText: /^100$/ }).click()
    await untilEqual(active, '100')
    assert.ok(await bar.locator('.btn-next').isDisabled())
    await bar.locator('.btn-prev').click()
    await untilEqual(active, '99')

    // The size menu opens on a click with the size in force marked, and closes on a click elsewhere.
    const trigger = bar.locator('.el-pagination__sizes .el-select__wrapper')
    await trigger.click()
    assert.deepEqual(await menu.allInnerTexts(), ['20条/页', '50条/页', '100条/页'])
    assert.equal(await page.locator('.el-select-dropdown__item.is-selected:visible').innerText(), '20条/页')
    await page.locator('.page-head h2').click()
    await menu.first().waitFor({ state: 'hidden' })
    // By keyboard: ↓ opens it, ↓ moves to 50, Enter picks it; Esc closes it with the size kept.
    await trigger.focus()
    await page.keyboard.press('ArrowDown')
    await menu.first().waitFor()
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await menu.first().waitFor({ state: 'hidden' })
    await untilEqual(numbers, ['1', '2', '3', '4', '5', '6', '40'])
    assert.equal(await active(), '1')
    await trigger.getByText('50条/页').waitFor()
    assert.equal(await rows(page, '.el-card').count(), 50)
    await page.keyboard.press('Enter')
    await menu.first().waitFor()
    await page.keyboard.press('Escape')
    await menu.first().waitFor({ state: 'hidden' })
    await trigger.getByText('50条/页').waitFor()
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})
