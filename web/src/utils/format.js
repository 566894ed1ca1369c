// Local date and time of Unix seconds, milliseconds or an ISO text.
export function formatTime(value) {
  if (value === null || value === undefined || value === '') return ''
  let d
  if (typeof value === 'number') d = new Date(value < 1e12 ? value * 1000 : value)
  else d = new Date(value)
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 1971) return ''
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

// Seconds as mm:ss; minutes keep counting past an hour.
export function formatDuration(seconds) {
  const s = Math.max(0, Math.floor(seconds))
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`
}

// Saves a blob as a file through a temporary link.
export function saveBlob(blob, fileName) {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = fileName
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 0)
}

// Saves text as a file.
export function saveText(text, fileName) {
  saveBlob(new Blob([text], { type: 'text/plain;charset=utf-8' }), fileName)
}

// A map position number as "x,y": y is its last four digits.
export function formatPosition(pos) {
  const n = Number(pos)
  if (!Number.isFinite(n) || n <= 0) return ''
  return `${Math.floor(n / 10000)},${n % 10000}`
}

// A count with the locale's digit grouping; blank when absent.
// One formatter for every cell: toLocaleString builds a new one on each call, which a page of numbers feels.
const NUMBER_FORMAT = new Intl.NumberFormat('zh-CN')
export function formatNumber(v) {
  return v === null || v === undefined ? '' : NUMBER_FORMAT.format(Number(v))
}

// The count line of a ranking the route cuts at a limit: both figures once the cut leaves members out.
//   total: the members ranked before the cut; missing, the rows shown are all there are
export function rankCountText(shown, total) {
  if (Number.isFinite(total) && total > shown) return `前 ${formatNumber(shown)} 名 / 共 ${formatNumber(total)} 人`
  return `共 ${formatNumber(shown)} 人`
}
