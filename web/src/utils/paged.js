import { ref } from 'vue'
import { call, errorMessage } from '../api/client'

// A list the service pages: list, total, loading and the failure line; extra(data) takes further reply keys.
export function usePagedList(endpoint, pageSize, failure, extra = () => {}) {
  const list = ref([])
  const total = ref(0)
  const page = ref(1)
  const loading = ref(true)
  const error = ref('')

  async function load() {
    loading.value = true
    try {
      const r = await call(endpoint, { query: { page: page.value, page_size: pageSize } })
      list.value = r.data?.list ?? []
      total.value = r.data?.total ?? 0
      extra(r.data)
      error.value = ''
    } catch (e) {
      error.value = errorMessage(e, failure)
    } finally {
      loading.value = false
    }
  }

  return { list, total, page, loading, error, load }
}
