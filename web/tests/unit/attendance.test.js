import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import {
  MEMBER_COLUMNS,
  attended,
  byCode,
  counts,
  groupOf,
  groupsOf,
  localDate,
  members,
  onLeave,
  safeFileName,
  taskRows,
  timeText,
} from '../../src/utils/attendance.js'
import { formatTime } from '../../src/utils/format.js'

// A task as the service sends it: members keyed by id, counts sometimes as text, one entry empty.
const task = {
  id: 7,
  name: '攻城 A',
  pos: 1230456,
  city_label: '洛阳',
  target_user_num: 10,
  user_list: {
    1: { name: '乙', group: '二组', atk_num: 2, dis_num: 0, atk_team_num: 3, dis_team_num: 0 },
    2: { name: '甲', group: '一组', atk_num: 0, dis_num: 0, is_leave: true, leave_reason: '出差' },
    3: { name: '丙', group: '一组', atk_num: '0', dis_num: '4', atk_team_num: '1', dis_team_num: '2' },
    4: { name: '丁', group: ' ', atk_num: 0, dis_num: 0 },
    5: null,
    6: { name: '戊', group: '二组', atk_num: 1, dis_num: 0, is_leave: true, leave_reason: '不该出现' },
  },
}
const cellValues = (row) => row.map((c) => (c && typeof c === 'object' ? c.value : c))

describe('attendance of one member', () => {
  const cases = [
    ['attacks', { atk_num: 1 }, true, false],
    ['defences as text', { dis_num: '3' }, true, false],
    ['zero as text', { atk_num: '0', dis_num: '0' }, false, false],
    ['no counts', {}, false, false],
    ['on leave and absent', { is_leave: 1 }, false, true],
    ['marked on leave yet present', { is_leave: true, atk_num: 2 }, true, false],
  ]
  for (const [name, m, present, leave] of cases) {
    test(name, () => {
      assert.equal(attended(m), present)
      assert.equal(onLeave(m), leave)
    })
  }
})

describe('names and groups', () => {
  test('names sort by code point, not by pinyin', () => {
    assert.deepEqual(['二组', '一组', 'B', 'A', '未分组'].sort(byCode), ['A', 'B', '一组', '二组', '未分组'])
    assert.equal(byCode('一组', '一组'), 0)
  })

  const groups = [
    [{ group: ' 一组 ' }, '一组'],
    [{ group: '' }, '未分组'],
    [{ group: '   ' }, '未分组'],
    [{ group: null }, '未分组'],
    [{}, '未分组'],
    [{ group: 3 }, '3'],
  ]
  for (const [m, want] of groups) test(`group of ${JSON.stringify(m)}`, () => assert.equal(groupOf(m), want))
})

describe('timeText', () => {
  const at = new Date(2024, 4, 6, 7, 8, 9).getTime() / 1000
  const cases = [
    [0, '不限'],
    ['0', '不限'],
    [-1, '不限'],
    [null, '不限'],
    [at, formatTime(at)],
    [String(at), formatTime(at)],
  ]
  for (const [value, want] of cases) test(`${JSON.stringify(value)}`, () => assert.equal(timeText(value), want))
})

describe('members of a task', () => {
  test('present members first, then by name; empty entries dropped', () => {
    assert.deepEqual(members(task).map((m) => m.name), ['丙', '乙', '戊', '丁', '甲'])
  })

  test('no task or no list has no members', () => {
    assert.deepEqual(members(null), [])
    assert.deepEqual(members({}), [])
    assert.deepEqual(groupsOf({}), [])
    assert.deepEqual(counts([]), { total: 0, present: 0, leave: 0 })
  })

  test('groups in code-point order, the blank group under its own name', () => {
    const out = groupsOf(task).map(([g, list]) => [g, list.map((m) => m.name)])
    assert.deepEqual(out, [['一组', ['丙', '甲']], ['二组', ['乙', '戊']], ['未分组', ['丁']]])
  })

  test('a present member marked on leave counts as present only', () => {
    assert.deepEqual(counts(members(task)), { total: 5, present: 3, leave: 1 })
  })
})

describe('taskRows', () => {
  const rows = taskRows(task)

  test('title, column names, then the totals over every member', () => {
    assert.deepEqual(cellValues(rows[0]), ['攻城 A', '坐标 123,456 洛阳', '目标 10 人', '出勤 3 人', '请假 1 人'])
    assert.deepEqual(cellValues(rows[1]), MEMBER_COLUMNS)
    assert.deepEqual(cellValues(rows[2]), ['合计', '5 人', 4, 2, 3, 4, '出勤 3', '请假 1', ''])
  })

  test('each group: a separator across every column, its members, its subtotal', () => {
    const separator = rows[3][0]
    assert.equal(separator.value, '【一组】')
    assert.equal(separator.columnSpan, MEMBER_COLUMNS.length)
    assert.deepEqual(cellValues(rows[4]), ['丙', '一组', '1', '2', '0', '4', '是', '否', ''])
    assert.deepEqual(cellValues(rows[5]), ['甲', '一组', undefined, undefined, 0, 0, '否', '是', '出差'])
    assert.deepEqual(cellValues(rows[6]), ['一组 小计', '2 人', 1, 2, 0, 4, '出勤 1', '请假 1', ''])
    // Three head rows; a separator and a subtotal around each group of two, two and one members.
    assert.equal(rows.length, 3 + (2 + 2) + (2 + 2) + (2 + 1))
  })

  test('a leave reason shows only beside a leave mark', () => {
    const wu = rows.find((r) => r[0] === '戊')
    assert.deepEqual(cellValues(wu).slice(6), ['是', '是', '不该出现'])
    const ding = rows.find((r) => r[0] === '丁')
    assert.deepEqual(cellValues(ding).slice(6), ['否', '否', ''])
  })

  test('a task without a name, place or target: its id, no place, its head count', () => {
    const bare = { id: 9, pos: 0, user_list: { 1: { name: 'a', atk_num: 1 } } }
    assert.deepEqual(cellValues(taskRows(bare)[0]), ['任务 9', '坐标 ', '目标 1 人', '出勤 1 人', '请假 0 人'])
  })
})

describe('file names and dates', () => {
  const names = [
    ['a/b\\c:d*e?f"g<h>i|j', 'a_b_c_d_e_f_g_h_i_j'],
    ['攻城 第1次', '攻城 第1次'],
    [null, ''],
    [undefined, ''],
  ]
  for (const [name, want] of names) test(`safeFileName ${JSON.stringify(name)}`, () => assert.equal(safeFileName(name), want))

  test('localDate pads month and day', () => {
    assert.equal(localDate(new Date(2024, 0, 5, 23, 59)), '2024-01-05')
    assert.equal(localDate(new Date(2025, 11, 31)), '2025-12-31')
  })
})
