import { computed, ref } from 'vue'
import { message } from '../utils/message'
import { confirmBox } from '../utils/message_box'
import { call, errorMessage, gameDbError, successText } from '../api/client'
import { useUserStore } from '../stores/user'
import { usePolling } from './usePolling'

const PAGE_SIZE = 50
const REFRESH_MS = 3000

// The stored rows of one capture switch (chat lines, manifestos): statistics with the switch state, pages of rows
// appended on request, the switch itself and deletion of every row. Refreshed every 3 s while the capture is on.
//   kind: { name, list, stats, on, off, remove } - the page's word for its rows and its endpoint ids
//   filters: a reactive object of query values; also(): further loading done with each refresh (may be null)
export function useCapturedRows(kind, filters, also = null) {
  const user = useUserStore()
  const rows = ref([])
  const total = ref(0)
  const pages = ref(0)
  const stats = ref(null)
  const loading = ref(true)
  const more = ref(false)
  const busy = ref(false)
  const error = ref('')
  const enabled = computed(() => !!stats.value?.capture_enabled)
  const hasMore = computed(() => rows.value.length < total.value)

  function query(page) {
    const q = { page, page_size: PAGE_SIZE }
    for (const [key, value] of Object.entries(filters)) {
      const v = String(value ?? '').trim()
      if (v) q[key] = v
    }
    return q
  }

  // Rows not shown yet join the list: new ones arrive on the first page, so a refresh never repeats a row. The
  // list is changed in place, which keeps a table's selection of the rows already shown.
  function merge(list, atEnd) {
    const shown = new Set(rows.value.map((r) => r.id))
    const fresh = list.filter((r) => !shown.has(r.id))
    if (!fresh.length) return
    if (atEnd) rows.value.push(...fresh)
    else rows.value.unshift(...fresh)
  }

  // Bumped by a new filter: answers to the requests of an older one are dropped.
  let generation = 0

  async function refresh() {
    const mine = generation
    try {
      const [s, r] = await Promise.all([call(kind.stats), call(kind.list, { query: query(1) }), also?.()])
      if (mine !== generation) return
      stats.value = s.data
      total.value = r.data?.total ?? 0
      merge(r.data?.list ?? [], false)
      pages.value = Math.max(pages.value, 1)
      error.value = ''
    } catch (e) {
      if (mine === generation) error.value = gameDbError(e, `获取${kind.name}失败`)
    } finally {
      if (mine === generation) loading.value = false
    }
  }

  // A new filter starts again from the first page.
  async function search() {
    generation += 1
    rows.value = []
    pages.value = 0
    loading.value = true
    await refresh()
  }

  async function loadMore() {
    more.value = true
    const mine = generation
    try {
      const r = await call(kind.list, { query: query(pages.value + 1) })
      if (mine !== generation) return
      total.value = r.data?.total ?? total.value
      merge(r.data?.list ?? [], true)
      pages.value += 1
    } catch (e) {
      message.error(gameDbError(e, `获取${kind.name}失败`))
    } finally {
      more.value = false
    }
  }

  function switchFailure(e) {
    const status = e?.response?.status
    if (status === 404) return `服务器不支持${kind.name}抓取`
    if (status === 400) return '请先选择数据库'
    return errorMessage(e, '操作失败')
  }

  async function toggle(on) {
    busy.value = true
    try {
      const r = await call(on ? kind.on : kind.off)
      message.success(successText(r, (on ? '已开启抓取' : '已关闭抓取')))
      await refresh()
    } catch (e) {
      message.error(switchFailure(e))
    } finally {
      busy.value = false
    }
  }

  async function removeAll() {
    try {
      await confirmBox(`删除全部${kind.name}？此操作不可恢复。`, '全部删除', { type: 'warning' })
    } catch {
      return
    }
    try {
      const r = await call(kind.remove)
      message.success(`${successText(r, '删除成功')}，共 ${r?.data ?? 0} 条`)
      await search()
    } catch (e) {
      message.error(gameDbError(e, '删除失败'))
    }
  }

  usePolling(refresh, REFRESH_MS, () => enabled.value)

  // What the page head shows.
  const head = computed(() => ({
    isAdmin: user.isAdmin,
    enabled: enabled.value,
    busy: busy.value,
    error: error.value,
    stats: stats.value,
  }))

  return {
    head,
    rows,
    total,
    hasMore,
    loading,
    more,
    search,
    loadMore,
    toggle,
    removeAll,
  }
}
