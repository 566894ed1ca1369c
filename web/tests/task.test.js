// The siege task page over a game database filled by direct inserts: list, creation, attendance run, detail
// with leave marking, deletion and the two attendance workbooks.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  answered,
  asked,
  bindGameDatabase,
  calls,
  enter,
  expectInterval,
  expectNoPolling,
  gameSql,
  openPage,
  readWorkbook,
  screenshot,
  useStack,
} from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })
const at = (clock) => Date.parse(`2026-03-01T${clock}+08:00`) / 1000
const START = at('10:00:00')
const END = at('12:00:00')
const MEMBER_COLUMNS = ['名字', '分组', '主力(队)', '拆迁(队)', '主力次数', '拆迁次数', '是否出勤', '请假', '请假原因']
const form = (body) => new URLSearchParams(body)
const OK = (page) => page.getByRole('button', { name: 'OK' }).or(page.getByRole('button', { name: '确定' }))

let filled
async function fillDatabase() {
  await bindGameDatabase(ctx.stack, ctx.admin, { name: 's1#甲盟', server: 's1', alliance_name: '甲盟' }, 'getTaskList')
  gameSql(ctx.stack, `
    INSERT INTO team_user (id, name, contribute_total, contribute_week, pos, power, wu, "group", join_time) VALUES
      (101, '甲一', 0, 0, 0, 0, 0, '一组', 0),
      (102, '甲二', 0, 0, 0, 0, 0, '一组', 0),
      (103, '乙一', 0, 0, 0, 0, 0, '二组', 0),
      (104, '丙一', 0, 0, 0, 0, 0, '三组', 0);`)
}

let nextBattle = 1
// Siege reports: [attacker, position, time, garrison, base hero].
function insertReports(rows) {
  const values = rows.map(([name, wid, time, garrison = 0, hero = 1]) => {
    return `(${nextBattle++}, '${name}', ${wid}, ${time}, ${garrison}, ${hero})`
  })
  const columns = 'battle_id, attack_name, wid, time, garrison, attack_base_heroid'
  gameSql(ctx.stack, `INSERT INTO reports (${columns}) VALUES ${values.join(',')};`)
}

// A task made through the service as the page makes it; gives its id.
async function makeTask(name, groups, [x, y], start = START, end = END) {
  await (filled ??= fillDatabase())
  const body = [['taskname', name], ['tasktime', String(start)], ['taskendtime', String(end)]]
  for (const g of groups) body.push(['targetgroup', g])
  body.push(['taskpos', String(x)], ['taskpos', String(y)])
  const r = await ctx.stack.api('POST', 'createTask', { session: ctx.admin, form: body })
  assert.equal(r.status, 200, JSON.stringify(r))
  return r.body.data.id
}

async function open(opts = {}) {
  await (filled ??= fillDatabase())
  const p = await openPage(ctx.browser, opts)
  await p.page.clock.install()
  await enter(p.page, ctx.stack.base, ctx.admin)
  // The landing page's requests come one after another (databases, the database choice, the overview), so a
  // moment with none open can fall between them: wait for the last one before the record starts afresh.
  await asked(p.page, p.record, 'dashboard/overview', 'GET')
  await answered(p.page)
  p.record.requests.length = 0
  await p.page.goto(`${ctx.stack.base}/#/task`)
  return p
}

const taskRow = (page, name) => page.locator('.el-table__body-wrapper .el-table__row', { hasText: name })
const memberRow = (page, name) => page.locator('.el-drawer .el-table__body-wrapper .el-table__row', { hasText: name })

// A screenshot once the opening transitions are over.
async function shot(page, name) {
  await page.waitForTimeout(500)
  await screenshot(page, name)
}

async function openDetail(page, name) {
  await taskRow(page, name).getByRole('button', { name: '详情' }).click()
  await page.locator('.el-drawer__title', { hasText: name }).waitFor()
}

