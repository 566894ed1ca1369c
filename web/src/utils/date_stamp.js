// The local date as yyyymmdd, with withTime its time as HHMMSS after it, for file names.
export function dateStamp(withTime = false, d = new Date()) {
  const p = (n) => String(n).padStart(2, '0')
  const day = `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}`
  return withTime ? `${day}${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}` : day
}
