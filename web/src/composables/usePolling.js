import { onBeforeUnmount, onMounted } from 'vue'

// Runs fn on opening and then every intervalMs while the page is shown; active() may pause it.
export function usePolling(fn, intervalMs, active = () => true) {
  let timer = null
  const tick = async () => {
    if (active()) {
      try {
        await fn()
      } catch {
        // The page shows its own failure line.
      }
    }
    timer = setTimeout(tick, intervalMs)
  }
  onMounted(async () => {
    try {
      await fn()
    } catch {
      // as above
    }
    timer = setTimeout(tick, intervalMs)
  })
  onBeforeUnmount(() => clearTimeout(timer))
}
