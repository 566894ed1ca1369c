import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { pagerMore, pagerPages } from '../../src/utils/pager.js'

// The numbers Element Plus's pagination showed between the first and the last page (pager-count 7 and 5).
describe('pagerPages', () => {
  const cases = [
    ['one page', 1, 1, 7, [], { prev: false, next: false }],
    ['every page fits', 4, 7, 7, [2, 3, 4, 5, 6], { prev: false, next: false }],
    ['at the start of many', 1, 27, 7, [2, 3, 4, 5, 6], { prev: false, next: true }],
    ['still at the start', 4, 27, 7, [2, 3, 4, 5, 6], { prev: false, next: true }],
    ['in the middle', 10, 27, 7, [8, 9, 10, 11, 12], { prev: true, next: true }],
    ['near the end', 24, 27, 7, [22, 23, 24, 25, 26], { prev: true, next: false }],
    ['on the last page', 27, 27, 7, [22, 23, 24, 25, 26], { prev: true, next: false }],
    ['a phone: five at the start', 1, 27, 5, [2, 3, 4], { prev: false, next: true }],
    ['a phone: five in the middle', 10, 27, 5, [9, 10, 11], { prev: true, next: true }],
  ]
  for (const [name, page, pageCount, count, pages, more] of cases) {
    test(name, () => {
      assert.deepEqual(pagerPages(page, pageCount, count), pages)
      assert.deepEqual(pagerMore(page, pageCount, count), more)
    })
  }
})
