// The packet capture and forbidden-zone pages, with game frames captured from loopback by the real service.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { answered, asked, calls, enter, expectInterval, expectNoPolling, openPage, screenshot, useStack } from './harness.js'
import { maskedFrame, sendFrames } from './game_traffic.js'

// Capturing on loopback needs root, as for the service itself.
const canCapture = process.getuid?.() === 0
if (!canCapture) console.log('# skipped: capturing on loopback needs root')
const ctx = useStack({ before, after }, { signIn: true })

async function capturedCount() {
  const r = await ctx.stack.api('GET', 'packet-capture/stats', { session: ctx.admin })
  return r.body.data.total_packets
}

// Sends frames and waits until the capture store holds them (the capture loop reads asynchronously).
async function capture(frames) {
  const want = (await capturedCount()) + frames.length
  await sendFrames(ctx.stack.capturePort, frames)
  for (let i = 0; i < 200 && (await capturedCount()) < want; i++) await new Promise((r) => setTimeout(r, 50))
  assert.ok((await capturedCount()) >= want, 'the service did not capture the frames')
}

async function adminPage(route) {
  const p = await openPage(ctx.browser)
  await p.page.clock.install()
  await enter(p.page, ctx.stack.base, ctx.admin, route)
  return p
}

describe('packet capture page', { skip: !canCapture }, () => {
  test('starts, shows the captured packets, polls every 2 s while running and stops', async () => {
    const { context, page, record } = await adminPage('/packet-capture')
    await page.locator('[data-test=capture-state]', { hasText: '已停止' }).waitFor()
    // The state reads 已停止 before the first answer too.
    await asked(page, record, 'packet-capture/packets')
    await answered(page)
    assert.deepEqual(calls(record, 'packet-capture/packets')[0].query, { limit: '100' })
    assert.equal(calls(record, 'packet-capture/stats').length, 1)
    await expectNoPolling(page, 'packet-capture/stats', 10000)
    await page.clock.resume()

    await page.getByRole('button', { name: '开始抓包' }).click()
    await page.locator('[data-test=capture-state]', { hasText: '运行中' }).waitFor()
    assert.equal(calls(record, 'packet-capture/start', 'POST').length, 1)
    await capture([maskedFrame(2200, '{"zone":"禁地甲"}'), maskedFrame(724, '{"chat":"你好"}')])
    await expectInterval(page, ['packet-capture/stats', 'packet-capture/packets'], 2000)
    await page.getByText('禁地甲').first().waitFor()
    await page.locator('[data-test=total-packets]', { hasText: '2' }).waitFor()
    assert.match(await page.locator('[data-test=run-time] .value').innerText(), /^\d\d:\d\d$/)

    for (const kind of ['csv', 'json']) {
      const href = await page.locator(`[data-test=export-${kind}]`).getAttribute('href')
      assert.equal(href, `/v1/packet-capture/export/${kind}?session_id=${ctx.admin}`)
      const r = await fetch(ctx.stack.base + href)
      assert.equal(r.status, 200)
      assert.match(r.headers.get('content-disposition'), new RegExp(`\\.${kind}$`))
    }
    await screenshot(page, 'packet-capture')
    await page.clock.resume()
    await page.getByRole('button', { name: '停止抓包' }).click()
    await page.locator('[data-test=capture-state]', { hasText: '已停止' }).waitFor()
    assert.equal(calls(record, 'packet-capture/stop', 'POST').length, 1)
    // The run's time stays once stopped, and no longer counts on.
    const ran = await page.locator('[data-test=run-time] .value').innerText()
    assert.match(ran, /^\d\d:\d\d$/)
    await page.clock.runFor(5000)
    assert.equal(await page.locator('[data-test=run-time] .value').innerText(), ran)
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('forbidden zone page', { skip: !canCapture }, () => {
  test('lists the packets of command 2200 every 5 s and filters them', async () => {
    await ctx.stack.api('POST', 'packet-capture/start', { session: ctx.admin })
    await capture([maskedFrame(2200, '{"zone":"禁地乙"}'), maskedFrame(2200, '{"zone":"禁地丙"}'), maskedFrame(724, '{"chat":"无关"}')])
    const { context, page, record } = await adminPage('/forbidden-zone')
    await page.getByText('禁地丙').first().waitFor()
    assert.deepEqual(calls(record, 'packet-capture/packets')[0].query, { cmd_id: '2200', limit: '200' })
    assert.equal(await page.getByText('无关').count(), 0)
    await expectInterval(page, ['packet-capture/stats', 'packet-capture/packets'], 5000)
    await page.getByPlaceholder('筛选内容').fill('禁地乙')
    await page.getByText('禁地丙').first().waitFor({ state: 'detached' })
    await page.getByText('禁地乙').first().waitFor()
    await screenshot(page, 'forbidden-zone')
    await page.getByRole('button', { name: '停止抓包' }).click()
    await page.locator('[data-test=capture-state]', { hasText: '已停止' }).waitFor()
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})
