// Fills the bound game database with an alliance of count members: roster, yesterday's wu, land records and the
// personal leaderboard, for the measuring and screenshot scripts.
import { gameSql } from '../tests/harness.js'

const NOW = Math.floor(Date.now() / 1000)
const yesterday = new Date(Date.now() - 86400000).toLocaleDateString('sv-SE', { timeZone: 'Asia/Shanghai' })

export function fillAlliance(stack, count) {
  const members = []
  const snaps = []
  const personal = []
  const lands = []
  for (let i = 1; i <= count; i++) {
    const group = `${(i % 6) + 1}组`
    members.push(`(${100000 + i}, '成员${i}', ${i * 37}, ${i * 11}, ${(i % 1500) * 10000 + (i % 1000)}, ${900000 - i * 13}, ${i * 1234}, '${group}', ${NOW - i * 3600})`)
    snaps.push(`(${100000 + i}, '成员${i}', '${group}', ${i * 1000}, 0, '${yesterday}', 0)`)
    lands.push(`(${100000 + i}, '成员${i}', ${(i % 1500) * 10000 + (i % 1000)}, '${(i % 9) + 1}级地', ${(i % 9) + 1}, ${NOW - i * 600}, ${i}, ${i % 3 ? 1 : 0}, '守军', '2026-03-01 10:00:00')`)
    personal.push(`(${i}, ${200000 + i}, '玩家${i}', ${900000 - i}, 0, 3, 0, ${i % 90}, 1, 1, 0, '', '', 0, 0, ${NOW})`)
  }
  gameSql(stack, `
    INSERT INTO team_user (id, name, contribute_total, contribute_week, pos, power, wu, "group", join_time) VALUES ${members.join(',')};
    INSERT INTO wu_snapshot (player_id, player_name, group_name, wu, power, snapshot_date, captured_at) VALUES ${snaps.join(',')};
    INSERT INTO land_record (player_id, player_name, land_pos, land_name, land_level, attack_time, battle_id, is_success, defender_name, created_at) VALUES ${lands.join(',')};
    INSERT INTO personal_leaderboard (rank, user_id, name, power, area, region, force, land_count, fort_count, branch_city_count, shu_cheng_count, role_id, show_info, refresh_time, source_cmd, capture_time) VALUES ${personal.join(',')};
  `)
}
