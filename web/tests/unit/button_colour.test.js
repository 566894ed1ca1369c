// The build serves el-button's colour library with a stand-in that throws (vite.config.js): no button may set a
// custom colour.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

const SRC = new URL('../../src/', import.meta.url).pathname
const vueFiles = readdirSync(SRC, { recursive: true }).filter((f) => f.endsWith('.vue'))
const COLOURED_BUTTON = /<el-button\b[^>]*?\s:?color\s*=/s

test('no el-button sets a custom colour', () => {
  const found = vueFiles.filter((f) => COLOURED_BUTTON.test(readFileSync(join(SRC, f), 'utf8')))
  assert.deepEqual(found, [])
})

test('the check sees a colour set over several lines', () => {
  assert.match('<el-button\n  type="primary"\n  :color="brand"\n>', COLOURED_BUTTON)
  assert.doesNotMatch('<el-button type="primary" class="colorful">', COLOURED_BUTTON)
})
