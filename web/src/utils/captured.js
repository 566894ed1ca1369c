import { saveText } from './format.js'

// "MM-DD HH:mm" of Unix seconds, local time.
export function shortTime(seconds) {
  const d = new Date(Number(seconds) * 1000)
  if (Number.isNaN(d.getTime())) return ''
  const p = (n) => String(n).padStart(2, '0')
  return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

// Saves rows as text, one "[MM-DD HH:mm] [alliance] who: content" line each; who(row) names the writer.
export function saveRowsText(list, who, prefix) {
  const lines = list.map((r) => `[${shortTime(r.time)}] [${r.alliance_name ?? ''}] ${who(r)}: ${r.content ?? ''}`)
  saveText(lines.join('\n'), `${prefix}_${Date.now()}.txt`)
}
