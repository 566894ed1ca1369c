import { formatPosition, formatTime } from './format.js'
import { headerRow, saveWorkbook } from './workbook.js'

// A task's attendance as the page and its workbooks show it; a member attended with any report, and counts
// as on leave only when marked and absent (the service's own rule).
export const attended = (m) => Number(m.atk_num) > 0 || Number(m.dis_num) > 0
export const onLeave = (m) => Boolean(m.is_leave) && !attended(m)

export const MEMBER_COLUMNS = ['名字', '分组', '主力(队)', '拆迁(队)', '主力次数', '拆迁次数', '是否出勤', '请假', '请假原因']
const COLUMN_WIDTHS = [16, 12, 10, 10, 10, 10, 10, 8, 24]
const NO_GROUP = '未分组'
// Names in code-point order, as the service sorts them: 一组 before 二组.
export const byCode = (a, b) => (a < b ? -1 : a > b ? 1 : 0)
const byName = (a, b) => byCode(String(a.name), String(b.name))

// A bound of a task's time window; 0 leaves that side open.
export const timeText = (t) => (Number(t) > 0 ? formatTime(Number(t)) : '不限')

export const groupOf = (m) => String(m.group ?? '').trim() || NO_GROUP

// The member entries of a task, present members first, then by name.
export function members(task) {
  const list = Object.values(task?.user_list ?? {}).filter(Boolean)
  return list.sort((a, b) => attended(b) - attended(a) || byName(a, b))
}

// Members by group, groups in name order.
export function groupsOf(task) {
  const out = new Map()
  for (const m of members(task)) {
    const g = groupOf(m)
    if (!out.has(g)) out.set(g, [])
    out.get(g).push(m)
  }
  return [...out.entries()].sort(([a], [b]) => byCode(a, b))
}

export function counts(list) {
  return { total: list.length, present: list.filter(attended).length, leave: list.filter(onLeave).length }
}

const bold = (value) => ({ value, fontWeight: 'bold' })
const sum = (list, key) => list.reduce((n, m) => n + (Number(m[key]) || 0), 0)

// A subtotal over members: label, head count, the four sums, present and leave counts.
function subtotal(label, list, style) {
  const c = counts(list)
  const sums = ['atk_team_num', 'dis_team_num', 'atk_num', 'dis_num'].map((k) => sum(list, k))
  const cells = [label, `${c.total} 人`, ...sums]
  return [...cells, `出勤 ${c.present}`, `请假 ${c.leave}`, ''].map((v) => (v === '' ? '' : style(v)))
}

function memberRow(m) {
  const cells = [m.name, groupOf(m), m.atk_team_num, m.dis_team_num, m.atk_num, m.dis_num]
  return [...cells, attended(m) ? '是' : '否', m.is_leave ? '是' : '否', m.is_leave ? m.leave_reason || '' : '']
}

// The rows of one task: title, column names, totals, then per group a separator, its members and a subtotal.
export function taskRows(task) {
  const all = members(task)
  const c = counts(all)
  const pos = formatPosition(task.pos)
  const place = task.city_label ? ` ${task.city_label}` : ''
  const title = [task.name || `任务 ${task.id}`, `坐标 ${pos}${place}`, `目标 ${task.target_user_num ?? c.total} 人`]
  const rows = [[...title, `出勤 ${c.present} 人`, `请假 ${c.leave} 人`].map(bold), headerRow(MEMBER_COLUMNS)]
  rows.push(subtotal('合计', all, bold))
  for (const [group, list] of groupsOf(task)) {
    const span = MEMBER_COLUMNS.length
    rows.push([{ value: `【${group}】`, fontWeight: 'bold', backgroundColor: '#EEF3FA', columnSpan: span }])
    for (const m of list) rows.push(memberRow(m))
    rows.push(subtotal(`${group} 小计`, list, bold))
  }
  return rows
}

// A task name as a file name: characters that file systems refuse become underscores.
export const safeFileName = (name) => String(name ?? '').replace(/[\\/:*?"<>|]/g, '_')

const columns = COLUMN_WIDTHS.map((width) => ({ width }))

export function saveTaskWorkbook(task) {
  return saveWorkbook([{ sheet: '考勤表', rows: taskRows(task), columns }], `${safeFileName(task.name)}考勤表.xlsx`)
}

// The local date as yyyy-mm-dd.
export function localDate(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

export function saveSummaryWorkbook(tasks) {
  const date = localDate()
  const rows = [[bold(`攻城考勤汇总 ${date}`)], ...tasks.flatMap(taskRows)]
  return saveWorkbook([{ sheet: '考勤汇总', rows, columns }], `攻城考勤汇总_${date}.xlsx`)
}
