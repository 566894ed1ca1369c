// Fills the bound game database as a busy season leaves it: the members of fillAlliance, siege reports at the
// tasks' places inside their windows, battle reports over many places, and the siege tasks.
import { gameSql } from '../tests/harness.js'
import { fillAlliance } from './alliance_fill.js'

export const BUSY = { members: 2000, sieges: 20000, battles: 20000, places: 1600, tasks: 500 }

const NOW = Math.floor(Date.now() / 1000)
const GROUPS = 6

// A task's place: one per task, apart from the battlefields'.
const taskPos = (t) => (2000 + t) * 10000 + 3000

export function fillTasks(stack, count, members = 0) {
  const tasks = []
  for (let t = 1; t <= count; t++) {
    const start = NOW - (count - t + 2) * 7200
    const group = `${(t % GROUPS) + 1}组`
    const target = Math.ceil(members / GROUPS)
    tasks.push(`(${t % 3 ? 1 : 0}, '任务${t}', ${start}, ${start + 3600}, ${taskPos(t)}, '["${group}"]', ${target}, ${Math.floor(target * 0.7)}, ${t % 5}, NULL, ${start - 600})`)
  }
  gameSql(stack, `INSERT INTO task (status, name, time, end_time, pos, target, target_user_num, complete_user_num,
    leave_user_num, user_list, created_at) VALUES ${tasks.join(',')};`)
}

// Battle reports over places in the comma form, members attacking; gives nothing.
export function fillBattles(stack, count, places, members) {
  const rows = []
  for (let i = 1; i <= count; i++) {
    const p = i % places
    const atk = (i % members) + 1
    const def = ((i * 7) % members) + 1
    rows.push(`(${9000000 + i}, ${NOW - i * 30}, '${100 + (p % 40) * 10},${100 + Math.floor(p / 40) * 10}', '战场${p}', '成员${atk}', '我盟', '敌${def}', '敌盟${p % 12}', ${i * 100})`)
  }
  gameSql(stack, `INSERT INTO battle_report (battle_id, time, wid, wid_name, attack_name, attack_union_name, defend_name,
    defend_union_name, attack_hp) VALUES ${rows.join(',')};`)
}

export function fillSieges(stack, count, tasks, members) {
  const rows = []
  for (let i = 1; i <= count; i++) {
    const t = (i % tasks) + 1
    const start = NOW - (tasks - t + 2) * 7200
    rows.push(`(${i}, '成员${(i % members) + 1}', ${taskPos(t)}, ${start + (i % 3600)}, ${i % 2}, 1)`)
  }
  gameSql(stack, `INSERT INTO reports (battle_id, attack_name, wid, time, garrison, attack_base_heroid) VALUES ${rows.join(',')};`)
}

export function fillBusySeason(stack, size = BUSY) {
  fillAlliance(stack, size.members)
  fillTasks(stack, size.tasks, size.members)
  fillBattles(stack, size.battles, size.places, size.members)
  fillSieges(stack, size.sieges, size.tasks, size.members)
}
