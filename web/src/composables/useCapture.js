import { ref } from 'vue'
import { message } from '../utils/message'
import { call, errorMessage, successText } from '../api/client'

// Capture status, the newest packets and the start/stop actions shared by the packet pages.
export function useCapture(packetQuery) {
  const stats = ref(null)
  const packets = ref([])
  const loading = ref(true)
  const error = ref('')
  const busy = ref(false)

  async function load() {
    try {
      const [s, p] = await Promise.all([call('captureStats'), call('capturePackets', { query: packetQuery })])
      stats.value = s.data
      packets.value = Array.isArray(p.data) ? p.data : []
      error.value = ''
    } catch (e) {
      error.value = errorMessage(e, '获取抓包数据失败')
    } finally {
      loading.value = false
    }
  }

  async function toggle(on) {
    busy.value = true
    try {
      const r = await call(on ? 'captureStart' : 'captureStop')
      message.success(successText(r, (on ? '开始捕获数据包' : '已停止捕获')))
      await load()
    } catch (e) {
      message.error(errorMessage(e, on ? '启动抓包失败' : '停止抓包失败'))
    } finally {
      busy.value = false
    }
  }

  return { stats, packets, loading, error, busy, load, toggle }
}
