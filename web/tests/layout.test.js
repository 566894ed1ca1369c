// The layout's side menu (the active item, the capture tools' submenu) and the header's account menu.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { bindGameDatabase, enter, openPage, useStack } from './harness.js'

const ctx = useStack({ before, after }, { signIn: true })

const item = (page, name) => page.locator('.side-menu .el-menu-item', { hasText: name })
const active = (page) => page.locator('.side-menu .el-menu-item.is-active').allInnerTexts()
const captureTools = (page) => page.locator('.side-menu .el-sub-menu__title', { hasText: '抓包工具' })
const goTo = async (page, route) => {
  await page.goto(`${ctx.stack.base}/#${route}`)
  await page.waitForURL((u) => u.hash === `#${route}`)
}

describe('side menu', () => {
  test('marks the page shown and opens the submenu that holds it, however the page was reached', async () => {
    // The pages under the menu ask for a game database.
    await bindGameDatabase(ctx.stack, ctx.admin, { name: 'l1#layout', server: 'l1' })
    const { context, page, record } = await openPage(ctx.browser)
    await enter(page, ctx.stack.base, ctx.admin, '/chat-messages')
    await item(page, '聊天消息').and(page.locator('.is-active')).waitFor()
    assert.deepEqual(await active(page), ['聊天消息'])
    assert.equal(await item(page, '檄文').isVisible(), true)

    // Folded by its title, it stays folded while a page outside it is shown.
    await captureTools(page).click()
    await item(page, '檄文').waitFor({ state: 'hidden' })
    await item(page, '运行日志').click()
    await page.waitForURL((u) => u.hash === '#/logs')
    assert.deepEqual(await active(page), ['运行日志'])
    assert.equal(await item(page, '檄文').isVisible(), false)

    // A page inside it, reached by its address, opens it again.
    await goTo(page, '/manifesto')
    await item(page, '檄文').and(page.locator('.is-active')).waitFor()
    assert.deepEqual(await active(page), ['檄文'])
    await item(page, '数据包抓取').click()
    await page.waitForURL((u) => u.hash === '#/packet-capture')
    assert.deepEqual(await active(page), ['数据包抓取'])
    assert.deepEqual(record.problems, [])
    await context.close()
  })
})

describe('account menu', () => {
  const scripts = (page) =>
    page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.js')))
  // Its dropdown and popper code load on the first use, whichever way the menu is opened.
  const ways = [
    { name: 'a click', open: (page) => page.locator('.user-name').click() },
    {
      name: 'Enter on the focused name',
      open: async (page) => {
        await page.locator('.user-name').focus()
        await page.keyboard.press('Enter')
      },
    },
  ]
  for (const way of ways) {
    test(`is drawn and loaded when first opened, by ${way.name}, not with every page`, async () => {
      const { context, page, record } = await openPage(ctx.browser)
      await enter(page, ctx.stack.base, ctx.admin)
      await page.getByText('你好，').waitFor()
      assert.equal(await page.locator('.el-dropdown-menu').count(), 0)
      assert.deepEqual((await scripts(page)).filter((p) => /AccountMenu|dropdown/i.test(p)), [])
      await way.open(page)
      await page.getByRole('menuitem', { name: '系统数据库' }).waitFor()
      await page.getByRole('menuitem', { name: '退出登录' }).waitFor()
      assert.equal((await scripts(page)).filter((p) => /AccountMenu/.test(p)).length, 1)
      assert.deepEqual(record.problems, [])
      await context.close()
    })
  }
})
