// Element Plus's message, loaded with the first one shown: most visits to a page show none.
const loaded = () => import('element-plus/es/components/message/index.mjs').then((m) => m.ElMessage)
const kind =
  (type) =>
  (...args) => {
    loaded().then((show) => show[type](...args))
  }

export const message = { success: kind('success'), error: kind('error'), warning: kind('warning') }
