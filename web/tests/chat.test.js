// The chat and manifesto pages over a game database filled by direct inserts.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import {
  answered,
  bindGameDatabase,
  bodyRows,
  calls,
  cellTexts,
  enter,
  expectInterval,
  expectNoPolling,
  gameSql,
  openPage,
  screenshot,
  settle,
  useStack,
} from './harness.js'
import { maskedFrame, sendFrames } from './game_traffic.js'

const ctx = useStack({ before, after }, { signIn: true })
// 2026-03-01 10:00 Shanghai time; the chat line i is written i minutes later.
const BASE = Date.parse('2026-03-01T10:00:00+08:00') / 1000
const CHAT_ROWS = 60
const pad = (i) => String(i).padStart(2, '0')
const chatRow = (i) => ({ alliance: i % 2 ? '乙盟' : '甲盟', player: `玩家${pad(i)}`, content: `消息${pad(i)}` })
const chatLine = (i, time) => {
  const r = chatRow(i)
  return `[${time}] [${r.alliance}] ${r.player}: ${r.content}`
}

const CHAT_COLUMNS =
  'msg_id, msg_type, content, time, player_id, player_name, player_full_name, alliance_name, alliance_id, position, ' +
  'server_id, coordinates, hero_id'

let filled
async function fillDatabase() {
  await bindGameDatabase(ctx.stack, ctx.admin, { name: 's1#甲盟', server: 's1', alliance_name: '甲盟' }, 'chat/messages')
  const chat = []
  for (let i = 0; i < CHAT_ROWS; i++) {
    const r = chatRow(i)
    const who = `${100 + i}, '${r.player}', '${r.player}#s1', '${r.alliance}'`
    chat.push(`(${7000 + i}, 1, '${r.content}', ${BASE + 60 * i}, ${who}, 9, 0, 1, '', 0)`)
  }
  gameSql(ctx.stack, `
    INSERT INTO chat_message (${CHAT_COLUMNS}) VALUES ${chat.join(',')};
    INSERT INTO manifesto (msg_type, title, sub_type, player_id, alliance_name, alliance_id, flag, time, content, world_id, server_name, pos, value1, value2, value3, value4, uid, faction) VALUES
      (1, '讨伐令', 0, 1, '甲盟', 9, 0, ${BASE}, '集合攻城', 1, '一服', '1230045', 0, 0, 0, 0, 'u1', '魏'),
      (1, '结盟书', 0, 2, '乙盟', 8, 0, ${BASE + 3600}, '共守关隘', 1, '二服', '560078', 0, 0, 0, 0, 'u2', '蜀'),
      (1, '讨伐令二', 0, 3, '丙盟', 7, 0, ${BASE + 7200}, '再战', 1, '三服', '', 0, 0, 0, 0, 'u3', '吴');
  `)
}

async function open(route) {
  await (filled ??= fillDatabase())
  const p = await openPage(ctx.browser)
  await p.page.clock.install()
  await enter(p.page, ctx.stack.base, ctx.admin, route)
  return p
}

const rowWith = (page, text) => page.locator('.el-table__body-wrapper .el-table__row', { hasText: text })

async function downloadText(page, button) {
  const download = page.waitForEvent('download')
  await page.getByRole('button', { name: button }).click()
  const file = await download
  return { name: file.suggestedFilename(), lines: readFileSync(await file.path(), 'utf8').split('\n') }
}

async function confirmDeleteAll(page) {
  await page.getByRole('button', { name: '全部删除' }).click()
  await page.getByRole('button', { name: 'OK' }).or(page.getByRole('button', { name: '确定' })).click()
}

// Switches the capture on with the page's switch and back off, proving the polling in between and after.
async function proveSwitchAndPolling(page, record, { on, off, routes }) {
  await expectNoPolling(page, routes[0], 15000)
  await page.locator('[data-test=capture-switch]').click()
  await page.locator('[data-test=capture-state]', { hasText: '抓取中' }).waitFor()
  assert.equal(calls(record, on, 'POST').length, 1)
  // The fake clock is paused just after a poll, far from the next one, so no poll straddles the pause.
  await page.waitForResponse((r) => r.url().includes(`/v1/${routes[0]}`))
  await answered(page)
  await expectInterval(page, routes, 3000)
  await page.locator('[data-test=capture-switch]').click()
  await page.locator('[data-test=capture-state]', { hasText: '未开启' }).waitFor()
  assert.equal(calls(record, off, 'GET').length, 1)
  await expectNoPolling(page, routes[0], 15000)
}

