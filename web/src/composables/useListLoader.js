import { ref, shallowRef } from 'vue'
import { gameDbError } from '../api/client'

// A list the service gives whole: the list, its loading flag and the failure line. load(...args) passes its
// arguments to fetchList and never throws.
//   fetchList(...args): resolves to the new list; undefined keeps the list shown (an answer that came too late)
//   failure: the fallback of the failure line; describe(e, failure) words it (game database errors by default)
//   loading: the flag's first value; quiet: reloads leave the flag alone, so a polled list doesn't flicker
//   clearOnError: a failure empties the list rather than leaving the last one shown
// The list is replaced whole, never changed in place, so its rows are left plain: made reactive, the rows of a long
// list cost more to sort and draw than the drawing itself.
export function useListLoader(fetchList, failure, options = {}) {
  const { describe = gameDbError, loading: first = true, quiet = false, clearOnError = false } = options
  const list = shallowRef([])
  const loading = ref(first)
  const error = ref('')

  async function load(...args) {
    if (!quiet) loading.value = true
    try {
      const next = await fetchList(...args)
      if (next !== undefined) list.value = next
      error.value = ''
    } catch (e) {
      if (clearOnError) list.value = []
      error.value = describe(e, failure)
    } finally {
      loading.value = false
    }
  }

  return { list, loading, error, load }
}

// The reply's data when it is an array, else no rows.
export const asList = (data) => (Array.isArray(data) ? data : [])
