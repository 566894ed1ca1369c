// The list pages over a game database of a season's size: each draws a page of rows at a time and pages through the
// whole list; the points ranking tells its limit from the alliance's size; a filled form asks before it is thrown away.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { bindGameDatabase, enter, gameSql, openPage, screenshot, settle, useStack } from './harness.js'
import { fillAlliance } from '../bench/alliance_fill.js'
import { fillBattles, fillTasks } from '../bench/busy_fill.js'

const ctx = useStack({ before, after }, { signIn: true })
const MEMBERS = 620
const PLACES = 130
const TASKS = 120
const PAGE = 20

let filled
async function fillDatabase() {
  await bindGameDatabase(ctx.stack, ctx.admin, { name: 's1#忙盟', server: 's1' }, 'getTaskList')
  fillAlliance(ctx.stack, MEMBERS)
  fillTasks(ctx.stack, TASKS, MEMBERS)
  // Uneven counts per place, so an order by them is not the order of the reply.
  fillBattles(ctx.stack, 1000, PLACES, MEMBERS)
  gameSql(ctx.stack, `UPDATE battle_report SET attack_name = '外人' WHERE battle_id % 7 = 0;`)
}

async function open(route, opts) {
  await (filled ??= fillDatabase())
  const p = await openPage(ctx.browser, opts)
  // Element Plus warns in the console of every prop it is about to drop.
  p.record.deprecated = []
  p.page.on('console', (m) => /deprecated/i.test(m.text()) && p.record.deprecated.push(m.text()))
  await enter(p.page, ctx.stack.base, ctx.admin, route)
  return p
}

const rows = (page, table) => page.locator(`${table} .el-table__body-wrapper .el-table__row`)
const column = (page, table, col) => rows(page, table).locator(`td:nth-child(${col})`).allInnerTexts()
const next = (page) => page.locator('.table-pager .btn-next')

// Turns the page with a click on the pager; the new page is drawn once its first row differs.
async function turn(page, table, col, button) {
  const first = (await column(page, table, col))[0]
  await button.click()
  while ((await column(page, table, col))[0] === first) await settle(page)
}

// Every page's texts of one column, page by page, checking that no page draws more than a page of rows.
async function everyPage(page, table, col) {
  const pages = []
  for (;;) {
    await rows(page, table).first().waitFor()
    const n = await rows(page, table).count()
    assert.ok(n <= PAGE, `${n} rows drawn at once`)
    pages.push(await column(page, table, col))
    if (await next(page).isDisabled()) return pages
    await turn(page, table, col, next(page))
  }
}