describe('chat page', () => {
  test('lists 50 rows, appends the next page, filters, switches the capture, downloads and deletes', async () => {
    const { context, page, record } = await open('/chat-messages')
    await page.getByText('消息59').waitFor()
    assert.deepEqual(calls(record, 'chat/stats', 'GET')[0].query, {})
    assert.deepEqual(calls(record, 'chat/messages', 'GET')[0].query, { page: '1', page_size: '50' })
    assert.deepEqual(calls(record, 'packet-capture/packets', 'GET')[0].query, { cmd_id: '724', limit: '20' })
    assert.equal(await bodyRows(page).count(), 50)
    assert.deepEqual((await cellTexts(page, 3)).slice(0, 2), ['玩家59', '玩家58'])
    await page.locator('[data-test=total]', { hasText: '60' }).waitFor()
    await screenshot(page, 'chat-messages')

    await page.getByRole('button', { name: '加载更多' }).click()
    await page.getByText('消息00').waitFor()
    assert.deepEqual(calls(record, 'chat/messages', 'GET').at(-1).query, { page: '2', page_size: '50' })
    assert.equal(await bodyRows(page).count(), CHAT_ROWS)
    assert.equal(await page.getByRole('button', { name: '加载更多' }).count(), 0)

    const all = await downloadText(page, '下载文本')
    assert.match(all.name, /^chat_messages_\d+\.txt$/)
    assert.equal(all.lines.length, CHAT_ROWS)
    assert.deepEqual([all.lines[0], all.lines.at(-1)], [chatLine(59, '03-01 10:59'), chatLine(0, '03-01 10:00')])

    // Each refresh while capturing reads the first page again: a new line joins the top, none is repeated.
    await proveSwitchAndPolling(page, record, {
      on: 'enable/getChatMessage',
      off: 'disable/getChatMessage',
      routes: ['chat/stats', 'chat/messages', 'packet-capture/packets'],
    })
    assert.equal(await bodyRows(page).count(), CHAT_ROWS)
    const fresh = `(7999, 1, '新消息', ${BASE + 7200}, 999, '新人', '新人#s1', '甲盟', 9, 0, 1, '', 0)`
    gameSql(ctx.stack, `INSERT INTO chat_message (${CHAT_COLUMNS}) VALUES ${fresh};`)
    await page.locator('[data-test=capture-switch]').click()
    await page.getByText('新消息').waitFor()
    assert.equal((await cellTexts(page, 4))[0], '新消息')
    assert.equal(await bodyRows(page).count(), CHAT_ROWS + 1)
    await page.locator('[data-test=capture-switch]').click()
    await page.locator('[data-test=capture-state]', { hasText: '未开启' }).waitFor()

    const filters = [
      ['同盟', '乙盟', { alliance_name: '乙盟' }],
      ['玩家', '玩家1', { alliance_name: '乙盟', player_name: '玩家1' }],
      ['内容', '消息13', { alliance_name: '乙盟', player_name: '玩家1', content: '消息13' }],
    ]
    for (const [box, value, sent] of filters) {
      await page.getByPlaceholder(box).fill(value)
      await page.getByPlaceholder(box).press('Enter')
      await settle(page)
      await rowWith(page, '甲盟').first().waitFor({ state: 'detached' })
      assert.deepEqual(calls(record, 'chat/messages', 'GET').at(-1).query, { page: '1', page_size: '50', ...sent })
    }
    await page.getByText('已加载 1 / 1 条').waitFor()
    assert.deepEqual(await cellTexts(page, 4), ['消息13'])
    const some = await downloadText(page, '下载文本')
    assert.deepEqual(some.lines, [chatLine(13, '03-01 10:13')])

    await page.setViewportSize({ width: 768, height: 900 })
    await screenshot(page, 'chat-messages-768')
    await confirmDeleteAll(page)
    await page.getByText('暂无聊天消息').waitFor()
    const deletes = calls(record, 'chat/messages', 'DELETE')
    assert.equal(deletes.length, 1)
    assert.deepEqual(deletes[0].query, {})
    const left = await ctx.stack.api('GET', 'chat/messages', { session: ctx.admin })
    assert.equal(left.body.data.total, 0)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('manifesto page', () => {
  const line = (time, alliance, title, content) => `[${time}] [${alliance}] ${title}: ${content}`
  const ALL = [
    line('03-01 12:00', '丙盟', '讨伐令二', '再战'),
    line('03-01 11:00', '乙盟', '结盟书', '共守关隘'),
    line('03-01 10:00', '甲盟', '讨伐令', '集合攻城'),
  ]

  test('lists, shows a detail, downloads all or the selected rows, switches the capture and deletes', async () => {
    const { context, page, record } = await open('/manifesto')
    await page.getByText('共守关隘').waitFor()
    assert.deepEqual(calls(record, 'manifesto/stats', 'GET')[0].query, {})
    assert.deepEqual(calls(record, 'manifesto/list', 'GET')[0].query, { page: '1', page_size: '50' })
    assert.equal(calls(record, 'packet-capture/packets').length, 0)
    assert.deepEqual(await cellTexts(page, 5), ['讨伐令二', '结盟书', '讨伐令'])
    assert.equal(await page.getByRole('button', { name: '加载更多' }).count(), 0)

    await rowWith(page, '讨伐令').last().getByRole('button', { name: '详情' }).click()
    const detail = page.locator('[data-test=detail]')
    await detail.waitFor()
    for (const text of ['甲盟', '魏', '一服', '123,45', '集合攻城']) await detail.getByText(text, { exact: true }).waitFor()
    await screenshot(page, 'manifesto-detail')
    await page.keyboard.press('Escape')
    await detail.waitFor({ state: 'detached' })

    const all = await downloadText(page, '下载全部')
    assert.match(all.name, /^manifesto_\d+\.txt$/)
    assert.deepEqual(all.lines, ALL)
    const checks = page.locator('.el-table__body-wrapper .el-checkbox')
    await checks.nth(0).click()
    await checks.nth(2).click()
    const picked = await downloadText(page, '下载选中（2）')
    assert.match(picked.name, /^manifesto_selected_\d+\.txt$/)
    assert.deepEqual(picked.lines, [ALL[0], ALL[2]])
    await screenshot(page, 'manifesto')

    // The selection outlives the refreshes while capturing.
    await proveSwitchAndPolling(page, record, {
      on: 'enable/getManifesto',
      off: 'disable/getManifesto',
      routes: ['manifesto/stats', 'manifesto/list'],
    })
    await page.getByRole('button', { name: '下载选中（2）' }).waitFor()

    await page.getByPlaceholder('标题').fill('讨伐')
    await page.getByPlaceholder('内容').fill('集合')
    await page.getByPlaceholder('内容').press('Enter')
    await page.getByText('已加载 1 / 1 条').waitFor()
    const sent = { page: '1', page_size: '50', title: '讨伐', content: '集合' }
    assert.deepEqual(calls(record, 'manifesto/list', 'GET').at(-1).query, sent)
    await page.getByPlaceholder('同盟').fill('乙')
    await page.getByPlaceholder('同盟').press('Enter')
    // The empty table shows as the search starts; the count changes only with its answer.
    await page.getByText('已加载 0 / 0 条').waitFor()
    await page.getByText('暂无檄文').waitFor()
    assert.deepEqual(calls(record, 'manifesto/list', 'GET').at(-1).query, { ...sent, alliance_name: '乙' })
    for (const box of ['同盟', '标题', '内容']) await page.getByPlaceholder(box).fill('')
    await page.getByPlaceholder('内容').press('Enter')
    await page.getByText('已加载 3 / 3 条').waitFor()

    await confirmDeleteAll(page)
    await page.getByText('暂无檄文').waitFor()
    assert.equal(calls(record, 'manifesto/list', 'DELETE').length, 1)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

// Capturing on loopback needs root, as for the service itself.
describe('chat page packets', { skip: process.getuid?.() !== 0 }, () => {
  test('shows the captured packets of command 724 only', async () => {
    await ctx.stack.api('POST', 'packet-capture/start', { session: ctx.admin })
    await sendFrames(ctx.stack.capturePort, [maskedFrame(724, '{"line":"聊天包"}'), maskedFrame(2200, '{"zone":"禁地包"}')])
    // The capture loop reads asynchronously.
    const stats = () => ctx.stack.api('GET', 'packet-capture/stats', { session: ctx.admin })
    const captured = async () => (await stats()).body.data.total_packets
    for (let i = 0; i < 100 && (await captured()) < 2; i++) await new Promise((r) => setTimeout(r, 50))
    const { context, page, record } = await open('/chat-messages')
    await page.getByText('聊天包').first().waitFor()
    assert.deepEqual(calls(record, 'packet-capture/packets').at(-1).query, { cmd_id: '724', limit: '20' })
    assert.equal(await page.getByText('禁地包').count(), 0)
    await ctx.stack.api('POST', 'packet-capture/stop', { session: ctx.admin })
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('capture switch failures', () => {
  test('a server without the capture and a missing database are told apart', async () => {
    await (filled ??= fillDatabase())
    await ctx.stack.api('GET', 'disable/getManifesto', { session: ctx.admin })
    const { context, page, record } = await open('/manifesto')
    await page.locator('[data-test=capture-state]', { hasText: '未开启' }).waitFor()
    // A server build without the manifesto capture cannot run here: its answer is given by the browser.
    const notFound = { status: 404, contentType: 'application/json', body: '{"code":404,"message":"Not Found"}' }
    await page.route('**/v1/enable/getManifesto', (r) => r.fulfill(notFound))
    record.allowErrors = true
    await page.locator('[data-test=capture-switch]').click()
    await page.locator('.el-message', { hasText: '服务器不支持檄文抓取' }).waitFor()
    await page.unroute('**/v1/enable/getManifesto')

    await ctx.stack.api('POST', 'user/clearDatabase', { session: ctx.admin })
    await page.goto(`${ctx.stack.base}/#/chat-messages`)
    await page.getByText('请先在仪表盘选择数据库').waitFor()
    await page.locator('[data-test=capture-switch]').click()
    await page.locator('.el-message', { hasText: '请先选择数据库' }).waitFor()
    assert.equal(calls(record, 'enable/getChatMessage', 'POST').length, 1)
    await screenshot(page, 'chat-no-database')
    // Only the refused calls themselves are logged by the browser.
    assert.ok(record.problems.length > 0)
    for (const p of record.problems) assert.match(p, /status of (404|400) /)
    await context.close()
  })
})
