import { saveBlob } from './format.js'

// Writes sheets of rows (arrays of plain values or cell objects) as one workbook and saves it. The writer is
// loaded on demand so pages without an export never fetch it.
//   sheets: [{ sheet: 'Sheet1', rows: [[...], ...], columns: [{ width: 12 }, ...] }]
export async function saveWorkbook(sheets, fileName) {
  const { default: writeExcelFile } = await import('write-excel-file/browser')
  const cell = (v) => (v === null || v === undefined || v === '' ? null : typeof v === 'object' && !(v instanceof Date) ? v : { value: v })
  const parts = sheets.map(({ sheet, rows, columns }) => ({ sheet, columns, data: rows.map((r) => r.map(cell)) }))
  const blob = await writeExcelFile(parts).toBlob()
  saveBlob(blob, fileName)
}

// A bold header row.
export const headerRow = (titles) => titles.map((t) => ({ value: t, fontWeight: 'bold' }))
