// The coordinate range of the battlefield page and its ranges saved in this browser.
export const PRESETS_KEY = 'battlefield_range_presets_v2'
export const DEFAULT_RADIUS = 20

const given = (v) => v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v))

// The bounds of a range typed as bounds, or as a centre and a radius; an axis without a value stays open.
export function rangeBounds(mode, bounds, centre) {
  let b = bounds
  if (mode === 'centre') {
    const r = given(centre.radius) && Number(centre.radius) >= 0 ? Number(centre.radius) : DEFAULT_RADIUS
    const axis = (c) => (given(c) ? [Number(c) - r, Number(c) + r] : [null, null])
    const [minX, maxX] = axis(centre.x)
    const [minY, maxY] = axis(centre.y)
    b = { minX, maxX, minY, maxY }
  }
  const out = {}
  for (const [key, name] of [['minX', 'min_x'], ['maxX', 'max_x'], ['minY', 'min_y'], ['maxY', 'max_y']]) {
    if (given(b[key])) out[name] = Number(b[key])
  }
  return out
}

// A battlefield as its name and place.
export const placeText = (f) => `${f.wid_name || '—'}（${f.wid}）`

const asBound = (v) => (given(v) ? Number(v) : null)

// The saved ranges; anything unreadable in storage counts as none.
export function loadPresets() {
  try {
    const list = JSON.parse(localStorage.getItem(PRESETS_KEY) || '[]')
    if (!Array.isArray(list)) return []
    const named = list.filter((p) => p && typeof p.name === 'string' && p.name.trim())
    return named.map((p) => ({
      name: p.name,
      minX: asBound(p.minX),
      maxX: asBound(p.maxX),
      minY: asBound(p.minY),
      maxY: asBound(p.maxY),
    }))
  } catch {
    return []
  }
}

// Saves a range under its name, replacing one of the same name, and gives the new list.
export function savePreset(list, name, query) {
  const entry = {
    name,
    minX: query.min_x ?? null,
    maxX: query.max_x ?? null,
    minY: query.min_y ?? null,
    maxY: query.max_y ?? null,
  }
  const next = [...list.filter((p) => p.name !== name), entry]
  localStorage.setItem(PRESETS_KEY, JSON.stringify(next))
  return next
}

// Whether a range query is the saved range p, each bound open or equal.
export function isPresetRange(p, query) {
  const pairs = [['minX', 'min_x'], ['maxX', 'max_x'], ['minY', 'min_y'], ['maxY', 'max_y']]
  return pairs.every(([key, name]) => (p[key] ?? null) === (query[name] ?? null))
}

export function removePreset(list, name) {
  const next = list.filter((p) => p.name !== name)
  localStorage.setItem(PRESETS_KEY, JSON.stringify(next))
  return next
}
