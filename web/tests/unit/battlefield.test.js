import assert from 'node:assert/strict'
import { beforeEach, describe, test } from 'node:test'
import { DEFAULT_RADIUS, PRESETS_KEY, isPresetRange, loadPresets, rangeBounds, removePreset, savePreset } from '../../src/utils/battlefield.js'

// The browser's storage, kept in memory.
class MemoryStorage {
  #items = new Map()
  getItem(key) {
    return this.#items.has(key) ? this.#items.get(key) : null
  }
  setItem(key, value) {
    this.#items.set(key, String(value))
  }
  removeItem(key) {
    this.#items.delete(key)
  }
}

describe('rangeBounds', () => {
  const open = { x: null, y: null, radius: DEFAULT_RADIUS }
  const cases = [
    ['all four bounds', 'bounds', { minX: 1, maxX: 2, minY: 3, maxY: 4 }, open, { min_x: 1, max_x: 2, min_y: 3, max_y: 4 }],
    ['blank bounds stay open', 'bounds', { minX: null, maxX: '', minY: undefined, maxY: 7 }, open, { max_y: 7 }],
    ['zero is a bound', 'bounds', { minX: 0, maxX: 0, minY: null, maxY: null }, open, { min_x: 0, max_x: 0 }],
    ['typed numbers', 'bounds', { minX: '5', maxX: 'x', minY: null, maxY: null }, open, { min_x: 5 }],
    ['centre and radius', 'centre', {}, { x: 100, y: 200, radius: 10 }, { min_x: 90, max_x: 110, min_y: 190, max_y: 210 }],
    ['radius zero is the point', 'centre', {}, { x: 5, y: 6, radius: 0 }, { min_x: 5, max_x: 5, min_y: 6, max_y: 6 }],
    ['no radius takes the default', 'centre', {}, { x: 50, y: 50, radius: null }, { min_x: 30, max_x: 70, min_y: 30, max_y: 70 }],
    ['negative radius takes the default', 'centre', {}, { x: 50, y: 50, radius: -3 }, { min_x: 30, max_x: 70, min_y: 30, max_y: 70 }],
    ['an axis without a centre stays open', 'centre', {}, { x: 10, y: '', radius: 5 }, { min_x: 5, max_x: 15 }],
    ['the range may pass below zero', 'centre', {}, { x: 5, y: 5, radius: 20 }, { min_x: -15, max_x: 25, min_y: -15, max_y: 25 }],
    ['centre mode ignores typed bounds', 'centre', { minX: 1, maxX: 2 }, open, {}],
  ]
  for (const [name, mode, bounds, centre, want] of cases) {
    test(name, () => assert.deepEqual(rangeBounds(mode, bounds, centre), want))
  }
})

describe('range presets', () => {
  beforeEach(() => {
    globalThis.localStorage = new MemoryStorage()
  })

  const stored = [
    ['nothing stored', null, []],
    ['unreadable text', '{oops', []],
    ['not a list', '{"name":"a"}', []],
    ['entries without a name are dropped', '[null, 3, {"minX": 1}, {"name": "  "}, {"name": "ok"}]', [
      { name: 'ok', minX: null, maxX: null, minY: null, maxY: null },
    ]],
    ['bounds read as numbers or open', '[{"name":"a","minX":"5","maxX":"","minY":"x","maxY":0}]', [
      { name: 'a', minX: 5, maxX: null, minY: null, maxY: 0 },
    ]],
  ]
  for (const [name, text, want] of stored) {
    test(`load: ${name}`, () => {
      if (text !== null) localStorage.setItem(PRESETS_KEY, text)
      assert.deepEqual(loadPresets(), want)
    })
  }

  test('a saved range loads back; one of the same name is replaced and goes last', () => {
    let list = savePreset([], 'north', { min_x: 1, max_x: 2 })
    list = savePreset(list, 'south', { min_y: 0, max_y: 9 })
    list = savePreset(list, 'north', { min_x: 3 })
    const want = [
      { name: 'south', minX: null, maxX: null, minY: 0, maxY: 9 },
      { name: 'north', minX: 3, maxX: null, minY: null, maxY: null },
    ]
    assert.deepEqual(list, want)
    assert.deepEqual(loadPresets(), want)
  })

  test('removing a range keeps the others, and an unknown name changes nothing', () => {
    let list = savePreset(savePreset([], 'a', {}), 'b', { max_x: 4 })
    list = removePreset(list, 'a')
    list = removePreset(list, 'missing')
    assert.deepEqual(list.map((p) => p.name), ['b'])
    assert.deepEqual(loadPresets(), list)
  })
})

describe('isPresetRange', () => {
  const p = { name: '南线', minX: 50, maxX: 350, minY: null, maxY: 450 }
  const cases = [
    ['the same bounds, one side open', { min_x: 50, max_x: 350, max_y: 450 }, true],
    ['one bound edited', { min_x: 50, max_x: 350, max_y: 250 }, false],
    ['an open side given', { min_x: 50, max_x: 350, min_y: 0, max_y: 450 }, false],
    ['a given side left open', { min_x: 50, max_y: 450 }, false],
  ]
  for (const [name, query, want] of cases) test(name, () => assert.equal(isPresetRange(p, query), want))
})
