import { ref } from 'vue'
import { call, gameDbError } from '../api/client'

// A list the service pages: list, total, loading and the failure line; extra(data) takes further reply keys,
// filters() gives further query parameters.
export function usePagedList(endpoint, pageSize, failure, extra = () => {}, filters = () => ({})) {
  const list = ref([])
  const total = ref(0)
  const page = ref(1)
  const loading = ref(true)
  const error = ref('')

  async function load() {
    loading.value = true
    try {
      const r = await call(endpoint, { query: { page: page.value, page_size: pageSize, ...filters() } })
      list.value = r.data?.list ?? []
      total.value = r.data?.total ?? 0
      extra(r.data)
      error.value = ''
    } catch (e) {
      error.value = gameDbError(e, failure)
    } finally {
      loading.value = false
    }
  }

  return { list, total, page, loading, error, load }
}