describe('task list and creation', () => {
  test('lists the tasks on opening and creates one with repeated target groups and coordinates', async () => {
    const { context, page, record } = await open()
    await page.getByText('暂无攻城任务').waitFor()
    await answered(page)
    const api = record.requests.filter((r) => r.path !== 'auth/sso/logout/stream')
    assert.deepEqual(api.map((r) => `${r.method} ${r.path}`), ['GET getTaskList'])
    await screenshot(page, 'task-empty')

    await page.getByRole('button', { name: '新建任务' }).click()
    await page.locator('.el-dialog', { hasText: '新建攻城任务' }).waitFor()
    await answered(page)
    assert.equal(calls(record, 'getTeamGroup', 'GET').length, 1)
    // Nothing is sent while the form lacks its target groups.
    await page.locator('input[name="taskname"]').fill('洛阳/东门:*?')
    await page.getByRole('button', { name: '创建' }).click()
    await page.locator('.el-dialog .error-line', { hasText: '请选择目标分组' }).waitFor()
    assert.equal(calls(record, 'createTask').length, 0)

    await page.locator('.el-dialog .el-select').click()
    for (const g of ['一组', '二组']) await page.locator('.el-select-dropdown__item', { hasText: g }).click()
    await page.keyboard.press('Escape')
    await page.getByLabel('X').fill('123')
    await page.getByLabel('Y').fill('45')
    const times = page.locator('.el-dialog .el-date-editor input')
    await times.nth(0).fill('2026-03-01 10:00:00')
    await times.nth(0).press('Enter')
    await times.nth(1).fill('2026-03-01 12:00:00')
    await times.nth(1).press('Enter')
    await screenshot(page, 'task-create')
    await page.getByRole('button', { name: '创建' }).click()
    await taskRow(page, '洛阳/东门:*?').waitFor()

    const [sent] = calls(record, 'createTask', 'POST')
    const body = form(sent.body)
    assert.equal(body.get('taskname'), '洛阳/东门:*?')
    assert.deepEqual(body.getAll('targetgroup'), ['一组', '二组'])
    assert.deepEqual(body.getAll('taskpos'), ['123', '45'])
    assert.equal(body.get('tasktime'), String(START))
    assert.equal(body.get('taskendtime'), String(END))
    const row = await taskRow(page, '洛阳/东门:*?').innerText()
    for (const text of ['123,45', '一组、二组', '2026-03-01 10:00:00', '0 / 3', '进行中']) assert.ok(row.includes(text), row)
    assert.equal(calls(record, 'getTaskList').length, 2)
    await expectNoPolling(page, 'getTaskList', 60000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('attendance run', () => {
  test('switches the capture to the task and counts its reports every 0.8 s until stopped', async () => {
    const tid = await makeTask('襄阳', ['二组'], [200, 7])
    const num = `getReportNumByTaskId/${tid}`
    const { context, page, record } = await open()
    await taskRow(page, '襄阳').waitFor()
    await expectNoPolling(page, num, 10000)

    await taskRow(page, '襄阳').getByRole('button', { name: '考勤' }).click()
    await page.locator('[data-test="run-count"]', { hasText: '0' }).waitFor()
    const [enable] = calls(record, 'enable/getReport', 'POST')
    const window = { pos: '2000007', start_time: String(START), end_time: String(END) }
    assert.deepEqual(Object.fromEntries(form(enable.body)), window)
    // Reports at the place inside the window count; one a second late and one elsewhere do not.
    insertReports([
      ['乙一', 2000007, START],
      ['乙一', 2000007, END],
      ['乙一', 2000007, END + 1],
      ['乙一', 2000008, START],
    ])
    await expectInterval(page, num, 800)
    await page.locator('[data-test="run-count"]', { hasText: '2' }).waitFor()
    await screenshot(page, 'task-run')

    await page.getByRole('button', { name: '停止考勤' }).click()
    await page.locator('.el-dialog', { hasText: '考勤进行中' }).waitFor({ state: 'hidden' })
    assert.equal(calls(record, 'disable/getReport', 'GET').length, 1)
    await expectNoPolling(page, num, 10000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('attendance run ends', () => {
  test('the list shows the recounted figures once the run stops', async () => {
    const tid = await makeTask('宜城', ['二组'], [210, 3])
    const { context, page, record } = await open()
    await taskRow(page, '宜城').getByText('0 / 1').waitFor()
    await taskRow(page, '宜城').getByRole('button', { name: '考勤' }).click()
    await page.locator('[data-test="run-count"]', { hasText: '0' }).waitFor()
    insertReports([['乙一', 2100003, START + 60]])
    await page.locator('[data-test="run-count"]', { hasText: '1' }).waitFor()
    await page.getByRole('button', { name: '停止考勤' }).click()
    await taskRow(page, '宜城').getByText('1 / 1').waitFor()
    assert.deepEqual(calls(record, `statisticsReport/${tid}`, 'GET').map((r) => r.query), [{ refresh: '1' }])
    // The recount comes after the capture stopped, and the list is read after the recount.
    const order = record.requests.map((r) => r.path).filter((p) => ['disable/getReport', `statisticsReport/${tid}`, 'getTaskList'].includes(p))
    assert.deepEqual(order.slice(-3), ['disable/getReport', `statisticsReport/${tid}`, 'getTaskList'])
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

// Whether every header cell of the task table shows whole, none under the fixed 操作 column or cut off at the side.
async function headersInView(page) {
  return page.evaluate(() => {
    const table = document.querySelector('.el-table')
    const wrap = table.querySelector('.el-table__body-wrapper .el-scrollbar__wrap')
    const out = { overflow: wrap.scrollWidth - wrap.clientWidth, hidden: [] }
    for (const th of table.querySelectorAll('.el-table__header-wrapper th')) {
      const label = th.innerText.trim()
      const r = th.getBoundingClientRect()
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      if (!label || th.classList.contains('is-hidden')) continue
      if (!th.contains(top)) out.hidden.push(label)
    }
    return out
  })
}

describe('task table layout', () => {
  for (const width of [1280, 768]) {
    test(`shows every column ${width} px wide`, async () => {
      await makeTask(`许昌${width}`, ['一组', '二组', '三组'], [410, 2])
      const { context, page, record } = await open({ width, height: 900 })
      await taskRow(page, `许昌${width}`).waitFor()
      await answered(page)
      // The loading mask fades out over the table after the answer.
      await page.locator('.el-loading-mask').waitFor({ state: 'detached' })
      const seen = await headersInView(page)
      assert.equal(seen.overflow, 0, 'the table scrolls sideways')
      assert.deepEqual(seen.hidden, [])
      const labels = await page.locator('.el-table__header-wrapper th:not(.is-hidden)').allInnerTexts()
      for (const l of ['任务名称', '坐标', '时间', '出勤', '状态', '操作']) assert.ok(labels.map((t) => t.trim()).includes(l), `${l} in ${labels}`)
      const row = await taskRow(page, `许昌${width}`).innerText()
      assert.ok(row.includes('一组、二组、三组'), row)
      await shot(page, `task-list-${width}`)
      assert.deepEqual(record.problems, [])
      await context.close()
    })
  }
})

describe('task detail', () => {
  test('shows the stored attendance, recounts it for administrators and marks leave', async () => {
    const tid = await makeTask('樊城', ['一组', '二组'], [300, 9])
    insertReports([
      ['甲二', 3000009, START + 60, 0, 7],
      ['甲二', 3000009, START + 120, 0, 7],
      ['甲二', 3000009, START + 180, 1, 8],
    ])
    const { context, page, record } = await open()
    await openDetail(page, '樊城')
    await memberRow(page, '甲二').waitFor()
    assert.deepEqual(calls(record, `getTask/${tid}`, 'GET').map((r) => r.query), [{}])
    // The stored figures are those of creation until someone recounts.
    assert.ok((await memberRow(page, '甲二').innerText()).includes('未到'))

    await page.getByRole('button', { name: '刷新考勤' }).click()
    await memberRow(page, '甲二').getByText('已出勤').waitFor()
    assert.deepEqual(calls(record, `statisticsReport/${tid}`, 'GET').map((r) => r.query), [{ refresh: '1' }])
    const cells = await memberRow(page, '甲二').locator('td').allInnerTexts()
    assert.deepEqual(cells.slice(0, 6), ['甲二', '一组', '2', '1', '1', '1'])

    await memberRow(page, '乙一').getByRole('button', { name: '标记请假' }).click()
    await page.locator('.el-message-box input').fill(' 出差 ')
    await OK(page).click()
    await memberRow(page, '乙一').getByText('出差').waitFor()
    await page.locator('.stat', { hasText: '请假' }).getByText('1').waitFor()
    await shot(page, 'task-detail')

    await memberRow(page, '乙一').getByRole('button', { name: '取消请假' }).click()
    await memberRow(page, '乙一').getByRole('button', { name: '标记请假' }).waitFor()
    const leave = calls(record, `task/${tid}/leave`, 'POST').map((r) => Object.fromEntries(form(r.body)))
    assert.deepEqual(leave, [
      { user_id: '103', is_leave: '1', reason: '出差' },
      { user_id: '103', is_leave: '0', reason: '' },
    ])
    await expectNoPolling(page, `getReportNumByTaskId/${tid}`, 10000)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('is usable 768 px wide', async () => {
    await makeTask('宛城', ['一组'], [400, 1])
    const { context, page, record } = await open({ width: 768, height: 900 })
    await taskRow(page, '宛城').waitFor()
    await answered(page)
    await shot(page, 'task-768')
    await openDetail(page, '宛城')
    await memberRow(page, '甲一').waitFor()
    await shot(page, 'task-detail-768')
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('task deletion', () => {
  test('clears a task\'s reports and deletes the task through GET, each after a confirmation', async () => {
    const tid = await makeTask('新野', ['三组'], [500, 3])
    insertReports([['丙一', 5000003, START]])
    const { context, page, record } = await open()
    await openDetail(page, '新野')
    await page.getByRole('button', { name: '清空战报' }).click()
    await OK(page).click()
    await page.getByText('删除成功：1 条').waitFor()
    assert.equal(calls(record, `deleteTaskReport/${tid}`, 'GET').length, 1)
    await page.locator('.el-drawer__close-btn').click()
    await page.getByRole('dialog', { name: /任务详情/ }).waitFor({ state: 'detached' })

    await taskRow(page, '新野').getByRole('button', { name: '删除' }).click()
    // A cancelled confirmation sends nothing.
    await page.getByRole('button', { name: 'Cancel' }).or(page.getByRole('button', { name: '取消' })).click()
    assert.equal(calls(record, `deleteTask/${tid}`).length, 0)
    await taskRow(page, '新野').getByRole('button', { name: '删除' }).click()
    await OK(page).click()
    await taskRow(page, '新野').waitFor({ state: 'detached' })
    assert.equal(calls(record, `deleteTask/${tid}`, 'GET').length, 1)
    const left = await ctx.stack.api('GET', `getTask/${tid}`, { session: ctx.admin })
    assert.equal(left.status, 404)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('attendance workbooks', () => {
  // The rows of one task with 甲二 present, 甲一 on leave and 乙一 absent; the title's position cell is checked apart.
  // A group's separator is one cell merged over the row.
  const blank = Array(MEMBER_COLUMNS.length - 1).fill('')
  const taskRows = (name) => [
    [name, '', '目标 3 人', '出勤 1 人', '请假 1 人'],
    MEMBER_COLUMNS,
    ['合计', '3 人', '1', '0', '2', '0', '出勤 1', '请假 1'],
    ['【一组】', ...blank],
    ['甲二', '一组', '1', '0', '2', '0', '是', '否'],
    ['甲一', '一组', '0', '0', '0', '0', '否', '是', '生病'],
    ['一组 小计', '2 人', '1', '0', '2', '0', '出勤 1', '请假 1'],
    ['【二组】', ...blank],
    ['乙一', '二组', '0', '0', '0', '0', '否', '否'],
    ['二组 小计', '1 人', '0', '0', '0', '0', '出勤 0', '请假 0'],
  ]
  const withoutPos = (rows, at) => rows.map((r, i) => (i === at ? [r[0], '', ...r.slice(2)] : r))

  async function attendanceTask(name, [x, y]) {
    const tid = await makeTask(name, ['一组', '二组'], [x, y])
    const pos = x * 10000 + y
    insertReports([
      ['甲二', pos, START, 0, 5],
      ['甲二', pos, START + 1, 0, 5],
    ])
    const leave = { user_id: '101', is_leave: '1', reason: '生病' }
    const r = await ctx.stack.api('POST', `task/${tid}/leave`, { session: ctx.admin, form: leave })
    assert.equal(r.status, 200, JSON.stringify(r))
    return tid
  }

  async function download(page, button) {
    const waiting = page.waitForEvent('download')
    await button.click()
    const file = await waiting
    return { name: file.suggestedFilename(), book: readWorkbook(await file.path()) }
  }

  test('one task: the file name without unsafe characters, sheet 考勤表, members by group, present first', async () => {
    const tid = await attendanceTask('当阳/长坂:*?"<>|', [600, 5])
    const { context, page, record } = await open()
    await openDetail(page, '当阳')
    await page.getByRole('button', { name: '刷新考勤' }).click()
    await memberRow(page, '甲二').getByText('已出勤').waitFor()
    const { name, book } = await download(page, page.getByRole('button', { name: '导出考勤表' }))
    assert.equal(name, '当阳_长坂_______考勤表.xlsx')
    assert.deepEqual(book.names, ['考勤表'])
    const [rows] = book.sheets
    assert.match(rows[0][1], /^坐标 600,5/)
    assert.deepEqual(withoutPos(rows, 0), taskRows('当阳/长坂:*?"<>|'))
    assert.equal(calls(record, `statisticsReport/${tid}`).length, 1)
    assert.deepEqual(record.problems, [])
    await context.close()
  })

  test('selected tasks: each recounted afresh, under a heading with the date, in sheet 考勤汇总', async () => {
    const first = await attendanceTask('赤壁', [700, 1])
    const second = await attendanceTask('乌林', [700, 2])
    const { context, page, record } = await open()
    await taskRow(page, '乌林').waitFor()
    const exportButton = page.getByRole('button', { name: /导出所选/ })
    assert.equal(await exportButton.isDisabled(), true)
    for (const n of ['赤壁', '乌林']) await taskRow(page, n).locator('.el-checkbox').click()
    const { name, book } = await download(page, exportButton)
    const today = await page.evaluate(() => new Date().toLocaleDateString('sv-SE'))
    assert.equal(name, `攻城考勤汇总_${today}.xlsx`)
    assert.deepEqual(book.names, ['考勤汇总'])
    for (const tid of [first, second]) {
      assert.deepEqual(calls(record, `statisticsReport/${tid}`, 'GET').map((r) => r.query), [{ refresh: '1' }])
    }
    const [rows] = book.sheets
    assert.deepEqual(rows[0], [`攻城考勤汇总 ${today}`])
    assert.match(rows[1][1], /^坐标 700,1/)
    assert.match(rows[11][1], /^坐标 700,2/)
    const body = withoutPos(withoutPos(rows.slice(1), 0), 10)
    assert.deepEqual(body, [...taskRows('赤壁'), ...taskRows('乌林')])
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('a plain user', () => {
  test('sees tasks and attendance without the administrators\' actions and exports the stored figures', async (t) => {
    const tid = await makeTask('合肥', ['二组'], [800, 8])
    // The role is read for every request: the administrator's own session serves as a plain user's meanwhile.
    ctx.stack.sql("UPDATE users SET role = 'user' WHERE username = 'alice'")
    t.after(() => ctx.stack.sql("UPDATE users SET role = 'admin' WHERE username = 'alice'"))
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, ctx.admin, '/task')
    await taskRow(page, '合肥').waitFor()
    assert.equal(await page.getByRole('button', { name: '新建任务' }).count(), 0)
    const absent = async (scope, names) => {
      for (const name of names) assert.equal(await scope.getByRole('button', { name }).count(), 0, name)
    }
    await absent(taskRow(page, '合肥'), ['考勤', '删除'])
    await openDetail(page, '合肥')
    await memberRow(page, '乙一').waitFor()
    await absent(page, ['刷新考勤', '清空战报', '标记请假'])
    await page.locator('.el-drawer__close-btn').click()
    await page.getByRole('dialog', { name: /任务详情/ }).waitFor({ state: 'detached' })

    await taskRow(page, '合肥').locator('.el-checkbox').click()
    const waiting = page.waitForEvent('download')
    await page.getByRole('button', { name: /导出所选/ }).click()
    await waiting
    assert.deepEqual(calls(record, `getTask/${tid}`, 'GET').map((r) => r.query), [{}, {}])
    assert.equal(calls(record, `statisticsReport/${tid}`).length, 0)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})
