import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { stringify } from '../../src/api/query.js'

// The text the service has always been sent: each case was written by the form encoder the pages used before.
describe('stringify', () => {
  const cases = [
    ['plain values, a blank as %20', { a: 1, b: 'x y', c: true }, 'indices', 'a=1&b=x%20y&c=true'],
    ['an array as repeated names', { pos: [3000, 3001], start_time: 5 }, 'repeat', 'pos=3000&pos=3001&start_time=5'],
    ['an array with its indices', { pos: [3000, 3001], start_time: 5 }, 'indices', 'pos%5B0%5D=3000&pos%5B1%5D=3001&start_time=5'],
    ['null empty, undefined left out', { n: null, u: undefined, e: '' }, 'repeat', 'n=&e='],
    ['every reserved character escaped', { name: "中文 !'()*~-._&=+/?#%" }, 'repeat',
      'name=%E4%B8%AD%E6%96%87%20%21%27%28%29%2A~-._%26%3D%2B%2F%3F%23%25'],
    ['an object with its field names', { o: { a: 1, b: [1, 2] } }, 'indices', 'o%5Ba%5D=1&o%5Bb%5D%5B0%5D=1&o%5Bb%5D%5B1%5D=2'],
    ['an object, its array repeated', { o: { a: 1, b: [1, 2] } }, 'repeat', 'o%5Ba%5D=1&o%5Bb%5D=1&o%5Bb%5D=2'],
    ['names escaped too', { 'a b': 1, 'k[': 2 }, 'repeat', 'a%20b=1&k%5B=2'],
    ['an empty array, zero and false', { e: [], z: 0, f: false }, 'repeat', 'z=0&f=false'],
    ['a date in ISO form', { d: new Date(Date.UTC(2026, 0, 2, 3, 4, 5)) }, 'repeat', 'd=2026-01-02T03%3A04%3A05.000Z'],
    ['holes of an array with indices', { arr: [null, undefined, 'x'] }, 'indices', 'arr%5B0%5D=&arr%5B2%5D=x'],
    ['holes of a repeated array', { arr: [null, undefined, 'x'] }, 'repeat', 'arr=&arr=x'],
    ['a character beyond 16 bits', { emoji: '😀' }, 'repeat', 'emoji=%F0%9F%98%80'],
    ['objects in an array', { list: [{ a: 1 }, { a: 2 }] }, 'indices', 'list%5B0%5D%5Ba%5D=1&list%5B1%5D%5Ba%5D=2'],
  ]
  for (const [name, values, arrayFormat, want] of cases) test(name, () => assert.equal(stringify(values, { arrayFormat }), want))

  test('indices unless told', () => assert.equal(stringify({ a: [1] }), 'a%5B0%5D=1'))
  test('nothing to send', () => {
    for (const v of [undefined, null, {}, 'text', 5]) assert.equal(stringify(v), '')
  })
})
