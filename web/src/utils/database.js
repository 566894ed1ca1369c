// The create form's values trimmed, with the name and display name filled from the other parts; null when
// nothing names the database.
export function databaseNames(form) {
  const v = {}
  for (const key of ['name', 'display_name', 'server', 'season', 'alliance_name', 'state']) v[key] = String(form[key] ?? '').trim()
  if (![v.name, v.display_name, v.server, v.season, v.alliance_name].some(Boolean)) return null
  // Both fall back on what the user typed: an empty display name takes the name only when one was given.
  const given = { ...v }
  if (!v.name) v.name = [given.server, given.season, given.alliance_name, given.display_name].filter(Boolean).join('#')
  if (!v.display_name) v.display_name = given.name || [given.server, given.season, given.alliance_name].filter(Boolean).join(' · ')
  return v
}
