import { onBeforeUnmount, ref } from 'vue'

// Whether the window is at most maxWidth pixels wide, kept up to date while the component is shown.
export function useNarrow(maxWidth) {
  const query = window.matchMedia(`(max-width: ${maxWidth}px)`)
  const narrow = ref(query.matches)
  const update = () => (narrow.value = query.matches)
  query.addEventListener('change', update)
  onBeforeUnmount(() => query.removeEventListener('change', update))
  return narrow
}
