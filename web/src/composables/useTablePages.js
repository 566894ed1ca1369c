import { computed, ref, watch } from 'vue'

export const PAGE_SIZES = [20, 50, 100]

// Compares two cell values: numbers as numbers, anything else as Chinese text; blanks last.
function compare(a, b) {
  const blank = (v) => v === null || v === undefined || v === ''
  if (blank(a) || blank(b)) return blank(a) - blank(b)
  const x = Number(a)
  const y = Number(b)
  if (Number.isFinite(x) && Number.isFinite(y)) return x - y
  return String(a).localeCompare(String(b), 'zh-CN')
}

// One page of a long list held whole in the page, sorted over the whole list: a table draws only the rows of its
// page, which keeps a list of hundreds of members quick to show. rows is a ref or getter of the whole list.
//   sortChange: the table's sort-change handler (columns with sortable="custom")
//   sort: the order in force, for the default-sort of a table made afresh
export function useTablePages(rows, pageSize = PAGE_SIZES[0]) {
  const page = ref(1)
  const size = ref(pageSize)
  const sort = ref({ prop: '', order: null })
  const all = computed(() => (typeof rows === 'function' ? rows() : rows.value) ?? [])
  const sorted = computed(() => {
    const { prop, order } = sort.value
    if (!prop || !order) return all.value
    const sign = order === 'descending' ? -1 : 1
    return [...all.value].sort((a, b) => sign * compare(a[prop], b[prop]))
  })
  const pageRows = computed(() => sorted.value.slice((page.value - 1) * size.value, page.value * size.value))
  const total = computed(() => all.value.length)

  // A new order starts from its first page; a new list (a refresh, a filter) keeps the page while it still exists.
  watch([sort, size], () => {
    page.value = 1
  })
  watch(all, () => {
    page.value = Math.min(page.value, Math.max(1, Math.ceil(all.value.length / size.value)))
  })

  function sortChange({ prop, order }) {
    sort.value = { prop, order }
  }

  return { page, size, total, sort, sorted, pageRows, sortChange }
}
