import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { columnWidths, SLIVER } from '../../src/utils/cells.js'

describe('columnWidths', () => {
  const fixed = (width) => ({ width })
  const flex = (minWidth) => ({ minWidth })
  const cases = [
    ['not measured yet: each column at its least', [fixed(40), flex(100)], 0, [40, 100], 140],
    ['the room left over goes to the min-width columns in proportion', [fixed(40), flex(100), flex(300)], 640, [40, 150, 450], 640],
    ['pixels lost to rounding go to the first min-width column', [flex(100), flex(100), flex(100)], 301, [101, 100, 100], 301],
    ['only fixed widths: no stretching', [fixed(40), fixed(60)], 300, [40, 60], 100],
    ['a column that names no width', [{}, fixed(20)], 0, [80, 20], 100],
    ['too narrow, no fixed column: as they are', [flex(100), flex(100)], 150, [100, 100], 200],
    // 100 + 80 = 180 of the 190 before the fixed column: 10 px of the third would show, so the second takes them.
    ['a sliver beside the fixed column goes to the column before it', [flex(100), fixed(80), fixed(80), { width: 60, fixed: true }], 250, [100, 90, 80, 60], 330],
    ['a column shown wide enough stays cut', [flex(100), fixed(80), fixed(80), { width: 60, fixed: true }], 180 + SLIVER + 60, [100, 80, 80, 60], 320],
    ['the first column is never widened', [fixed(80), fixed(80), { width: 60, fixed: true }], 70, [80, 80, 60], 220],
  ]
  for (const [name, columns, room, widths, total] of cases) {
    test(name, () => assert.deepEqual(columnWidths(columns, room), { widths, total }))
  }
})
