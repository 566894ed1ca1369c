// Element Plus's own classes on plain elements, for what a table shows in every row: a tag or a link button drawn
// this way costs no component instance per cell, which a page of rows feels on a slow phone.
export const tagClass = (type) => `el-tag el-tag--${type} el-tag--small el-tag--light`
export const linkClass = (type) => `el-button el-button--${type} el-button--small is-link`

// A sortable column of figures, right-aligned; more sets its width or minWidth.
export const figureColumn = (key, label, more) => ({ key, label, align: 'right', sortable: true, ...more })

// Element's default width of a column that names neither.
const DEFAULT_WIDTH = 80
// Less of a column than this, cut off beside a fixed one, reads as a stray line rather than a column.
export const SLIVER = 24

// A table's column widths as el-table lays them out in room px: every column at its width or minWidth, the room
// left over shared by the minWidth ones in proportion to it. Gives { widths, total }.
export function columnWidths(columns, room) {
  const base = columns.map((c) => c.width ?? c.minWidth ?? DEFAULT_WIDTH)
  const least = base.reduce((a, b) => a + b, 0)
  const flex = columns.map((c, i) => (c.width ? 0 : base[i]))
  const flexSum = flex.reduce((a, b) => a + b, 0)
  const spare = Math.max(0, room - least)
  if (!spare && room) return closeSliver(columns, base, least, room)
  if (!spare || !flexSum) return { widths: base, total: least }
  const widths = base.map((w, i) => (flex[i] ? Math.floor(w + (spare * flex[i]) / flexSum) : w))
  // Rounding down leaves a few pixels; the first flexible column takes them.
  widths[flex.findIndex((f) => f)] += room - widths.reduce((a, b) => a + b, 0)
  return { widths, total: room }
}

// A table wider than its room, with a fixed column at the right: the column cut off beside the fixed one would
// show as a sliver, so the whole column before it takes that width instead.
function closeSliver(columns, widths, total, room) {
  const fixed = columns.findIndex((c) => c.fixed)
  if (fixed < 0) return { widths, total }
  const edge = room - widths[fixed]
  let left = 0
  for (let i = 0; i < fixed; i++) {
    const shown = edge - left
    if (shown < widths[i]) {
      if (i === 0 || shown >= SLIVER) break
      const out = [...widths]
      out[i - 1] += shown
      return { widths: out, total: total + shown }
    }
    left += widths[i]
  }
  return { widths, total }
}
