import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { formatDuration, formatNumber, formatPosition, formatTime, rankCountText } from '../../src/utils/format.js'

// Built from local date parts, so the cases hold in any time zone.
const local = new Date(2024, 0, 2, 3, 4, 5)
const seconds = local.getTime() / 1000

describe('formatTime', () => {
  const cases = [
    ['Unix seconds', seconds, '2024-01-02 03:04:05'],
    ['milliseconds', local.getTime(), '2024-01-02 03:04:05'],
    ['ISO text', local.toISOString(), '2024-01-02 03:04:05'],
    // 1e12 is the first value read as milliseconds: both name the same moment.
    ['1e9 seconds and 1e12 ms agree', 1e9, formatTime(1e12)],
    ['null', null, ''],
    ['undefined', undefined, ''],
    ['empty text', '', ''],
    ['unreadable text', 'soon', ''],
    ['zero, no time set', 0, ''],
    ['a day into 1970', 86400, ''],
  ]
  for (const [name, value, want] of cases) test(name, () => assert.equal(formatTime(value), want))

  test('the year 1971 is the first shown', () => {
    assert.equal(formatTime(new Date(1971, 0, 1).getTime() / 1000), '1971-01-01 00:00:00')
    assert.equal(formatTime(new Date(1970, 11, 31, 23, 59, 59).getTime() / 1000), '')
  })
})

describe('formatDuration', () => {
  const cases = [
    [0, '00:00'],
    [59.9, '00:59'],
    [60, '01:00'],
    [3599, '59:59'],
    [3600, '60:00'],
    [6000, '100:00'],
    [-5, '00:00'],
  ]
  for (const [value, want] of cases) test(`${value} s`, () => assert.equal(formatDuration(value), want))
})

describe('formatPosition', () => {
  const cases = [
    [1230456, '123,456'],
    [1000005, '100,5'],
    [10000, '1,0'],
    [9999, '0,9999'],
    ['12340056', '1234,56'],
    [0, ''],
    [-1230456, ''],
    [null, ''],
    [undefined, ''],
    ['abc', ''],
  ]
  for (const [value, want] of cases) test(`${JSON.stringify(value)}`, () => assert.equal(formatPosition(value), want))
})

describe('formatNumber', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [999, '999'],
    [1234567, '1,234,567'],
    [-1234, '-1,234'],
    ['42000', '42,000'],
    [2 ** 53, '9,007,199,254,740,992'],
  ]
  for (const [value, want] of cases) test(`${JSON.stringify(value)}`, () => assert.equal(formatNumber(value), want))
})

describe('rankCountText', () => {
  const cases = [
    ['cut by the limit', 500, 2000, '前 500 名 / 共 2,000 人'],
    ['all ranked rows shown', 37, 37, '共 37 人'],
    ['no total from the route', 500, undefined, '共 500 人'],
    ['none ranked', 0, 0, '共 0 人'],
  ]
  for (const [name, shown, total, want] of cases) test(name, () => assert.equal(rankCountText(shown, total), want))
})