describe('a busy season', () => {
  test('战场人数统计 draws a page of places at a time, pages through all of them and sorts the whole list', async () => {
    const { context, page, record } = await open('/battlefield-stats')
    const table = '[data-test=stats]'
    // Totals carry digit grouping.
    await page.getByText(`共 ${PLACES} 个战场，1,000 条战报`).waitFor()
    const pages = await everyPage(page, table, 1)
    assert.deepEqual(pages.map((p) => p.length), [20, 20, 20, 20, 20, 20, 10])
    assert.equal(new Set(pages.flat()).size, PLACES)

    // The order covers every place, not the rows of the page shown.
    const r = await ctx.stack.api('GET', 'battle/battlefield-stats', { session: ctx.admin })
    const want = [...r.body.data].sort((a, b) => a.attack_count - b.attack_count).slice(0, PAGE).map((s) => s.wid_name)
    assert.notDeepEqual(want, r.body.data.slice(0, PAGE).map((s) => s.wid_name))
    await page.locator(`${table} th`, { hasText: '进攻方人数' }).click()
    for (let until = Date.now() + 20000; ; await settle(page)) {
      if (JSON.stringify(await column(page, table, 1)) === JSON.stringify(want)) break
      if (Date.now() > until) assert.deepEqual(await column(page, table, 1), want)
    }
    assert.equal(await page.locator('.table-pager .is-active').innerText(), '1')
    await screenshot(page, 'busy-battlefield')
    assert.deepEqual(record.problems, [])
    assert.deepEqual(record.deprecated, [])
    await context.close()
  })

  test('攻城任务 draws a page of tasks at a time, pages through all of them and keeps the selection across pages', async () => {
    const { context, page, record } = await open('/task')
    const table = '.el-card'
    const pages = await everyPage(page, table, 3)
    assert.deepEqual(pages.map((p) => p.length), [20, 20, 20, 20, 20, 20])
    assert.equal(new Set(pages.flat()).size, TASKS)

    await turn(page, table, 3, page.locator('.table-pager .el-pager li').first())
    await rows(page, table).first().locator('.el-checkbox').click()
    await turn(page, table, 3, next(page))
    await rows(page, table).first().locator('.el-checkbox').click()
    await page.getByRole('button', { name: '导出所选 (2)' }).waitFor()
    assert.deepEqual(record.problems, [])
    assert.deepEqual(record.deprecated, [])
    await context.close()
  })

  test('排行榜 names its count once beside its pager', async () => {
    const { context, page, record } = await open('/leaderboard')
    await page.getByRole('tab', { name: '个人排行' }).click()
    await rows(page, '.el-card').first().waitFor()
    await page.locator('.table-pager').waitFor()
    assert.equal(await page.getByText('共 500 条', { exact: true }).filter({ visible: true }).count(), 1)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('积分系统 draws a page of the ranking and names both its rows and the members it ranked', async () => {
    const { context, page, record } = await open('/points')
    const count = page.locator('[data-test=rank-count]')
    await count.getByText(`前 500 名 / 共 ${MEMBERS} 人`).waitFor()
    assert.equal(await rows(page, '.el-card').count(), PAGE)
    // A search that the limit does not cut shows the one count.
    await page.getByPlaceholder('搜索名字').fill('成员61')
    await page.getByPlaceholder('搜索名字').press('Enter')
    await count.getByText('共 11 人', { exact: true }).waitFor()
    assert.deepEqual(record.problems, [])
    assert.deepEqual(record.deprecated, [])
    await context.close()
  })
})

describe('a filled form', () => {
  const dialog = (page) => page.locator('.el-dialog', { hasText: '新建攻城任务' })
  const ask = (page) => page.locator('.el-message-box', { hasText: '填写的内容尚未保存' })

  test('asks before Esc, the × or a click outside throws it away; an untouched one just closes', async () => {
    const { context, page, record } = await open('/task')
    await page.getByRole('button', { name: '新建任务' }).click()
    await dialog(page).waitFor()
    // Untouched, Esc closes it at once.
    await page.keyboard.press('Escape')
    await dialog(page).waitFor({ state: 'hidden' })
    assert.equal(await ask(page).count(), 0)

    await page.getByRole('button', { name: '新建任务' }).click()
    await page.locator('input[name="taskname"]').fill('洛阳')
    const ways = [
      ['Esc', () => page.keyboard.press('Escape')],
      ['×', () => dialog(page).locator('.el-dialog__headerbtn').click()],
      ['a click outside', () => page.mouse.click(5, 5)],
    ]
    for (const [name, close] of ways) {
      await close()
      await ask(page).waitFor()
      await ask(page).getByRole('button', { name: '继续填写' }).click()
      await ask(page).waitFor({ state: 'hidden' })
      assert.ok(await dialog(page).isVisible(), `${name} closed the form`)
      assert.equal(await page.locator('input[name="taskname"]').inputValue(), '洛阳', name)
    }
    // Asked and confirmed, it closes; opened again it starts empty.
    await page.keyboard.press('Escape')
    await ask(page).getByRole('button', { name: '放弃', exact: true }).click()
    await dialog(page).waitFor({ state: 'hidden' })
    await page.getByRole('button', { name: '新建任务' }).click()
    assert.equal(await page.locator('input[name="taskname"]').inputValue(), '')
    assert.deepEqual(record.problems, [])
    assert.deepEqual(record.deprecated, [])
    await context.close()
  })
})

// Whether the actions of a table's first row show whole inside the window, none under another element, and the
// page does not scroll sideways.
async function actionsInView(page, table) {
  return page.evaluate((sel) => {
    const within = (el) => {
      const r = el.getBoundingClientRect()
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return r.left >= 0 && r.right <= window.innerWidth && el.contains(top)
    }
    const t = document.querySelector(sel)
    const cells = t.querySelectorAll('.el-table__body-wrapper .el-table__row:first-child td:last-child .el-button, .el-table__body-wrapper .el-table__row:first-child td:last-child .el-tag')
    // Two actions side by side keep a space between them.
    const boxes = [...cells].map((b) => b.getBoundingClientRect())
    const touching = boxes.some((r, i) => i > 0 && Math.abs(r.top - boxes[i - 1].top) < 4 && r.left - boxes[i - 1].right < 6)
    return {
      sideways: document.documentElement.scrollWidth - window.innerWidth,
      actions: [...cells].map((b) => `${b.innerText.trim()}${within(b) ? '' : ' hidden'}`),
      touching,
    }
  }, table)
}

describe('narrow screens', () => {
  const pages = [
    { route: '/database', table: '.el-card', actions: ['当前', '释放', 'IP / 优先级'] },
    { route: '/users', table: '.el-card', actions: ['删除'] },
    { route: '/task', table: '.el-card', actions: ['详情', '考勤', '删除'] },
    { route: '/manifesto', table: '.el-card:has(.el-table)', actions: ['详情'] },
  ]
  for (const width of [390, 768]) {
    test(`${width} px wide: every action of a row shows whole`, async () => {
      await (filled ??= fillDatabase())
      gameSql(ctx.stack, `DELETE FROM manifesto; INSERT INTO manifesto (msg_type, title, player_id, alliance_name, time, content, faction)
        VALUES (1, '讨伐令', 1, '甲盟', ${Math.floor(Date.now() / 1000)}, '集合攻城，共赴关隘，不得有误', '魏');`)
      const { context, page, record } = await open('/', { width, height: 900 })
      for (const p of pages) {
        await page.goto(`${ctx.stack.base}/#${p.route}`)
        await rows(page, p.table).first().waitFor()
        await page.locator('.el-loading-mask').waitFor({ state: 'detached' })
        // A loading mask fading out over the table covers the actions for a moment.
        const want = { sideways: 0, actions: p.actions, touching: false }
        let seen
        for (const until = Date.now() + 10000; Date.now() < until; await page.waitForTimeout(200)) {
          seen = await actionsInView(page, p.table)
          if (JSON.stringify(seen) === JSON.stringify(want)) break
        }
        await screenshot(page, `narrow${p.route.replace('/', '-')}-${width}`)
        assert.deepEqual(seen, want, `${p.route} at ${width} px`)
      }
      assert.deepEqual(record.problems, [])
      await context.close()
    })
  }
})

// Less of a column than this beside the fixed one reads as a stray line.
const SLIVER_PX = 24

// The header cells of a page's table named by labels, each whole in the window and on top at scroll position 0 (no
// sideways scroll of the table or the page), after the page is scrolled down to the table, each on one line (its sort
// caret beside its label); the first row's cells of those columns not cut off, and no column shown as a sliver beside
// a fixed one.
async function columnsInView(page, table, labels) {
  return page.evaluate(
    ([sel, want, SLIVER_PX]) => {
      const t = document.querySelector(sel)
      const main = document.querySelector('.el-main')
      main.scrollTop += t.getBoundingClientRect().top - 120
      const wrap = t.querySelector('.el-table__body-wrapper .el-scrollbar__wrap')
      const hidden = []
      const cut = []
      const wrapped = []
      for (const label of want) {
        const th = [...t.querySelectorAll('.el-table__header-wrapper th:not(.is-hidden)')].find((h) => h.innerText.trim() === label)
        const r = th?.getBoundingClientRect()
        const top = r && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        if (!th || r.left < 0 || r.right > window.innerWidth || !th.contains(top)) hidden.push(label)
        const head = th?.querySelector('.cell')
        if (head && head.offsetHeight > 1.5 * parseFloat(getComputedStyle(head).lineHeight)) wrapped.push(label)
        // The first row's cell of the column shows whole, not cut off by an ellipsis.
        const cell = th && t.querySelector(`.el-table__body-wrapper .el-table__row td:nth-child(${th.cellIndex + 1}) .cell`)
        if (cell && cell.scrollWidth > cell.clientWidth) cut.push(label)
      }
      // No column shows as a sliver beside the fixed one.
      const heads = [...t.querySelectorAll('.el-table__header-wrapper th:not(.is-hidden)')]
      const fixed = heads.find((h) => h.classList.contains('el-table-fixed-column--right'))
      const edge = fixed?.getBoundingClientRect().left
      const slivers = heads
        .filter((h) => fixed && h !== fixed)
        .filter((h) => {
          const r = h.getBoundingClientRect()
          const shown = Math.min(r.right, edge) - r.left
          return shown > 0 && shown < Math.min(r.width, SLIVER_PX)
        })
        .map((h) => h.innerText.trim())
      return { scrolled: wrap.scrollLeft, sideways: document.documentElement.scrollWidth - window.innerWidth, hidden, wrapped, cut, slivers }
    },
    [table, labels, SLIVER_PX],
  )
}

describe('a phone 390 px wide', () => {
  const pages = [
    { route: '/points', table: '.el-card:has(.el-table)', labels: ['排名', '名字', '总积分'] },
    { route: '/battlefield-stats', table: '[data-test=stats]', labels: ['战场名称', '进攻', '防守', '战报'] },
    { route: '/task', table: '[data-test=tasks]', labels: ['任务名称', '出勤', '状态'] },
    { route: '/users', table: '.el-card:has(.el-table)', labels: ['用户', '启用'] },
  ]
  test('the key figures of each list show beside the name without scrolling sideways', async () => {
    const { context, page, record } = await open('/', { width: 390, height: 800 })
    for (const p of pages) {
      await page.goto(`${ctx.stack.base}/#${p.route}`)
      await rows(page, p.table).first().waitFor()
      await page.locator('.el-loading-mask').waitFor({ state: 'detached' })
      let seen
      const want = { scrolled: 0, sideways: 0, hidden: [], wrapped: [], cut: [], slivers: [] }
      for (const until = Date.now() + 10000; Date.now() < until; await page.waitForTimeout(200)) {
        seen = await columnsInView(page, p.table, p.labels)
        if (JSON.stringify(seen) === JSON.stringify(want)) break
      }
      await screenshot(page, `phone${p.route.replace('/', '-')}`)
      assert.deepEqual(seen, want, p.route)
    }
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('the dashboard shows two cards a row', async () => {
    const { context, page, record } = await open('/', { width: 390, height: 800 })
    await page.locator('[data-test=count-members]').waitFor()
    const tops = (sel) => page.locator(sel).evaluateAll((els) => els.slice(0, 2).map((e) => Math.round(e.getBoundingClientRect().top)))
    for (const sel of ['.stat-grid .stat', '.capture-grid .capture']) {
      const [a, b] = await tops(sel)
      assert.equal(a, b, `${sel}: the first two cards on one row`)
    }
    await screenshot(page, 'phone-dashboard')
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})
